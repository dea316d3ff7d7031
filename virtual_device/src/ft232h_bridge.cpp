#include "ft232h_bridge.h"

#include <algorithm>
#include <cstring>

#include "ft232h_eeprom.h"

namespace vd {

namespace {

constexpr size_t kStatusSize = 2;
constexpr uint8_t kModemStatus[kStatusSize] = {0x32, 0x60};

enum Request : uint8_t {
    kReset = 0x00,
    kPollModemStatus = 0x05,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kSetBitmode = 0x0B,
};

}  // namespace

int Ft232hBridge::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length, DeviceStream& stream, Clock::time_point now, bool timed) {
    controls_.push_back(ControlRecord{request_type, request, value, index});
    const bool device_to_host = (request_type & 0x80) != 0;
    if (!device_to_host) {
        if (request == kSetLatencyTimer) latency_ms_ = std::max(1, value & 0xFF);
        if (request == kSetBitmode) {
            bitmode_ = value >> 8;
            bitmask_ = value & 0xFF;
        }
        if (request == kReset && value == 0 && timed) {
            // The chip's buffer empties; the sensor's backlog behind it stays.
            stream.hold_off(last_transfer_, now, kTransmitBufferSize);
            stream.take(nullptr, static_cast<size_t>(stream.ready(now, kTransmitBufferSize)));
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

InTransfer Ft232hBridge::begin(DeviceStream& stream, uint8_t* out, size_t length, Clock::time_point submitted,
                               bool timed) {
    // A transfer the host handed over early (one of several in flight) takes
    // packets from the moment the one before it ended.
    const Clock::time_point start = std::max(submitted, last_transfer_);
    InTransfer transfer{out, length, start};
    // While the host did not read, the full chip held the sensor off.
    if (timed) transfer.held_off = stream.hold_off(last_transfer_, start, kTransmitBufferSize);
    const size_t packet = static_cast<size_t>(packet_size_);
    const size_t tail = length % packet;
    transfer.data_left = (length / packet) * (packet - kStatusSize) + (tail > kStatusSize ? tail - kStatusSize : 0);
    if (!transfer_limits_.empty()) {
        const int limit = transfer_limits_[next_limit_];
        if (limit > 0) transfer.data_left = std::min<uint64_t>(transfer.data_left, static_cast<uint64_t>(limit));
    }
    return transfer;
}

void Ft232hBridge::send_packet(DeviceStream& stream, InTransfer& transfer, uint64_t count, Clock::time_point when) {
    uint8_t* packet = transfer.out + transfer.used;
    std::memcpy(packet, kModemStatus, kStatusSize);
    stream.take(packet + kStatusSize, static_cast<size_t>(count));
    transfer.used += kStatusSize + count;
    transfer.data_left -= count;
    transfer.carried += count;
    timer_start_ = when;
}

Clock::time_point Ft232hBridge::advance(DeviceStream& stream, InTransfer& transfer, Clock::time_point now) {
    const uint64_t payload = static_cast<uint64_t>(packet_size_) - kStatusSize;
    while (!transfer.ended) {
        const size_t room = transfer.length - transfer.used;
        const uint64_t capacity =
            room < kStatusSize ? 0 : std::min<uint64_t>({payload, room - kStatusSize, transfer.data_left});
        if (capacity == 0 && transfer.used > 0) {
            transfer.ended = true;  // the buffer (or the scripted limit) is full
            break;
        }
        const auto never = Clock::time_point::max();
        // A packet as large as it can be goes out as soon as its bytes are in.
        const Clock::time_point full =
            capacity > 0 && stream.pending() >= capacity ? std::max(stream.ready_at(capacity), transfer.start) : never;
        // Send-immediate sends what is in up to the firmware's mark.
        uint64_t flush_count = 0;
        const Clock::time_point flush = stream.next_flush(&flush_count) && flush_count < capacity
                                            ? std::max(stream.ready_at(flush_count), transfer.start)
                                            : never;
        // Otherwise the latency timer, restarted by every packet, sends what is in.
        const Clock::time_point expiry = std::max(timer_start_ + latency(), transfer.start);
        const Clock::time_point next = std::min({full, flush, expiry});
        if (next > now) {
            // Full packets alone do not end the transfer: look again when the
            // buffer can be full, unless the timer or a flush comes first.
            const Clock::time_point filled =
                stream.pending() >= transfer.data_left ? stream.ready_at(transfer.data_left) : never;
            return std::min({std::max(filled, full), flush, expiry});
        }
        if (full == next) {
            send_packet(stream, transfer, capacity, full);
            // A packet cut short by the buffer ends the transfer like a short packet.
            transfer.ended = capacity < payload;
        } else if (flush == next) {
            send_packet(stream, transfer, flush_count, flush);
            transfer.ended = true;
        } else {
            send_packet(stream, transfer, stream.ready(expiry, capacity), expiry);
            transfer.ended = true;
        }
    }
    return now;
}

void Ft232hBridge::packetise(DeviceStream& stream, InTransfer& transfer) {
    const uint64_t payload = static_cast<uint64_t>(packet_size_) - kStatusSize;
    uint64_t count = std::min(transfer.data_left, stream.pending());
    const Clock::time_point now = transfer.start;
    do {
        const uint64_t here = std::min({count, payload, transfer.length - transfer.used - kStatusSize});
        send_packet(stream, transfer, here, now);
        count -= here;
        // A full packet does not end a transfer: a status-only short packet
        // does, when the buffer has room for one.
        if (count == 0 && here == payload && transfer.length - transfer.used >= kStatusSize)
            send_packet(stream, transfer, 0, now);
    } while (count > 0);
    transfer.ended = true;
}

void Ft232hBridge::finish(const InTransfer& transfer, Clock::time_point now) {
    // A limit entry is used up only by a transfer that carries data, so idle
    // polls do not shift the scripted split points.
    if (transfer.carried > 0 && !transfer_limits_.empty()) next_limit_ = (next_limit_ + 1) % transfer_limits_.size();
    // The host stopped reading when the last packet went out, however late
    // this thread learns of it.
    last_transfer_ = transfer.ended ? std::min(now, timer_start_) : now;
}

}  // namespace vd
