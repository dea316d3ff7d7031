// The sensor's firmware behind the bridge: parses 12-byte "#CMD" packets from
// the host and queues a 10-byte "#ANS" answer (plus data for read-rows) on the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "clock.h"
#include "device_stream.h"
#include "fault_board.h"
#include "signal_generator.h"

namespace vd {

struct CommandRecord {
    uint8_t code;
    uint16_t sequence;
    int32_t value;
    bool tag_ok;
    bool value_size_ok;
    bool known;
};

class SensorFirmware {
public:
    static constexpr uint32_t kStartupTimerWord = 1000;
    static constexpr int kStartupPixelCount = 4102;
    static constexpr int kDefaultChunkSize = 4096;

    // Takes bytes written by the host; a packet split across writes waits for its rest.
    void receive(const uint8_t* data, size_t size, Clock::time_point now, FaultBoard& faults, DeviceStream& stream);

    void set_chunk_sizes(std::vector<int> sizes) { chunk_sizes_ = std::move(sizes); }
    void set_answer_delay(Clock::duration delay) { answer_delay_ = delay; }
    Clock::duration answer_delay() const { return answer_delay_; }
    void push_scheduled_reply(std::vector<TimedBytes> parts) { scripted_replies_.push_back(std::move(parts)); }
    // Pulse the chip's send-immediate pin at the end of every answer and frame.
    void set_send_immediate(bool enabled) { send_immediate_ = enabled; }
    void record_data(bool enabled) { recording_ = enabled; }
    std::vector<uint8_t> sent_data() const { return last_data_ ? *last_data_ : std::vector<uint8_t>(); }
    SignalGenerator& signal() { return signal_; }

    const std::vector<CommandRecord>& commands() const { return commands_; }
    void clear_log() { commands_.clear(); }
    uint32_t timer_word() const { return timer_word_; }
    // The time between rows, from the exposure last set.
    Clock::duration line_period() const;
    int pixel_count() const { return pixel_count_; }

private:
    void execute(const uint8_t* packet, Clock::time_point now, FaultBoard& faults, DeviceStream& stream);

    std::vector<uint8_t> partial_;
    std::vector<CommandRecord> commands_;
    std::deque<std::vector<TimedBytes>> scripted_replies_;
    std::vector<int> chunk_sizes_{kDefaultChunkSize};
    Clock::duration answer_delay_ = std::chrono::microseconds(100);
    SignalGenerator signal_;
    bool recording_ = false;
    bool send_immediate_ = false;
    std::shared_ptr<std::vector<uint8_t>> last_data_;
    uint32_t timer_word_ = kStartupTimerWord;
    int pixel_count_ = kStartupPixelCount;
};

}  // namespace vd
