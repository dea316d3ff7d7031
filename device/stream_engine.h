#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sample_ring.h"
#include "usb_device.h"

namespace usbdev {

struct EngineSettings {
    int vendor_id = 0;
    int product_id = 0;
    std::int64_t timeout_ms = 0;
    std::uint32_t rows = 0;       // rows a frame, 1..most_rows
    std::uint64_t exposure = 0;   // the timer value, as UsbDevice::set_timer takes it
    std::uint32_t most_rows = 0;  // rows a slot holds; 0: rows
    std::size_t buffer_bytes = 0;
    bool reopen = false;  // on a device gone, keep trying to open it again
};

// A frame whose samples (native uint16, rows x pixels) are in a slot of the
// ring, with the host's times of its steps.
struct StreamFrameInfo {
    std::uint64_t number = 0;  // from 1; a failed frame uses up its number
    std::size_t slot = 0;
    std::uint32_t rows = 0;
    std::uint64_t exposure = 0;                // the timer value the sensor ran with
    std::int64_t start_utc_ns = 0;             // the engine set out to read it (UTC, ns since the epoch)
    std::int64_t start_monotonic_ns = 0;       // ... on the monotonic clock
    std::int64_t command_monotonic_ns = 0;     // its command had gone to the link
    std::int64_t first_byte_monotonic_ns = 0;  // the reply's first bytes had come
    std::int64_t end_monotonic_ns = 0;         // its last byte had come
    std::int64_t end_utc_ns = 0;
};

enum class EventKind { kOpened, kFailure, kGap, kStopped };

struct StreamEventInfo {
    EventKind kind = EventKind::kFailure;
    std::string message;
    std::uint64_t frame = 0;  // the frame it happened in, or the next one to come
    std::int64_t utc_ns = 0;
    std::int64_t monotonic_ns = 0;
    std::int64_t duration_ns = 0;  // how long the gap lasted (gaps only)
};

using StreamItem = std::variant<StreamFrameInfo, StreamEventInfo>;

struct EngineStatistics {
    std::uint64_t frames = 0;
    std::uint64_t rows = 0;
    std::uint64_t overruns = 0;  // frames that waited for a free slot
    std::uint64_t failures = 0;
    std::uint64_t reopens = 0;
    std::int64_t reading_ns = 0;         // from commands written to the last bytes in, summed
    std::int64_t between_frames_ns = 0;  // from a last byte in to the next command written, summed
    std::int64_t longest_between_frames_ns = 0;
    std::int64_t overrun_ns = 0;  // waited for a free slot, summed
    std::int64_t cpu_ns = 0;      // CPU time of the reading thread
};

// Reads frames from one device on a thread of its own, one command after
// the other, into the slots of a SampleRing, for readers that take them at
// their own pace. No Python here: the binding wraps it.
//
// Slots: a frame's slot is held by each lossless reader until it has taken
// and released the frame, and by a latest-only reader while it holds it.
// When no slot is free, the read loop waits (an overrun: counted, and a
// "gap" event with its length); it never overwrites a held slot.
//
// Ownership: the engine owns the device, the ring and the thread. Every
// member may be called from any thread; none waits for the device while
// holding the engine's lock.
class StreamEngine {
public:
    using Clock = std::chrono::steady_clock;

    // Makes the ring and starts the thread, which takes the ring's memory
    // and opens the device (see wait_opened). Throws std::invalid_argument for rows outside
    // 1..most_rows, what SampleRing throws, std::system_error when no thread
    // can be had; nothing is left behind then.
    explicit StreamEngine(const EngineSettings& settings);
    // close().
    ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    // Waits up to `wait` for the open to end: true once it has; rethrows
    // what the open threw (SampleRing::reserve's and UsbDevice's errors, or
    // Stopped after close()).
    bool wait_opened(std::chrono::nanoseconds wait);

    const SampleRing& ring() const { return ring_; }
    std::uint32_t pixels() const { return pixels_; }
    std::uint32_t most_rows() const { return most_rows_; }

    // Reading begins, or goes on after pause(). Throws std::logic_error once
    // stopped.
    void start();
    // Reading halts after the frame in hand; the device stays open.
    void pause();
    // Reading ends: a frame in hand is abandoned (the next command would
    // settle the device first), a "stopped" event ends every reader's items,
    // and the thread is joined. Returns within the time a USB transfer takes
    // to come back (the reader looks at least every 10 ms). Never throws.
    void stop();
    // stop(), the device closed before the "stopped" event. Never throws.
    void close();
    // Applied before the next frame. Throws std::overflow_error "Exposure is
    // to big" above 102399, changing nothing.
    void set_exposure(std::uint64_t exposure);
    // Applied from the next frame on. Throws std::invalid_argument outside
    // 1..most_rows, changing nothing.
    void set_rows(std::uint32_t rows);
    EngineStatistics statistics() const;

    // Readers, identified by the number attach() returns; they see the
    // items published after they attached. Never throw.
    std::uint64_t attach(bool lossless);
    void detach(std::uint64_t reader);
    // The reader's next item, waiting up to `wait` for one: a frame the
    // reader then holds until release(), or an event; nothing on time-out or
    // once finished.
    std::optional<StreamItem> next(std::uint64_t reader, std::chrono::nanoseconds wait);
    // No more items will come for this reader: it has taken every item, and
    // the engine has stopped.
    bool finished(std::uint64_t reader) const;
    // Frames published since the reader attached that it never got.
    std::uint64_t skipped(std::uint64_t reader) const;
    // Gives back a frame's slot that next() handed out. Never throws.
    void release(std::size_t slot);

private:
    enum class State { kOpening, kOpen, kStopped };
    struct Reader {
        bool lossless = false;
        std::uint64_t cursor = 0;  // sequence number of the next item to see
        std::uint64_t skipped = 0;
    };
    struct Slot {
        std::uint64_t number = 0;  // the frame it holds, 0 for none
        std::uint32_t holders = 0;
        bool writing = false;
    };

    // The reading thread's: the device and pending_ are its alone.
    void run();
    // Opens the device and sets the exposure; throws what they throw,
    // leaving no device.
    void open_device();
    // Closes the device, if any; never throws.
    void close_device();
    bool wait_until_running();
    bool reopen_device();
    void read_one_frame();
    // Throws Stopped when stopped while waiting for a free slot.
    std::size_t take_free_slot();
    void give_back(std::optional<std::size_t> slot);
    // Converts the frame read last and hands it to the readers.
    void publish_pending();

    // With mutex_ held.
    void publish_event_locked(EventKind kind, const std::string& message, std::uint64_t frame,
                              std::int64_t duration_ns = 0);
    void release_locked(std::size_t slot);
    void trim_locked();
    std::uint64_t log_end() const { return log_begin_ + log_.size(); }

    const EngineSettings settings_;
    const std::uint32_t pixels_;
    const std::uint32_t most_rows_;
    SampleRing ring_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // items published, slots released, state changed
    State state_ = State::kOpening;
    bool running_ = false;
    std::exception_ptr open_failure_;
    std::uint32_t rows_;
    std::uint64_t exposure_;
    std::deque<StreamItem> log_;  // items from sequence number log_begin_ on
    std::uint64_t log_begin_ = 0;
    std::map<std::uint64_t, Reader> readers_;
    std::uint64_t next_reader_ = 1;
    std::vector<Slot> slots_;
    std::size_t last_slot_ = 0;
    EngineStatistics statistics_;

    // The reading thread's own.
    std::unique_ptr<UsbDevice> device_;
    std::optional<std::uint64_t> applied_exposure_;
    std::uint64_t next_number_ = 1;
    std::optional<StreamFrameInfo> pending_;      // read, not yet converted and published
    std::optional<Clock::time_point> last_byte_;  // of the frame before, when frames follow each other

    std::atomic<bool> stop_{false};
    std::atomic<bool> close_requested_{false};
    std::mutex join_mutex_;
    std::thread thread_;
};

}  // namespace usbdev
