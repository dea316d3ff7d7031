/*
 * Runs one reading thread that opens the USB device, reads frames one command after another into
 * the slots of a SampleRing, and publishes each frame and event into a log numbered by sequence,
 * which readers walk with their own cursors. The constructor starts run(). run() opens the device,
 * then loops through wait_until_running, a reopen when the device is gone, and read_one_frame. The
 * frame read last is converted and published while the rows of the next one arrive. Slots, the
 * log, readers and statistics are shared under mutex_, and changed_ wakes every waiter. Slots stay
 * held by readers until release() or detach(), and trim_locked drops log items no reader still
 * needs.
 */
#include "stream_engine.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bulk_reader.h"
#include "interruption.h"
#include "pixel_conversion.h"
#include "wire_format.h"

namespace usbdev {
namespace {

using Clock = StreamEngine::Clock;

// Slot sizes are rounded up to a multiple of this.
constexpr std::size_t kPageBytes = 4096;
// Every ring has room for a frame being read and one being read from.
constexpr std::size_t kLeastSlots = 2;
// Items kept for latest-only readers beyond what lossless readers hold: a
// latest-only reader that falls further behind loses the oldest events.
constexpr std::size_t kItemsKept = 4096;
// How often a device that is gone is looked for again.
constexpr auto kReopenEvery = std::chrono::milliseconds(100);

// Counts nanoseconds since the clock's own epoch, so steady-clock values are only comparable with
// each other.
std::int64_t ns(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::int64_t utc_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reports CPU time of the calling thread, which is the reading thread wherever it is used. If
// clock_gettime fails, `used` stays zeroed and 0 is returned.
std::int64_t thread_cpu_ns() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return std::int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
}

// A most_rows of 0 takes rows, so rows 100 with most_rows 0 gives 100. The limit works out as
// 2147483647 / 4102 / 2 = 261760 rows, and anything above that throws.
std::uint32_t checked_most_rows(const EngineSettings& settings) {
    const std::uint32_t most_rows = settings.most_rows == 0 ? settings.rows : settings.most_rows;
    if (settings.rows == 0 || settings.rows > most_rows) throw std::invalid_argument("rows must be 1 to most_rows");
    // A frame's byte count must fit the protocol's signed 32-bit row count.
    if (most_rows > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) /
                        UsbDevice::kSensorPixelCount / wire::kBytesPerPixel)
        throw std::invalid_argument("too many rows for a frame");
    return most_rows;
}

// Example: most_rows 1 gives 1 x 4102 x 2 = 8204 bytes, which rounds up to 12288, three pages.
std::size_t slot_bytes_for(std::uint32_t most_rows) {
    const std::size_t bytes = std::size_t{most_rows} * UsbDevice::kSensorPixelCount * wire::kBytesPerPixel;
    return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// A failed write is recognised only by its exact message text.
bool is_gone(const std::exception& error) {
    // Once the device is unplugged, reads meet DeviceGone and writes fail.
    return dynamic_cast<const DeviceGone*>(&error) != nullptr || std::string(error.what()) == "Device write error";
}

}  // namespace

// most_rows_ is declared before ring_, so it is set before ring_ is built. The slot count is
// buffer_bytes / slot bytes but never below 2, so a buffer_bytes of 0 gives two slots.
StreamEngine::StreamEngine(const EngineSettings& settings)
    : settings_(settings),
      pixels_(UsbDevice::kSensorPixelCount),
      most_rows_(checked_most_rows(settings)),
      ring_(slot_bytes_for(most_rows_), std::max(kLeastSlots, settings.buffer_bytes / slot_bytes_for(most_rows_))),
      rows_(settings.rows),
      exposure_(settings.exposure),
      slots_(ring_.slots()) {
    wire::encode_timer(settings.exposure);  // throws "Exposure is to big" before anything is opened
    // The thread is started last, so a throw anywhere above leaves no joinable thread behind.
    thread_ = std::thread(&StreamEngine::run, this);
}

StreamEngine::~StreamEngine() { close(); }

// Returns false on time-out while the state is still opening. Once an open has failed, every call
// rethrows that failure.
bool StreamEngine::wait_opened(std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return state_ != State::kOpening; });
    if (open_failure_) std::rethrow_exception(open_failure_);
    return state_ != State::kOpening;
}

void StreamEngine::start() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || state_ == State::kStopped) throw std::logic_error("The engine has stopped");
    running_ = true;
    changed_.notify_all();
}

void StreamEngine::pause() {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

// join_mutex_ lets concurrent stop() and close() calls join only once. The id check skips the join
// when the call comes from the reading thread itself, since joining it there would throw.
void StreamEngine::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    const std::lock_guard<std::mutex> joining(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// close_requested_ is set before stop(), so run() already sees it when it ends.
void StreamEngine::close() {
    close_requested_ = true;
    stop();
    // The thread closed the device before its last event, unless it had
    // ended before (stop() first).
    const std::lock_guard<std::mutex> joining(join_mutex_);
    // The thread is only unjoinable after the join, so the device left open by a run() that ended
    // before close() is closed here. If run() already closed it, close_device returns at once.
    if (!thread_.joinable()) close_device();
}

// The value is checked before the lock is taken, so a refused value leaves exposure_ as it was.
// read_one_frame picks up the new value.
void StreamEngine::set_exposure(std::uint64_t exposure) {
    wire::encode_timer(exposure);
    const std::lock_guard<std::mutex> lock(mutex_);
    exposure_ = exposure;
}

void StreamEngine::set_rows(std::uint32_t rows) {
    if (rows == 0 || rows > most_rows_) throw std::invalid_argument("rows must be 1 to most_rows");
    const std::lock_guard<std::mutex> lock(mutex_);
    rows_ = rows;
}

EngineStatistics StreamEngine::statistics() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return statistics_;
}

// The reading thread.

void StreamEngine::run() {
    const StopFlag flag(stop_);
    std::string reason = "Stopped";
    try {
        // A failure to reserve or to open stores the exception and sets kStopped without
        // publishing a stopped event. next() then returns nothing, and wait_opened rethrows the
        // failure.
        ring_.reserve();
        open_device();
    } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_failure_ = std::current_exception();
        state_ = State::kStopped;
        changed_.notify_all();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::kOpen;
        changed_.notify_all();
    }
    try {
        while (wait_until_running()) {
            if (device_ == nullptr && !reopen_device()) {
                reason = "Stopped: the device is gone";
                break;
            }
            read_one_frame();
        }
    } catch (const Stopped&) {
        // stop(): the frame in hand is abandoned.
    }
    // The last frame read is published before the stopped event, so readers see it first.
    publish_pending();
    // A reader that sees the end after close() finds the device let go of.
    if (close_requested_) close_device();
    const std::lock_guard<std::mutex> lock(mutex_);
    statistics_.cpu_ns = thread_cpu_ns();
    publish_event_locked(EventKind::kStopped, reason, next_number_);
    state_ = State::kStopped;
}

// Resetting applied_exposure_ means the next open_device records its own timer value.
void StreamEngine::close_device() {
    if (device_ == nullptr) return;
    try {
        device_->close();
    } catch (const std::exception&) {
        // The handle is let go of all the same (UsbDevice::close).
    }
    device_.reset();
    applied_exposure_.reset();
}

// The exposure is copied under the lock, but the device is built and its timer set without the
// lock, because both wait on the device. device_ is assigned only once both have succeeded.
void StreamEngine::open_device() {
    std::uint64_t exposure = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        exposure = exposure_;
    }
    auto device = std::make_unique<UsbDevice>(settings_.vendor_id, settings_.product_id, settings_.timeout_ms);
    device->set_timer(exposure);
    device_ = std::move(device);
    applied_exposure_ = exposure;
}

// Before sleeping through a pause, the frame in hand is published, so readers do not wait for it
// until reading resumes.
bool StreamEngine::wait_until_running() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ || stop_) return !stop_;
    lock.unlock();
    publish_pending();
    lock.lock();
    last_byte_.reset();  // a pause is no time between frames
    changed_.wait(lock, [this] { return running_ || stop_; });
    return !stop_;
}

bool StreamEngine::reopen_device() {
    if (!settings_.reopen) return false;
    for (;;) {
        try {
            open_device();
            const std::lock_guard<std::mutex> lock(mutex_);
            ++statistics_.reopens;
            publish_event_locked(EventKind::kOpened, "Opened again", next_number_);
            return true;
        } catch (const Stopped&) {
            return false;
        } catch (const std::exception&) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, kReopenEvery, [this] { return stop_.load(); })) return false;
        }
    }
}

// Takes rows and exposure once per frame, so changes made during the frame apply from the next
// one.
void StreamEngine::read_one_frame() {
    std::uint32_t rows = 0;
    std::uint64_t exposure = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        rows = rows_;
        exposure = exposure_;
    }
    const std::uint64_t number = next_number_;
    std::optional<std::size_t> slot;
    try {
        if (applied_exposure_ != exposure) {
            // The frame read before is handed over first, so it is not held back while the timer
            // command waits for its answer.
            publish_pending();
            device_->set_timer(exposure);
            applied_exposure_ = exposure;
        }
        slot = take_free_slot();
        StreamFrameInfo frame;
        frame.number = number;
        frame.slot = *slot;
        frame.rows = rows;
        frame.exposure = exposure;
        frame.start_utc_ns = utc_ns();
        frame.start_monotonic_ns = ns(Clock::now());
        // The number is taken only once a slot is held. Other failures keep it used up: if frame 7
        // fails, its failure event says 7 and the next frame is 8.
        ++next_number_;
        ExchangeTimes times;
        device_->begin_frame(rows, &times);
        // The rows come while the frame before is handed over.
        publish_pending();
        device_->finish_frame(rows, ring_.slot(*slot));
        const Clock::time_point end = Clock::now();
        frame.end_utc_ns = utc_ns();
        frame.end_monotonic_ns = ns(end);
        frame.command_monotonic_ns = ns(times.written);
        frame.first_byte_monotonic_ns = ns(times.answered);
        const std::lock_guard<std::mutex> lock(mutex_);
        statistics_.reading_ns += ns(end) - frame.command_monotonic_ns;
        // Example: last byte at 1,000,000 ns and the next command at 1,250,000 ns adds 250,000 ns
        // and may raise the longest gap. After a pause, failure or overrun, last_byte_ is empty
        // and nothing is added.
        if (last_byte_) {
            const std::int64_t between = frame.command_monotonic_ns - ns(*last_byte_);
            statistics_.between_frames_ns += between;
            statistics_.longest_between_frames_ns = std::max(statistics_.longest_between_frames_ns, between);
        }
        last_byte_ = end;
        // The frame stays pending, with its slot still marked writing, until the next
        // publish_pending converts it.
        pending_ = frame;
    } catch (const Stopped&) {
        // The abandoned frame leaves no trace: the number is the next one's.
        next_number_ = number;
        give_back(slot);
        throw;
    } catch (const std::exception& error) {
        give_back(slot);
        publish_pending();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++statistics_.failures;
            last_byte_.reset();
            publish_event_locked(EventKind::kFailure, error.what(), number);
        }
        // Dropping a gone device makes the run loop try reopen_device on its next pass.
        if (is_gone(error)) close_device();
    }
}

// Searches round-robin from the slot after last_slot_. With 4 slots and last_slot_ 2, it checks
// slots 3, 0, 1 and 2.
std::size_t StreamEngine::take_free_slot() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto free_slot = [this]() -> std::optional<std::size_t> {
        for (std::size_t step = 1; step <= slots_.size(); ++step) {
            const std::size_t index = (last_slot_ + step) % slots_.size();
            if (slots_[index].holders == 0 && !slots_[index].writing) return index;
        }
        return std::nullopt;
    };
    std::optional<std::size_t> found = free_slot();
    if (!found) {
        // An overrun: the readers hold every slot. The sensor waits.
        lock.unlock();
        // Publishing the pending frame clears its writing flag. With no lossless readers, that
        // alone can free its slot.
        publish_pending();
        lock.lock();
        ++statistics_.overruns;
        const Clock::time_point began = Clock::now();
        // The predicate stores the slot it finds in `found`. It stays empty only when the wait
        // ended through stop_.
        changed_.wait(lock, [&] { return stop_ || (found = free_slot()).has_value(); });
        const std::int64_t waited = ns(Clock::now()) - ns(began);
        statistics_.overrun_ns += waited;
        last_byte_.reset();
        publish_event_locked(EventKind::kGap, "No free slot: reading waited for the readers", next_number_, waited);
        if (!found) throw Stopped();
    }
    Slot& slot = slots_[*found];
    slot.writing = true;
    // Clearing number makes latest-only readers treat any older log entry for this slot as gone.
    slot.number = 0;
    last_slot_ = *found;
    return *found;
}

void StreamEngine::give_back(std::optional<std::size_t> slot) {
    if (!slot) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // number stays 0, so the frame that was overwritten remains gone.
    slots_[*slot].writing = false;
    changed_.notify_all();
}

void StreamEngine::publish_pending() {
    if (!pending_) return;
    const StreamFrameInfo frame = *pending_;
    pending_.reset();
    // Conversion runs outside the lock, because the slot is still marked writing and no reader can
    // take it.
    convert_samples_in_place(ring_.slot(frame.slot), std::size_t{frame.rows} * pixels_);
    const std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[frame.slot];
    slot.writing = false;
    slot.number = frame.number;
    // Every lossless reader attached now holds the slot. Each hold goes away through release()
    // after next(), or through detach().
    slot.holders = static_cast<std::uint32_t>(
        std::count_if(readers_.begin(), readers_.end(), [](const auto& reader) { return reader.second.lossless; }));
    ++statistics_.frames;
    statistics_.rows += frame.rows;
    statistics_.cpu_ns = thread_cpu_ns();
    log_.emplace_back(frame);
    trim_locked();
    changed_.notify_all();
}

void StreamEngine::publish_event_locked(EventKind kind, const std::string& message, std::uint64_t frame,
                                        std::int64_t duration_ns) {
    StreamEventInfo event;
    event.kind = kind;
    event.message = message;
    event.frame = frame;
    event.utc_ns = utc_ns();
    event.monotonic_ns = ns(Clock::now());
    event.duration_ns = duration_ns;
    log_.emplace_back(std::move(event));
    trim_locked();
    changed_.notify_all();
}

// Readers.

std::uint64_t StreamEngine::attach(bool lossless) {
    // The cursor starts at log_end(), so a new reader sees only items published afterwards.
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = next_reader_++;
    readers_[id] = Reader{lossless, log_end(), 0};
    return id;
}

void StreamEngine::detach(std::uint64_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readers_.find(id);
    if (found == readers_.end()) return;
    // Only frames from the cursor on are let go here. Frames the reader already took stay held
    // until release().
    if (found->second.lossless) {
        // The frames it was yet to take are no longer held for it.
        for (std::uint64_t at = found->second.cursor; at < log_end(); ++at)
            if (const auto* frame = std::get_if<StreamFrameInfo>(&log_[at - log_begin_])) release_locked(frame->slot);
    }
    readers_.erase(found);
    trim_locked();
    changed_.notify_all();
}

std::optional<StreamItem> StreamEngine::next(std::uint64_t id, std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        const auto found = readers_.find(id);
        if (found == readers_.end()) return std::nullopt;
        Reader& reader = found->second;
        // Example for a latest-only reader: with F5, F6, an event E and F7 in the log, F5 is
        // skipped because F6 follows before E. F6 is taken unless its slot has been reused.
        while (reader.cursor < log_end()) {
            const StreamItem& item = log_[reader.cursor - log_begin_];
            const auto* frame = std::get_if<StreamFrameInfo>(&item);
            if (frame != nullptr && !reader.lossless) {
                // Latest only: a later frame before the next event wins, and
                // a frame whose slot was written again is gone.
                bool later = false;
                for (std::uint64_t at = reader.cursor + 1; at < log_end() && !later; ++at) {
                    const StreamItem& after = log_[at - log_begin_];
                    if (std::holds_alternative<StreamEventInfo>(after)) break;
                    later = true;
                }
                if (later || slots_[frame->slot].number != frame->number) {
                    ++reader.skipped;
                    ++reader.cursor;
                    continue;
                }
                // Latest-only holds are added here, while lossless holds were set when the frame
                // was published.
                ++slots_[frame->slot].holders;
            }
            // A lossless reader's hold on the slot passes to the caller.
            StreamItem taken = item;
            ++reader.cursor;
            // The cursor moved, so older items may now be dropped.
            trim_locked();
            return taken;
        }
        // Gives nothing once the engine has stopped and the reader has caught up, or when the
        // deadline has passed.
        if (state_ == State::kStopped || Clock::now() >= deadline) return std::nullopt;
        changed_.wait_until(lock, deadline);
    }
}

bool StreamEngine::finished(std::uint64_t id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readers_.find(id);
    return found == readers_.end() || (state_ == State::kStopped && found->second.cursor >= log_end());
}

std::uint64_t StreamEngine::skipped(std::uint64_t id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readers_.find(id);
    return found == readers_.end() ? 0 : found->second.skipped;
}

void StreamEngine::release(std::size_t slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    release_locked(slot);
    changed_.notify_all();
}

void StreamEngine::release_locked(std::size_t slot) {
    // Indices out of range and slots with no holders are ignored, which is why release() never
    // throws.
    if (slot < slots_.size() && slots_[slot].holders > 0) --slots_[slot].holders;
}

void StreamEngine::trim_locked() {
    // Lossless readers keep every item they are yet to take; latest-only
    // readers the last kItemsKept.
    std::uint64_t lossless_from = log_end();
    std::uint64_t latest_from = log_end();
    for (const auto& entry : readers_) {
        std::uint64_t& from = entry.second.lossless ? lossless_from : latest_from;
        from = std::min(from, entry.second.cursor);
    }
    // Example: log_end 10000 gives a floor of 5904. With a latest-only cursor at 3000 and a
    // lossless cursor at 7000, keep_from = min(7000, max(3000, 5904)) = 5904. With no readers,
    // keep_from is log_end and the whole log is dropped.
    const std::uint64_t kept_floor = log_end() > kItemsKept ? log_end() - kItemsKept : 0;
    const std::uint64_t keep_from = std::min(lossless_from, std::max(latest_from, kept_floor));
    while (log_begin_ < keep_from) {
        // Each dropped frame counts as skipped for every reader whose cursor had not passed it.
        if (std::holds_alternative<StreamFrameInfo>(log_.front()))
            for (auto& entry : readers_)
                if (entry.second.cursor <= log_begin_) ++entry.second.skipped;
        log_.pop_front();
        ++log_begin_;
        // Cursors behind the new start are moved up to it.
        for (auto& entry : readers_) entry.second.cursor = std::max(entry.second.cursor, log_begin_);
    }
}

}  // namespace usbdev
