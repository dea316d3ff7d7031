#include "ft232h_bridge.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ft232h_eeprom.h"

namespace vd {

namespace {

constexpr size_t kStatusSize = 2;
constexpr uint8_t kModemStatus[kStatusSize] = {0x32, 0x60};
constexpr auto kFrame = std::chrono::milliseconds(1);
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

enum Request : uint8_t {
    kReset = 0x00,
    kPollModemStatus = 0x05,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kSetBitmode = 0x0B,
};

int64_t frame_of(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

int Ft232hBridge::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length, DeviceStream& stream, Clock::time_point now, bool timed) {
    controls_.push_back(ControlRecord{request_type, request, value, index});
    const bool device_to_host = (request_type & 0x80) != 0;
    if (!device_to_host) {
        if (request == kSetLatencyTimer) latency_ms_ = std::max(1, value & 0xFF);
        if (request == kSetBitmode) {
            const bool moved = moves_data();
            bitmode_ = value >> 8;
            bitmask_ = value & 0xFF;
            // Outside FIFO mode the sensor has no clock: its bytes stood still.
            if (moved && !moves_data()) stopped_moving_ = now;
            if (!moved && moves_data() && timed) stream.hold_off(stopped_moving_, now, 0);
        }
        if (request == kReset && value == 0 && timed) empty_buffer(stream, now);
        return length;
    }
    if (data == nullptr) return 0;
    std::memset(data, 0, length);
    if (request == kGetLatencyTimer && length >= 1) data[0] = static_cast<uint8_t>(latency_ms_);
    if (request == kPollModemStatus) std::memcpy(data, kModemStatus, std::min<size_t>(length, kStatusSize));
    if (request == kReadEepromRequest && length >= 2) {
        const uint16_t word = ft232h_eeprom_word(index, eeprom_fifo_);
        data[0] = static_cast<uint8_t>(word & 0xFF);
        data[1] = static_cast<uint8_t>(word >> 8);
    }
    return length;
}

void Ft232hBridge::empty_buffer(DeviceStream& stream, Clock::time_point now) {
    // The chip's buffer empties; the sensor's backlog behind it stays.
    stream.hold_off(last_transfer_, now, kTransmitBufferSize);
    stream.take(nullptr, static_cast<size_t>(ready(stream, now, kTransmitBufferSize)));
}

void Ft232hBridge::usb_reset(DeviceStream& stream, Clock::time_point now, bool timed) {
    if (timed) empty_buffer(stream, now);
    if (moves_data()) stopped_moving_ = now;
    latency_ms_ = kDefaultLatencyMs;
    bitmode_ = 0;
    bitmask_ = 0;
}

InTransfer Ft232hBridge::begin(DeviceStream& stream, uint8_t* out, size_t length, Clock::time_point submitted,
                               bool timed) {
    const Clock::time_point start = start_of(submitted);
    // While the host did not read, the full chip held the sensor off.
    if (timed && moves_data()) held_off_ += stream.hold_off(last_transfer_, start, kTransmitBufferSize);
    InTransfer transfer;
    transfer.out = out;
    transfer.length = length;
    transfer.start = start;
    transfer.data_left = kUnlimited;
    if (!transfer_limits_.empty()) {
        const int limit = transfer_limits_[next_limit_];
        if (limit > 0) transfer.data_left = static_cast<uint64_t>(limit);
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
    const int64_t frame = frame_of(when);
    packets_in_frame_ = frame == bus_frame_ ? packets_in_frame_ + 1 : 1;
    bus_frame_ = frame;
    if (recording_packets_)
        packets_.push_back(PacketRecord{when, static_cast<uint32_t>(kStatusSize + count), transfer.number});
}

Clock::time_point Ft232hBridge::bus_slot(Clock::time_point when) const {
    // Packets go out one after another.
    when = std::max(when, timer_start_);
    if (packet_size_ > kFullSpeedPacketSize || frame_of(when) > bus_frame_ ||
        packets_in_frame_ < kFullSpeedPacketsPerFrame)
        return when;
    return Clock::time_point(kFrame * (bus_frame_ + 1));
}

Clock::time_point Ft232hBridge::advance(DeviceStream& stream, InTransfer& transfer, Clock::time_point now) {
    const auto never = Clock::time_point::max();
    const uint64_t payload = static_cast<uint64_t>(packet_size_) - kStatusSize;
    while (!transfer.ended) {
        const size_t room = transfer.length - transfer.used;
        if (room == 0 || (transfer.data_left == 0 && transfer.used > 0)) {
            // The buffer (or the scripted limit) is full.
            transfer.ended = true;
            transfer.ended_at = timer_start_;
            break;
        }
        // What the chip puts in a packet that is full for this transfer.
        const uint64_t capacity = std::min(payload, transfer.data_left);
        const uint64_t pending = moves_data() ? stream.pending() : 0;
        // A packet as large as it can be goes out as soon as its bytes are in.
        const Clock::time_point full =
            capacity > 0 && pending >= capacity ? std::max(stream.ready_at(capacity), transfer.start) : never;
        // Send-immediate sends what is in up to the firmware's mark.
        uint64_t flush_count = 0;
        const Clock::time_point flush = moves_data() && stream.next_flush(&flush_count) && flush_count < capacity
                                            ? std::max(stream.ready_at(flush_count), transfer.start)
                                            : never;
        // Otherwise the latency timer, restarted by every packet, sends what is in.
        const Clock::time_point expiry = std::max(timer_start_ + latency(), transfer.start);
        const Clock::time_point next = std::min({full, flush, expiry});
        const Clock::time_point when = bus_slot(next);
        if (when > now) {
            // Full packets alone do not end the transfer: look again when the
            // buffer can be full, unless the timer or a flush comes first.
            const uint64_t to_fill = std::min(transfer.data_left, room / static_cast<size_t>(packet_size_) * payload);
            const Clock::time_point filled = to_fill > 0 && pending >= to_fill ? stream.ready_at(to_fill) : never;
            return bus_slot(std::min({std::max(filled, full), flush, expiry}));
        }
        const uint64_t count = full == next ? capacity : flush == next ? flush_count : ready(stream, when, capacity);
        if (kStatusSize + count > room) {
            // A packet larger than the room left: the host controller reports
            // babble, and the packet stays in the chip.
            transfer.ended = transfer.overflowed = true;
            transfer.ended_at = when;
            break;
        }
        send_packet(stream, transfer, count, when);
        // A short packet ends the transfer.
        if (count < payload) {
            transfer.ended = true;
            transfer.ended_at = when;
        }
    }
    return now;
}

void Ft232hBridge::packetise(DeviceStream& stream, InTransfer& transfer) {
    const uint64_t payload = static_cast<uint64_t>(packet_size_) - kStatusSize;
    uint64_t count = std::min(transfer.data_left, moves_data() ? stream.pending() : 0);
    const Clock::time_point now = transfer.start;
    transfer.ended = true;
    transfer.ended_at = now;
    for (;;) {
        const size_t room = transfer.length - transfer.used;
        if (room == 0) break;
        const uint64_t here = std::min(count, payload);
        if (kStatusSize + here > room) {
            transfer.overflowed = true;
            break;
        }
        send_packet(stream, transfer, here, now);
        count -= here;
        // A full packet does not end a transfer: a short one does, when the
        // buffer has room for one (a status-only one after the last data).
        if (here < payload || transfer.data_left == 0) break;
    }
}

void Ft232hBridge::finish(const InTransfer& transfer, Clock::time_point now) {
    // A limit entry is used up only by a transfer that carries data, so idle
    // polls do not shift the scripted split points.
    if (transfer.carried > 0 && !transfer_limits_.empty()) next_limit_ = (next_limit_ + 1) % transfer_limits_.size();
    // The host stopped reading when the last packet went out, however late
    // this thread learns of it.
    last_transfer_ = transfer.ended ? transfer.ended_at : now;
}

}  // namespace vd
