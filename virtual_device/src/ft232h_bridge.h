// The FT232H USB side: vendor control requests, and the bulk-IN framing that
// puts two modem-status bytes at the start of every wMaxPacketSize packet.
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

class Ft232hBridge {
public:
    static constexpr int kDefaultMaxPacketSize = 512;
    static constexpr int kDefaultLatencyMs = 16;

    void set_max_packet_size(int size) { max_packet_size_ = size; }
    int max_packet_size() const { return max_packet_size_; }
    Clock::duration latency() const { return std::chrono::milliseconds(latency_ms_); }
    int latency_ms() const { return latency_ms_; }
    int bitmode() const { return bitmode_; }
    int bitmask() const { return bitmask_; }

    // Applies and records a control request; returns the bytes of its data stage.
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);
    const std::vector<ControlRecord>& controls() const { return controls_; }
    void clear_log() { controls_.clear(); }

    // Data bytes a bulk-IN buffer of `length` bytes can carry, after the
    // scripted per-transfer limit.
    uint64_t data_capacity(size_t length) const;
    // Fills `out` with `count` stream bytes framed into packets; returns the transfer length.
    size_t frame(DeviceStream& stream, uint64_t count, uint8_t* out, size_t length);

    void set_transfer_limits(std::vector<int> limits) {
        transfer_limits_ = std::move(limits);
        next_limit_ = 0;
    }

private:
    int max_packet_size_ = kDefaultMaxPacketSize;
    int latency_ms_ = kDefaultLatencyMs;
    int bitmode_ = 0;
    int bitmask_ = 0;
    std::vector<ControlRecord> controls_;
    std::vector<int> transfer_limits_;
    size_t next_limit_ = 0;
};

}  // namespace vd
