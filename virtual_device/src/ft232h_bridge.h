// The FT232H USB side: vendor control requests, the chip's 1 KiB transmit
// buffer, and the bulk-IN packets that carry two modem-status bytes each and
// go out when full, when the latency timer expires, or on send-immediate,
// as often as the bus lets them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "clock.h"
#include "device_stream.h"

namespace vd {

struct ControlRecord {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
};

// A bulk-IN packet as it went out: when, its length with the status bytes,
// and the bulk-IN transfer it went into (counted as VD_COUNTER_BULK_IN_CALLS).
struct PacketRecord {
    Clock::time_point sent;
    uint32_t size;
    uint32_t transfer;
};

// One bulk-IN transfer as it goes: the packets that went out so far.
struct InTransfer {
    uint8_t* out = nullptr;
    size_t length = 0;
    Clock::time_point start{};
    size_t used = 0;          // bytes of the buffer filled, status bytes included
    uint64_t data_left = 0;   // data bytes the transfer may still carry
    uint64_t carried = 0;     // data bytes it carries so far
    uint32_t number = 0;      // which bulk IN it is, for the packet log
    bool ended = false;       // a short packet went out, the buffer is full, or it overflowed
    bool overflowed = false;  // the chip had a packet larger than the room left
    Clock::time_point ended_at{};
};

class Ft232hBridge {
public:
    static constexpr int kDefaultMaxPacketSize = 512;
    static constexpr int kDefaultLatencyMs = 16;
    static constexpr uint64_t kTransmitBufferSize = 1024;
    static constexpr int kSyncFifoMode = 0x40;
    // Full speed carries at most 19 bulk packets of 64 bytes in each 1 ms frame.
    static constexpr int kFullSpeedPacketSize = 64;
    static constexpr int kFullSpeedPacketsPerFrame = 19;

    // What the descriptor says, and the size the bridge cuts packets at.
    void set_descriptor_packet_size(int size) { descriptor_packet_size_ = size; }
    void set_packet_size(int size) { packet_size_ = size; }
    int descriptor_packet_size() const { return descriptor_packet_size_; }
    Clock::duration latency() const { return std::chrono::milliseconds(latency_ms_); }
    int latency_ms() const { return latency_ms_; }
    int bitmode() const { return bitmode_; }
    int bitmask() const { return bitmask_; }
    // What the EEPROM selects for channel A: FIFO, or the UART of a blank one.
    void set_eeprom_fifo(bool fifo) { eeprom_fifo_ = fifo; }
    bool eeprom_fifo() const { return eeprom_fifo_; }
    // The sensor's bytes cross the chip only in synchronous FIFO mode, which
    // needs an EEPROM that selects FIFO.
    bool moves_data() const { return eeprom_fifo_ && bitmode_ == kSyncFifoMode; }
    Clock::time_point timer_start() const { return timer_start_; }
    // How long the full chip held the sensor off since the last call.
    Clock::duration take_held_off() { return std::exchange(held_off_, Clock::duration::zero()); }

    // Applies and records a control request; returns the bytes of its data stage.
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                DeviceStream& stream, Clock::time_point now, bool timed);
    const std::vector<ControlRecord>& controls() const { return controls_; }
    void record_packets(bool enabled) { recording_packets_ = enabled; }
    const std::vector<PacketRecord>& packets() const { return packets_; }
    void clear_log() {
        controls_.clear();
        packets_.clear();
    }
    // A USB port reset: the chip's settings as at power-up, its buffer empty.
    void usb_reset(DeviceStream& stream, Clock::time_point now, bool timed);

    void set_transfer_limits(std::vector<int> limits) {
        transfer_limits_ = std::move(limits);
        next_limit_ = 0;
    }

    // When a transfer handed over at `submitted` has its turn: a transfer the
    // host handed over early (one of several in flight) takes packets from
    // the moment the one before it ended.
    Clock::time_point start_of(Clock::time_point submitted) const { return std::max(submitted, last_transfer_); }
    // Starts a bulk-IN transfer into out[0, length), handed over by the host at `submitted`.
    InTransfer begin(DeviceStream& stream, uint8_t* out, size_t length, Clock::time_point submitted, bool timed);
    // Sends the packets due by `now` in the order the chip sends them. Returns
    // when the transfer has to look again if it has not ended.
    Clock::time_point advance(DeviceStream& stream, InTransfer& transfer, Clock::time_point now);
    // FAST timing: fills the transfer at once with whatever is pending.
    void packetise(DeviceStream& stream, InTransfer& transfer);
    // The transfer is over, ended or not (timeout, cancel, unplug).
    void finish(const InTransfer& transfer, Clock::time_point now);

private:
    // Adds one packet of `count` stream bytes sent at `when`.
    void send_packet(DeviceStream& stream, InTransfer& transfer, uint64_t count, Clock::time_point when);
    void empty_buffer(DeviceStream& stream, Clock::time_point now);
    // The first moment from `when` on that the bus has room for a packet.
    Clock::time_point bus_slot(Clock::time_point when) const;
    // Bytes of the stream the chip holds by `when`.
    uint64_t ready(const DeviceStream& stream, Clock::time_point when, uint64_t limit) const {
        return moves_data() ? stream.ready(when, limit) : 0;
    }

    int descriptor_packet_size_ = kDefaultMaxPacketSize;
    int packet_size_ = kDefaultMaxPacketSize;
    int latency_ms_ = kDefaultLatencyMs;
    int bitmode_ = 0;
    int bitmask_ = 0;
    bool eeprom_fifo_ = true;
    Clock::time_point stopped_moving_{};  // when the chip last left FIFO mode
    Clock::time_point timer_start_{};     // the latency timer restarts with every packet
    Clock::time_point last_transfer_{};   // when the host last stopped reading
    Clock::duration held_off_{};
    int64_t bus_frame_ = -1;  // the full-speed frame of the last packet
    int packets_in_frame_ = 0;
    bool recording_packets_ = false;
    std::vector<ControlRecord> controls_;
    std::vector<PacketRecord> packets_;
    std::vector<int> transfer_limits_;
    size_t next_limit_ = 0;
};

}  // namespace vd
