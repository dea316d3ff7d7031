// The FT232H USB side: vendor control requests, the chip's 1 KiB transmit
// buffer, and the bulk-IN packets that carry two modem-status bytes each and
// go out when full, when the latency timer expires, or on send-immediate.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One bulk-IN transfer as it goes: the packets that went out so far.
struct InTransfer {
    uint8_t* out;
    size_t length;
    Clock::time_point start;
    size_t used = 0;             // bytes of the buffer filled, status bytes included
    uint64_t data_left = 0;      // data bytes the transfer may still carry
    uint64_t carried = 0;        // data bytes it carries so far
    bool ended = false;          // a short packet went out, or the buffer is full
    Clock::duration held_off{};  // how long the full chip held the sensor off before it
};

class Ft232hBridge {
public:
    static constexpr int kDefaultMaxPacketSize = 512;
    static constexpr int kDefaultLatencyMs = 16;
    static constexpr uint64_t kTransmitBufferSize = 1024;

    // What the descriptor says, and the size the bridge cuts packets at.
    void set_descriptor_packet_size(int size) { descriptor_packet_size_ = size; }
    void set_packet_size(int size) { packet_size_ = size; }
    int descriptor_packet_size() const { return descriptor_packet_size_; }
    Clock::duration latency() const { return std::chrono::milliseconds(latency_ms_); }
    int latency_ms() const { return latency_ms_; }
    int bitmode() const { return bitmode_; }
    int bitmask() const { return bitmask_; }

    // Applies and records a control request; returns the bytes of its data stage.
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                DeviceStream& stream, Clock::time_point now, bool timed);
    const std::vector<ControlRecord>& controls() const { return controls_; }
    void clear_log() { controls_.clear(); }

    void set_transfer_limits(std::vector<int> limits) {
        transfer_limits_ = std::move(limits);
        next_limit_ = 0;
    }

    // Starts a bulk-IN transfer into out[0, length), handed over by the host at `submitted`.
    InTransfer begin(DeviceStream& stream, uint8_t* out, size_t length, Clock::time_point submitted, bool timed);
    // Sends the packets due by `now` in the order the chip sends them. Returns
    // when the transfer has to look again if it has not ended.
    Clock::time_point advance(DeviceStream& stream, InTransfer& transfer, Clock::time_point now);
    // FAST timing: fills the transfer at once with whatever is pending.
    void packetise(DeviceStream& stream, InTransfer& transfer);
    // The transfer is over, ended or not (timeout, unplug).
    void finish(const InTransfer& transfer, Clock::time_point now);

private:
    // Adds one packet of `count` stream bytes sent at `when`.
    void send_packet(DeviceStream& stream, InTransfer& transfer, uint64_t count, Clock::time_point when);

    int descriptor_packet_size_ = kDefaultMaxPacketSize;
    int packet_size_ = kDefaultMaxPacketSize;
    int latency_ms_ = kDefaultLatencyMs;
    int bitmode_ = 0;
    int bitmask_ = 0;
    Clock::time_point timer_start_{};    // the latency timer restarts with every packet
    Clock::time_point last_transfer_{};  // when the host last stopped reading
    std::vector<ControlRecord> controls_;
    std::vector<int> transfer_limits_;
    size_t next_limit_ = 0;
};

}  // namespace vd
