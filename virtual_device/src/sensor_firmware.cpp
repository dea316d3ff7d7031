/*
 * Interprets the host's command packets for the simulated sensor and schedules what it sends back
 * on the device stream. receive gathers bytes into whole 12-byte packets. execute logs each
 * packet, draws the command's faults and applies timer-word and pixel-count settings. It then
 * appends either a scripted reply, or an answer piece plus a row-data piece for read-rows, both
 * ready after the answer delay.
 */
#include "sensor_firmware.h"

#include <cstring>

#include "row_data_piece.h"

namespace vd {

namespace {

constexpr size_t kPacketSize = 12;
constexpr size_t kAnswerSize = 10;
constexpr int kMaxPixelCount = 65536;

enum Code : uint8_t { kStart = 1, kSetTimerWord = 2, kReadRows = 5, kSetPixelCount = 12 };

std::vector<uint8_t> answer(const char* tag, uint8_t code, uint16_t sequence) {
    std::vector<uint8_t> bytes(kAnswerSize, 0);
    std::memcpy(bytes.data(), tag, 4);
    bytes[4] = code;
    bytes[5] = static_cast<uint8_t>(sequence & 0xFF);
    bytes[6] = static_cast<uint8_t>(sequence >> 8);
    return bytes;  // byte 7 (status) and bytes 8-9 stay 0
}

}  // namespace

Clock::duration SensorFirmware::line_period() const {
    // The exposure is ten times the timer value, which this sensor counts in microseconds.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::micro>(exposure_of(timer_word_) / 10));
}

void SensorFirmware::receive(const uint8_t* data, size_t size, Clock::time_point now, FaultBoard& faults,
                             DeviceStream& stream) {
    partial_.insert(partial_.end(), data, data + size);
    size_t used = 0;
    // Example: 20 bytes run one packet and leave 8 behind; a later 4-byte write completes the
    // second packet.
    for (; partial_.size() - used >= kPacketSize; used += kPacketSize)
        execute(partial_.data() + used, now, faults, stream);
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
}

void SensorFirmware::execute(const uint8_t* packet, Clock::time_point now, FaultBoard& faults, DeviceStream& stream) {
    CommandRecord command{};
    command.tag_ok = std::memcmp(packet, "#CMD", 4) == 0;
    command.code = packet[4];
    command.value_size_ok = packet[5] == 4;
    command.sequence = static_cast<uint16_t>(packet[6] | (packet[7] << 8));
    command.value =
        static_cast<int32_t>(static_cast<uint32_t>(packet[8]) | (static_cast<uint32_t>(packet[9]) << 8) |
                             (static_cast<uint32_t>(packet[10]) << 16) | (static_cast<uint32_t>(packet[11]) << 24));
    const uint8_t code = command.code;
    command.known = code == kStart || code == kSetTimerWord || code == kReadRows || code == kSetPixelCount;
    // Every packet is logged and counted as a fault event before the check below discards
    // malformed ones, so malformed packets count too.
    commands_.push_back(command);

    const FaultBoard::Occurrence occurred = faults.occur(FaultEvent::kCommand);
    // A packet that is not a well-formed command is not acted on, nor answered.
    if (!command.tag_ok || !command.value_size_ok) return;

    switch (code) {
        case kSetTimerWord: timer_word_ = static_cast<uint32_t>(command.value); break;
        case kSetPixelCount:
            // A value outside 1..65536 leaves the pixel count as it was.
            if (command.value > 0 && command.value <= kMaxPixelCount) pixel_count_ = command.value;
            break;
        default: break;
    }

    const Clock::time_point ready = now + answer_delay_;
    // A scripted reply replaces both the answer and the data. Its parts are timed from the
    // command's arrival without the answer delay, faults drawn for this command are ignored, and a
    // read-rows leaves no recorded data.
    if (!scripted_replies_.empty()) {
        // A scripted reply stands in for the answer and the data, faults included.
        for (auto& part : scripted_replies_.front())
            stream.append(std::make_unique<BytePiece>(std::move(part.bytes)), now + part.delay);
        scripted_replies_.pop_front();
        if (code == kReadRows) last_data_.reset();
        return;
    }
    // A no-answer fault suppresses the data as well, but the settings changed above stay changed.
    if (occurred.has(VD_FAULT_NO_ANSWER)) return;

    const char* tag = occurred.has(VD_FAULT_BAD_ANSWER_TAG) ? "#ANZ" : "#ANS";
    stream.append(std::make_unique<BytePiece>(answer(tag, code, command.sequence)), ready, Clock::duration::zero(),
                  send_immediate_);
    if (code != kReadRows) return;

    // Each read-rows replaces the recorded data, so sent_data shows only the latest frame; a row
    // count of zero or less gets the answer alone.
    last_data_ = recording_ ? std::make_shared<std::vector<uint8_t>>() : nullptr;
    if (command.value <= 0) return;
    FrameFaults frame_faults;
    frame_faults.bad_tag_chunk = occurred.get(VD_FAULT_BAD_CHUNK_TAG).value_or(-1);
    frame_faults.long_chunk = occurred.get(VD_FAULT_LONG_CHUNK).value_or(-1);
    frame_faults.short_after = occurred.get(VD_FAULT_SHORT_DATA).value_or(-1);
    const auto rows = static_cast<uint64_t>(command.value);
    // The frame becomes ready together with the answer and is given one line period per row. At
    // the startup timer word 1000, exposure 1000 gives 100 µs per row, so 64 rows get 6.4 ms.
    stream.append(std::make_unique<RowDataPiece>(signal_.next_frame(pixel_count_, timer_word_), pixel_count_, rows,
                                                 chunk_sizes_, frame_faults, last_data_),
                  ready, line_period() * static_cast<Clock::rep>(rows), send_immediate_);
}

}  // namespace vd
