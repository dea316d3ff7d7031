#include "ft232h_bridge.h"

#include <algorithm>
#include <cstring>

#include "ft232h_eeprom.h"

namespace vd {

namespace {

constexpr size_t kStatusSize = 2;
constexpr uint8_t kModemStatus[kStatusSize] = {0x32, 0x60};

enum Request : uint8_t {
    kPollModemStatus = 0x05,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kSetBitmode = 0x0B,
};

}  // namespace

int Ft232hBridge::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length) {
    controls_.push_back(ControlRecord{request_type, request, value, index});
    const bool device_to_host = (request_type & 0x80) != 0;
    if (!device_to_host) {
        if (request == kSetLatencyTimer) latency_ms_ = std::max(1, value & 0xFF);
        if (request == kSetBitmode) {
            bitmode_ = value >> 8;
            bitmask_ = value & 0xFF;
        }
        return length;
    }
    if (data == nullptr) return 0;
    std::memset(data, 0, length);
    if (request == kGetLatencyTimer && length >= 1) data[0] = static_cast<uint8_t>(latency_ms_);
    if (request == kPollModemStatus) std::memcpy(data, kModemStatus, std::min<size_t>(length, kStatusSize));
    if (request == kReadEepromRequest && length >= 2) {
        const uint16_t word = ft232h_eeprom_word(index);
        data[0] = static_cast<uint8_t>(word & 0xFF);
        data[1] = static_cast<uint8_t>(word >> 8);
    }
    return length;
}

uint64_t Ft232hBridge::data_capacity(size_t length) const {
    const size_t packet = static_cast<size_t>(max_packet_size_);
    const size_t tail = length % packet;
    uint64_t capacity = (length / packet) * (packet - kStatusSize) + (tail > kStatusSize ? tail - kStatusSize : 0);
    if (!transfer_limits_.empty()) {
        const int limit = transfer_limits_[next_limit_];
        if (limit > 0) capacity = std::min<uint64_t>(capacity, static_cast<uint64_t>(limit));
    }
    return capacity;
}

size_t Ft232hBridge::frame(DeviceStream& stream, uint64_t count, uint8_t* out, size_t length) {
    // A limit entry is used up only by a transfer that carries data, so idle
    // polls do not shift the scripted split points.
    if (count > 0 && !transfer_limits_.empty()) next_limit_ = (next_limit_ + 1) % transfer_limits_.size();
    const size_t payload_per_packet = static_cast<size_t>(max_packet_size_) - kStatusSize;
    size_t used = 0;
    do {
        const size_t here = static_cast<size_t>(std::min<uint64_t>(count, payload_per_packet));
        std::memcpy(out + used, kModemStatus, kStatusSize);
        stream.take(out + used + kStatusSize, here);
        used += kStatusSize + here;
        count -= here;
        // A full packet does not end a transfer: a status-only short packet
        // does, when the buffer has room for one.
        if (count == 0 && here == payload_per_packet && length - used >= kStatusSize) {
            std::memcpy(out + used, kModemStatus, kStatusSize);
            used += kStatusSize;
        }
    } while (count > 0);
    return used;
}

}  // namespace vd
