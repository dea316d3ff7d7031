/*
 * Models one plugged FT232H behind a single mutex that every public call takes. Calls that touch
 * the chip first run the queued bulk INs up to the present with run_locked, so the stream and
 * bridge match the clock before the new request applies. Bulk INs wait in queue_ in submission
 * order. Only the head is begun and filled by the bridge; those behind it can only be cut short by
 * a cancel or a timeout. Armed faults are consulted on opens, claims, releases, control requests,
 * bulk OUTs, bulk INs and cancels, and calls that change what a waiting host would see call
 * notify_change after unlocking.
 */
#include "plugged_device.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>

#include "host_wait.h"
#include "timing_mode.h"

namespace vd {

// Running the chip to now first delivers the packets that were due before the unplug. A second
// unplug returns at once without notifying.
void PluggedDevice::unplug() {
    {
        Lock lock(mutex_);
        if (!plugged()) return;
        const auto now = Clock::now();
        run_locked(now, false);
        unplug_result_ = LIBUSB_ERROR_NO_DEVICE;
        unplug_locked(now);
    }
    notify_change();
}

// A transfer that began and was not stalled hands the endpoint back to the bridge at `at`. Every
// queued request then ends with unplug_result_, keeping whatever bytes its buffer already holds.
void PluggedDevice::unplug_locked(Clock::time_point at) {
    plugged_ = false;
    for (InRequest* request : queue_) {
        if (request->begun && !request->stalled) bridge_.finish(request->transfer, at);
        end(*request, unplug_result_, at);
    }
    queue_.clear();
}

int PluggedDevice::max_packet_size() {
    Lock lock(mutex_);
    return bridge_.descriptor_packet_size();
}

int PluggedDevice::open() {
    Lock lock(mutex_);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    // An armed open fault returns its argument, and the open is not counted.
    if (auto error = faults_.occur(FaultEvent::kOpen).get(VD_FAULT_OPEN_ERROR)) return *error;
    count(VD_COUNTER_OPENS);
    return LIBUSB_SUCCESS;
}

void PluggedDevice::close(const void* holder) {
    Lock lock(mutex_);
    // Counted even when unplugged, since close cannot fail.
    count(VD_COUNTER_CLOSES);
    // Some callers close without releasing; the kernel drops the claim then too.
    if (claim_holder_ == holder) {
        claim_holder_ = nullptr;
        count(VD_COUNTER_RELEASES);
        count(VD_COUNTER_RELEASES_ON_CLOSE);
    }
}

// The checks run in order: unplugged, wrong interface, armed fault, then the holder. A repeat
// claim by the same holder succeeds and is counted again.
int PluggedDevice::claim(const void* holder, int interface_number) {
    Lock lock(mutex_);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (auto error = faults_.occur(FaultEvent::kClaim).get(VD_FAULT_CLAIM_ERROR)) return *error;
    if (claim_holder_ != nullptr && claim_holder_ != holder) return LIBUSB_ERROR_BUSY;
    claim_holder_ = holder;
    count(VD_COUNTER_CLAIMS);
    return LIBUSB_SUCCESS;
}

int PluggedDevice::release(const void* holder, int interface_number) {
    Lock lock(mutex_);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (auto error = faults_.occur(FaultEvent::kRelease).get(VD_FAULT_RELEASE_ERROR)) return *error;
    // A holder that does not own the claim gets LIBUSB_ERROR_NOT_FOUND.
    if (claim_holder_ != holder) return LIBUSB_ERROR_NOT_FOUND;
    claim_holder_ = nullptr;
    count(VD_COUNTER_RELEASES);
    return LIBUSB_SUCCESS;
}

bool PluggedDevice::claimed() const {
    Lock lock(mutex_);
    return claim_holder_ != nullptr;
}

int PluggedDevice::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                           uint16_t length) {
    int result = 0;
    {
        Lock lock(mutex_);
        // Counted before any check, so failed and unplugged calls count too.
        count(VD_COUNTER_CONTROL_CALLS);
        if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
        if (auto error = faults_.occur(FaultEvent::kControl).get(VD_FAULT_CONTROL_ERROR)) return *error;
        const auto now = Clock::now();
        // Packets due before this request go out under the old settings, so a bitmode change or
        // purge lands between them and later ones.
        run_locked(now, false);
        result = bridge_.control(request_type, request, value, index, data, length, stream_, now, realistic_timing());
    }
    notify_change();
    return result;
}

int PluggedDevice::bulk_out(const uint8_t* data, int length, int* transferred) {
    {
        Lock lock(mutex_);
        count(VD_COUNTER_BULK_OUT_CALLS);
        *transferred = 0;
        if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
        if (auto error = faults_.occur(FaultEvent::kBulkOut).get(VD_FAULT_WRITE_ERROR)) return *error;
        count(VD_COUNTER_BULK_OUT_BYTES, length);
        *transferred = length;
        // Outside FIFO mode the bytes drive the chip's pins, not the sensor.
        if (!bridge_.moves_data()) return LIBUSB_SUCCESS;
        const size_t logged = firmware_.commands().size();
        firmware_.receive(data, static_cast<size_t>(length), Clock::now(), faults_, stream_);
        // Adds the commands this write completed: a log growing from 5 to 7 adds 2.
        count(VD_COUNTER_COMMANDS, static_cast<long long>(firmware_.commands().size() - logged));
    }
    notify_change();
    return LIBUSB_SUCCESS;
}

int PluggedDevice::reset_port() {
    {
        Lock lock(mutex_);
        if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
        const auto now = Clock::now();
        run_locked(now, false);
        bridge_.usb_reset(stream_, now, realistic_timing());
    }
    notify_change();
    return LIBUSB_SUCCESS;
}

int PluggedDevice::submit_in(InRequest& request) {
    {
        Lock lock(mutex_);
        if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
        // The request is only queued here; run_locked begins it once it reaches the head. The
        // counter keeps the longest queue seen.
        queue_.push_back(&request);
        counters_[VD_COUNTER_MOST_IN_FLIGHT] =
            std::max(counters_[VD_COUNTER_MOST_IN_FLIGHT], static_cast<long long>(queue_.size()));
    }
    notify_change();
    return LIBUSB_SUCCESS;
}

Clock::time_point PluggedDevice::run_in(Clock::time_point now, bool handle_timeouts) {
    Lock lock(mutex_);
    return run_locked(now, handle_timeouts);
}

void PluggedDevice::end(InRequest& request, int result, Clock::time_point at) {
    request.ended = true;
    request.result = result;
    // A stalled or never-begun request carries no bytes; otherwise actual counts the filled
    // buffer, status bytes included.
    request.actual = request.begun && !request.stalled ? static_cast<int>(request.transfer.used) : 0;
    request.ended_at = at;
}

void PluggedDevice::begin(InRequest& request) {
    request.begun = true;
    count(VD_COUNTER_BULK_IN_CALLS);
    const Clock::time_point start = bridge_.start_of(request.submitted);
    // The faults are checked in order unplug, stall, read error, so an unplug armed for the same
    // bulk IN wins over the others.
    const FaultBoard::Occurrence occurred = faults_.occur(FaultEvent::kBulkIn);
    if (auto status = occurred.get(VD_FAULT_UNPLUG)) {
        request.stalled = true;  // it brings nothing
        // A status argument of LIBUSB_TRANSFER_ERROR makes every queued transfer end with
        // LIBUSB_ERROR_IO; any other status ends them with LIBUSB_ERROR_NO_DEVICE.
        unplug_result_ = *status == LIBUSB_TRANSFER_ERROR ? LIBUSB_ERROR_IO : LIBUSB_ERROR_NO_DEVICE;
        unplug_locked(start);
        return;
    }
    if (occurred.has(VD_FAULT_STALL)) {
        // Left unended: it waits for a cancel or a timeout to cut it.
        request.stalled = true;
        return;
    }
    if (auto error = occurred.get(VD_FAULT_READ_ERROR)) {
        request.stalled = true;
        end(request, *error, start);
        return;
    }
    const bool timed = realistic_timing();
    request.transfer =
        bridge_.begin(stream_, request.buffer, static_cast<size_t>(request.length), request.submitted, timed);
    request.transfer.number = static_cast<uint32_t>(counters_[VD_COUNTER_BULK_IN_CALLS]);
    held_off_ += bridge_.take_held_off();
    // Under FAST timing, packetise fills the transfer at once and marks it ended at its start.
    if (!timed) bridge_.packetise(stream_, request.transfer);
}

Clock::time_point PluggedDevice::run_locked(Clock::time_point now, bool handle_timeouts) {
    // run_until_ only moves forward, so bytes scheduled later never land before a moment the chip
    // has already run past.
    run_until_ = std::max(run_until_, now);
    // Where a transfer is cut short, and with what.
    const auto cut_of = [&](const InRequest& request) {
        // The cut is the earlier of the cancel time (max when never cancelled) and now, the latter
        // only once timeouts are handled and due. For example, cancelled at 5 ms, timeout at 3 ms,
        // now 4 ms with timeouts handled gives a cut at 4 ms and LIBUSB_ERROR_TIMEOUT.
        const auto timed_out = handle_timeouts && now >= request.timeout_at ? now : Clock::time_point::max();
        return std::min(request.cancelled, timed_out);
    };
    const auto cut_result = [](const InRequest& request, Clock::time_point cut) {
        return cut == request.cancelled ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_TIMEOUT;
    };
    Clock::time_point wake = Clock::time_point::max();
    // Heads that end are popped and the next one begun; the loop stops when a head must wait, and
    // wake then holds when to look again.
    while (!queue_.empty() && wake == Clock::time_point::max()) {
        InRequest& head = *queue_.front();
        const Clock::time_point cut = cut_of(head);
        if (!head.begun) {
            // Cut no later than its turn would come, so the bridge never saw it.
            if (cut <= now && cut <= bridge_.start_of(head.submitted)) {
                // Cut short before its turn: it brings nothing.
                end(head, cut_result(head, cut), cut);
                queue_.pop_front();
                continue;
            }
            begin(head);
            // begin may unplug, which empties queue_, or may end the request at once on a read
            // error or FAST fill. Either way the request leaves the queue.
            if (queue_.empty() || head.ended) {
                if (!queue_.empty()) queue_.pop_front();
                continue;
            }
        }
        if (head.stalled) {
            if (cut > now) break;
            // An empty transfer carries nothing but still marks the endpoint as busy until the
            // cut.
            bridge_.finish(InTransfer{}, cut);  // the endpoint was the host's until then
            end(head, cut_result(head, cut), cut);
            queue_.pop_front();
            continue;
        }
        // The bridge runs only up to the cut, so no packet after a cancel or timeout reaches the
        // buffer.
        const Clock::time_point next = bridge_.advance(stream_, head.transfer, std::min(now, cut));
        if (head.transfer.ended) {
            // finish takes ended_at for an ended transfer, so passing now here does not shift when
            // the host stopped reading.
            bridge_.finish(head.transfer, now);
            end(head, head.transfer.overflowed ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS, head.transfer.ended_at);
        } else if (cut <= now) {
            bridge_.finish(head.transfer, cut);
            end(head, cut_result(head, cut), cut);
        } else {
            wake = next;
            break;
        }
        count(VD_COUNTER_BULK_IN_DATA_BYTES, static_cast<long long>(head.transfer.carried));
        queue_.pop_front();
    }
    // The transfers behind the one the chip fills wait their turn; a cancel,
    // or a timeout libusb handles, takes them back with nothing.
    for (auto it = queue_.begin(); it != queue_.end();) {
        InRequest& request = **it;
        const Clock::time_point cut = cut_of(request);
        // The head is skipped because the first loop decides it; a waiting request that is cut
        // leaves with no data.
        if (it != queue_.begin() && cut <= now) {
            end(request, cut_result(request, cut), cut);
            it = queue_.erase(it);
            continue;
        }
        // libusb's timer wakes its event loop at each timeout.
        if (request.timeout_at > now) wake = std::min(wake, request.timeout_at);
        ++it;
    }
    return wake;
}

int PluggedDevice::cancel_in(InRequest& request) {
    {
        Lock lock(mutex_);
        if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
        const auto now = Clock::now();
        // Running first lets a transfer that already ended keep its result rather than be
        // cancelled.
        run_locked(now, false);
        // Only the first cancel of a request takes effect; any later one gets
        // LIBUSB_ERROR_NOT_FOUND.
        if (request.cancelled != Clock::time_point::max()) return LIBUSB_ERROR_NOT_FOUND;
        // The cut is applied by the next run_locked through cut_of, not here.
        request.cancelled = now;
        if (!request.ended) {
            count(VD_COUNTER_CANCELS);
            const FaultBoard::Occurrence occurred = faults_.occur(FaultEvent::kCancel);
            // LOST_CANCEL means the request is never given back; SLOW_CANCEL delays that by its
            // argument in milliseconds.
            if (occurred.has(VD_FAULT_LOST_CANCEL))
                request.given_back = Clock::time_point::max();
            else if (auto delay = occurred.get(VD_FAULT_SLOW_CANCEL))
                request.given_back = now + std::chrono::milliseconds(*delay);
        }
    }
    notify_change();
    return LIBUSB_SUCCESS;
}

void PluggedDevice::forget_in(const InRequest& request) {
    Lock lock(mutex_);
    const auto now = Clock::now();
    run_locked(now, false);
    // A request that already left the queue needs nothing more.
    const auto it = std::find(queue_.begin(), queue_.end(), &request);
    if (it == queue_.end()) return;
    // The kernel kills it where it is; what the chip sent into it stays sent.
    if (it == queue_.begin() && request.begun && !request.stalled) bridge_.finish(request.transfer, now);
    queue_.erase(it);
}

void PluggedDevice::set_max_packet_size(int size) {
    Lock lock(mutex_);
    bridge_.set_descriptor_packet_size(size);
    // The descriptor always takes the new size, but the bridge cuts packets at it only from
    // kMinBridgePacketSize up; otherwise the bridge keeps its previous packet size.
    if (size >= kMinBridgePacketSize) bridge_.set_packet_size(size);
}

void PluggedDevice::set_bridge_packet_size(int size) {
    Lock lock(mutex_);
    bridge_.set_packet_size(size);
}

void PluggedDevice::set_send_immediate(bool enabled) {
    Lock lock(mutex_);
    firmware_.set_send_immediate(enabled);
}

void PluggedDevice::set_eeprom_fifo(bool fifo) {
    Lock lock(mutex_);
    bridge_.set_eeprom_fifo(fifo);
}

void PluggedDevice::set_chunk_sizes(std::vector<int> sizes) {
    Lock lock(mutex_);
    firmware_.set_chunk_sizes(std::move(sizes));
}

void PluggedDevice::set_transfer_limits(std::vector<int> limits) {
    Lock lock(mutex_);
    bridge_.set_transfer_limits(std::move(limits));
}

void PluggedDevice::set_pattern(uint16_t start) {
    Lock lock(mutex_);
    firmware_.signal().set_pattern(start);
}

void PluggedDevice::set_image(uint32_t seed) {
    Lock lock(mutex_);
    firmware_.signal().set_image(seed);
}

void PluggedDevice::set_link_rate(double bytes_per_second) {
    {
        Lock lock(mutex_);
        stream_.set_link_rate(bytes_per_second);
    }
    notify_change();
}

void PluggedDevice::set_answer_delay(Clock::duration delay) {
    Lock lock(mutex_);
    firmware_.set_answer_delay(delay);
}

void PluggedDevice::inject(vd_fault fault, int nth, int arg) {
    Lock lock(mutex_);
    faults_.arm(fault, nth, arg);
}

void PluggedDevice::push_reply(std::vector<uint8_t> reply) {
    Lock lock(mutex_);
    // A single part, delayed by the firmware's current answer delay.
    firmware_.push_scheduled_reply({TimedBytes{firmware_.answer_delay(), std::move(reply)}});
}

void PluggedDevice::push_scheduled_reply(std::vector<TimedBytes> parts) {
    Lock lock(mutex_);
    firmware_.push_scheduled_reply(std::move(parts));
}

void PluggedDevice::schedule_bytes(std::vector<TimedBytes> parts, std::optional<Clock::time_point> start) {
    {
        Lock lock(mutex_);
        // With no start given, delays count from now.
        const auto from = start.value_or(Clock::now());
        for (auto& part : parts)
            stream_.append(std::make_unique<BytePiece>(std::move(part.bytes)), std::max(from + part.delay, run_until_));
    }
    notify_change();
}

uint64_t PluggedDevice::pending() {
    Lock lock(mutex_);
    return stream_.pending();
}

size_t PluggedDevice::command_count() {
    Lock lock(mutex_);
    return firmware_.commands().size();
}

std::optional<CommandRecord> PluggedDevice::logged_command(size_t index) {
    Lock lock(mutex_);
    const auto& commands = firmware_.commands();
    if (index >= commands.size()) return std::nullopt;
    return commands[index];
}

size_t PluggedDevice::control_count() {
    Lock lock(mutex_);
    return bridge_.controls().size();
}

std::optional<ControlRecord> PluggedDevice::logged_control(size_t index) {
    Lock lock(mutex_);
    const auto& controls = bridge_.controls();
    if (index >= controls.size()) return std::nullopt;
    return controls[index];
}

void PluggedDevice::record_packets(bool enabled) {
    Lock lock(mutex_);
    bridge_.record_packets(enabled);
}

size_t PluggedDevice::packet_count() {
    Lock lock(mutex_);
    return bridge_.packets().size();
}

std::optional<PacketRecord> PluggedDevice::logged_packet(size_t index) {
    Lock lock(mutex_);
    const auto& packets = bridge_.packets();
    if (index >= packets.size()) return std::nullopt;
    return packets[index];
}

Clock::time_point PluggedDevice::latency_timer_start() {
    Lock lock(mutex_);
    return bridge_.timer_start();
}

long long PluggedDevice::counter(vd_counter_id which) {
    Lock lock(mutex_);
    // Summed whole and rounded once: a long frame has thousands of hold-offs.
    if (which == VD_COUNTER_HELD_OFF_US)
        return std::chrono::duration_cast<std::chrono::microseconds>(held_off_).count();
    // Any other counter id is returned as it stands.
    return counters_[which];
}

void PluggedDevice::record_data(bool enabled) {
    Lock lock(mutex_);
    firmware_.record_data(enabled);
}

std::vector<uint8_t> PluggedDevice::sent_data() {
    Lock lock(mutex_);
    return firmware_.sent_data();
}

// The logs, counters and hold-off total are reset; armed faults and queued transfers stay.
void PluggedDevice::clear_logs() {
    Lock lock(mutex_);
    firmware_.clear_log();
    bridge_.clear_log();
    counters_.fill(0);
    held_off_ = Clock::duration::zero();
}

void PluggedDevice::firmware_state(int* timer_word, int* pixel_count) {
    Lock lock(mutex_);
    *timer_word = static_cast<int>(firmware_.timer_word());
    *pixel_count = firmware_.pixel_count();
}

long long PluggedDevice::line_period_ns() {
    Lock lock(mutex_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(firmware_.line_period()).count();
}

void PluggedDevice::bridge_state(int* bitmode, int* bitmask, int* latency_ms) {
    Lock lock(mutex_);
    *bitmode = bridge_.bitmode();
    *bitmask = bridge_.bitmask();
    *latency_ms = bridge_.latency_ms();
}

}  // namespace vd
