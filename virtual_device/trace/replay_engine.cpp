/*
 * Replays a recorded trace against the transfers a running program submits. Control and OUT
 * transfers must match the recorded requests one by one in order, and each then ends with its
 * recorded outcome after its recorded duration divided by the speed. IN transfers queue per
 * (device, endpoint) stream and take recorded deliveries whose times are anchored to when a
 * request ended on replay. So data never arrives before the request that prompted it has been
 * made. progress runs at every submit, cancel and advance, ending whatever is due into done_, and
 * advance hands these back sorted by end time. After the first mismatch, difference_ is set and
 * every pending or later transfer ends with no device.
 */
#include "replay_engine.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>

namespace vd::trace {
namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint16_t kFtdiVendor = 0x0403;

// Control transfers always take the request path, even when their direction is IN, because their
// setup packet must match the recording.
bool is_in(const HostTransfer& transfer) {
    return transfer.type != LIBUSB_TRANSFER_TYPE_CONTROL && (transfer.endpoint & LIBUSB_ENDPOINT_IN) != 0;
}

// Length and timeout are not compared, only device, type, endpoint and the bytes sent.
bool same_request(const Request& recorded, const HostTransfer& program) {
    return recorded.device == program.device && recorded.type == program.type &&
           recorded.endpoint == program.endpoint && recorded.sent == program.sent;
}

}  // namespace

// One end time per recorded request, kNever until that request has been matched on replay.
ReplayEngine::ReplayEngine(const TraceModel& model, double speed)
    : model_(model), speed_(speed), request_end_(model.requests.size(), kNever) {}

std::uint64_t ReplayEngine::scaled(std::uint64_t nanoseconds) const {
    // A speed of 0 or below turns every interval into 0. A speed of 2 turns a recorded 10 ms into
    // 5 ms.
    return speed_ <= 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(nanoseconds) / speed_);
}

std::uint64_t ReplayEngine::deadline(const HostTransfer& transfer) {
    // A timeout of 0 means no deadline. Submitted at 1e9 ns with 500 ms, the deadline is 1.5e9 ns.
    return transfer.timeout_ms == 0 ? kNever : transfer.submitted + transfer.timeout_ms * kNsPerMs;
}

void ReplayEngine::part(std::size_t index, const Request* recorded, const HostTransfer* program) {
    Difference difference;
    difference.index = index;
    difference.recorded = recorded;
    if (program != nullptr) difference.program = *program;
    // Callers only call this while difference_ is empty, so the first difference is the one kept.
    difference_ = std::move(difference);
}

int ReplayEngine::submit(HostTransfer& transfer, std::uint64_t now) {
    transfer.submitted = now;
    // After parting, every submission is refused without being queued. Its submission time is
    // still stamped.
    if (difference_) return LIBUSB_ERROR_NO_DEVICE;
    // Ends already due are settled first, so an unplug that has already happened is seen below.
    progress(now);
    if (is_in(transfer)) {
        if (gone_.count(transfer.device) != 0) return LIBUSB_ERROR_NO_DEVICE;
        const StreamKey key{transfer.device, transfer.endpoint};
        Stream& stream = streams_[key];
        // A stream is opened lazily, on the first IN transfer for its key.
        if (stream.deliveries == nullptr) open_stream(stream, key);
        stream.waiting.push_back(&transfer);
        return 0;
    }
    const std::size_t index = next_request_;
    const Request* recorded = index < model_.requests.size() ? &model_.requests[index] : nullptr;
    // On a mismatch or beyond the recording, next_request_ stays put, so the difference names this
    // request.
    if (recorded == nullptr || !same_request(*recorded, transfer)) {
        part(index, recorded, &transfer);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    ++next_request_;
    ++figures_.matched;
    // A recorded refusal ends at once with the recorded error and never goes in flight. Its end is
    // set to now so that moments anchored to it can come.
    if (recorded->how == Ending::kRefused) {
        request_end_[index] = now;
        return recorded->result;
    }
    transfer.recorded = recorded;
    // A recorded request that never ended stays due at kNever, so data anchored to it never comes
    // either.
    transfer.due = recorded->ended == kNever ? kNever : now + scaled(recorded->ended - recorded->submitted);
    request_end_[index] = transfer.due;
    requests_in_flight_.push_back(&transfer);
    return 0;
}

int ReplayEngine::cancel(HostTransfer& transfer, std::uint64_t now) {
    progress(now);
    if (gone_.count(transfer.device) != 0) return LIBUSB_ERROR_NO_DEVICE;
    // A cancel only stamps cancelled_at. The transfer actually ends at a later progress, unless
    // its data was due first.
    if (transfer.done || transfer.cancelled_at != kNever) return LIBUSB_ERROR_NOT_FOUND;
    transfer.cancelled_at = now;
    return 0;
}

std::vector<HostTransfer*> ReplayEngine::advance(std::uint64_t now) {
    progress(now);
    std::vector<HostTransfer*> ended;
    // The swap empties done_, so each transfer is returned once. The stable sort keeps the
    // insertion order for equal end times.
    ended.swap(done_);
    std::stable_sort(ended.begin(), ended.end(),
                     [](const HostTransfer* a, const HostTransfer* b) { return a->done_at < b->done_at; });
    return ended;
}

void ReplayEngine::end(HostTransfer& transfer, std::uint64_t at, std::int32_t status) {
    transfer.done = true;
    transfer.done_at = at;
    transfer.status = status;
    done_.push_back(&transfer);
}

void ReplayEngine::progress(std::uint64_t now) {
    auto& requests = requests_in_flight_;
    for (auto it = requests.begin(); it != requests.end();) {
        HostTransfer& transfer = **it;
        // The cancel wins only strictly before the due time: at a tie, the recorded outcome is
        // given.
        if (transfer.cancelled_at != kNever && transfer.cancelled_at < transfer.due) {
            end(transfer, transfer.cancelled_at, LIBUSB_TRANSFER_CANCELLED);
        } else if (difference_) {
            end(transfer, now, LIBUSB_TRANSFER_NO_DEVICE);
        } else if (transfer.due <= now) {
            transfer.received = transfer.recorded->received;
            transfer.actual_length = transfer.recorded->actual_length;
            end(transfer, transfer.due, transfer.recorded->status);
        } else {
            ++it;
            continue;
        }
        it = requests.erase(it);
    }
    for (auto& [key, stream] : streams_) {
        if (difference_) {
            for (HostTransfer* transfer : stream.waiting) end(*transfer, now, LIBUSB_TRANSFER_NO_DEVICE);
            stream.waiting.clear();
            continue;
        }
        // What the device sent before it went away comes first.
        const std::uint64_t gone = gone_.count(key.first) != 0 ? kNever : gone_at(key.first);
        // Serving only up to the unplug hands over what the device sent before it went away. Then
        // transfers still waiting end no earlier than their own submission.
        serve_stream(stream, std::min(now, gone));
        if (gone > now) continue;
        gone_.insert(key.first);
        for (HostTransfer* transfer : stream.waiting)
            end(*transfer, std::max(gone, transfer->submitted), LIBUSB_TRANSFER_NO_DEVICE);
        stream.waiting.clear();
    }
    // Marks devices whose unplug has come even when no stream of theirs is open.
    for (const auto& [device, moment] : model_.gone)
        if (gone_.count(device) == 0 && gone_at(device) <= now) gone_.insert(device);
}

void ReplayEngine::open_stream(Stream& stream, const StreamKey& key) const {
    static const std::vector<Delivery> nothing;
    const auto found = model_.streams.find(key);
    // A stream with no recorded deliveries points at a shared empty vector, so later size checks
    // hold.
    stream.deliveries = found == model_.streams.end() ? &nothing : &found->second;
    // An FTDI bridge starts every packet with two status bytes: a transfer of
    // those alone is the bridge saying it has nothing. Other devices say it
    // with an empty transfer.
    const DeviceFacts* device = model_.device(key.first);
    const std::int32_t idle_size = device != nullptr && device->descriptor.idVendor == kFtdiVendor ? 2 : 0;
    std::vector<std::uint64_t> gaps;
    const Delivery* previous = nullptr;
    for (const Delivery& delivery : *stream.deliveries) {
        const bool idle = delivery.status == LIBUSB_TRANSFER_COMPLETED && delivery.actual_length <= idle_size &&
                          delivery.data.size() == static_cast<std::size_t>(delivery.actual_length);
        if (!idle) {
            previous = nullptr;
            continue;
        }
        if (stream.idle.empty()) stream.idle = delivery.data;
        // A gap is measured only between consecutive idle deliveries: a delivery with data in
        // between resets the pair.
        if (previous != nullptr) gaps.push_back(delivery.ended.at - previous->ended.at);
        previous = &delivery;
    }
    if (gaps.empty()) return;
    // The median gap is taken as the period, at least 1 ns. Idle ends at 10, 20 and 35 ms give
    // gaps 10 and 15, and index 1 of the two picks 15 ms.
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    stream.idle_period = std::max<std::uint64_t>(gaps[gaps.size() / 2], 1);
}

std::uint64_t ReplayEngine::idle_time(const Stream& stream, const HostTransfer& transfer, std::uint64_t due_at) const {
    // Only where the recording cannot answer the transfer at all: its next
    // data waits for a request the program has not made, or would come after
    // the transfer's own timeout, or there is none left.
    if (stream.idle_period == kNever || (due_at != kNever && due_at <= deadline(transfer))) return kNever;
    // Waits are the device's own, not recorded ones: as fast as possible keeps them.
    const std::uint64_t period = speed_ > 0 ? scaled(stream.idle_period) : stream.idle_period;
    // The period is counted from whichever is later, the submission or the last answer.
    return std::max(transfer.submitted, stream.last_served) + period;
}

void ReplayEngine::serve_idle(Stream& stream, HostTransfer& transfer, std::uint64_t at) {
    const std::size_t count = std::min(stream.idle.size(), static_cast<std::size_t>(std::max(transfer.length, 0)));
    transfer.received.assign(stream.idle.begin(), stream.idle.begin() + static_cast<long>(count));
    transfer.actual_length = static_cast<std::int32_t>(count);
    // The answer counts as idle while recorded deliveries remain, and as beyond the recording once
    // they are all served.
    ++(stream.next < stream.deliveries->size() ? figures_.idle_answers : figures_.beyond_recording);
    stream.last_served = at;
    end(transfer, at, LIBUSB_TRANSFER_COMPLETED);
}

std::uint64_t ReplayEngine::when(const Moment& moment) const {
    // A negative anchor means the recording's start, which is replay time 0. With anchor 3 ended
    // at 2e9 ns, 4 ms after it and speed 2, this gives 2.002e9 ns.
    const std::uint64_t anchor = moment.anchor < 0 ? 0 : request_end_[static_cast<std::size_t>(moment.anchor)];
    if (anchor == kNever) return kNever;  // the device does nothing in answer to a request not yet made
    return anchor + scaled(moment.after_anchor);
}

std::uint64_t ReplayEngine::gone_at(std::uint32_t device) const {
    const auto found = model_.gone.find(device);
    return found == model_.gone.end() ? kNever : when(found->second);
}

std::uint64_t ReplayEngine::due(const Stream& stream, const HostTransfer& transfer) const {
    const Delivery& delivery = (*stream.deliveries)[stream.next];
    const std::uint64_t recorded = when(delivery.ended);
    if (recorded == kNever) return kNever;
    // Never before the transfer was submitted or before the previous serve, so the stream's order
    // holds.
    std::uint64_t at = std::max({recorded, transfer.submitted, stream.last_served});
    // A transfer never runs out of time before its own timeout.
    if (delivery.status == LIBUSB_TRANSFER_TIMED_OUT && speed_ > 0) at = std::max(at, deadline(transfer));
    return at;
}

void ReplayEngine::serve(Stream& stream, HostTransfer& transfer, std::uint64_t at, std::int32_t status) {
    const Delivery& delivery = (*stream.deliveries)[stream.next];
    // A delivery 100 bytes long served to 64-byte transfers gives 64 bytes, a split with offset
    // 64, and then 36 bytes with the recorded status.
    const std::size_t remaining = static_cast<std::size_t>(delivery.actual_length) - stream.offset;
    const std::size_t count = std::min(remaining, static_cast<std::size_t>(std::max(transfer.length, 0)));
    // Bytes the recording did not keep come as zeros: the lengths stay right.
    transfer.received.assign(count, 0);
    if (stream.offset < delivery.data.size()) {
        // Only the kept part is copied: with 50 bytes kept of 100, the first transfer gets 50 real
        // bytes and 14 zeros.
        const std::size_t kept = std::min(count, delivery.data.size() - stream.offset);
        std::copy_n(delivery.data.begin() + static_cast<long>(stream.offset), kept, transfer.received.begin());
    }
    if (count < remaining) {
        stream.offset += count;
        ++figures_.splits;
        status = LIBUSB_TRANSFER_COMPLETED;  // the program's transfer is full; the rest goes to the next
    } else {
        ++stream.next;
        stream.offset = 0;
        ++figures_.deliveries;
    }
    transfer.actual_length = static_cast<std::int32_t>(count);
    stream.last_served = at;
    end(transfer, at, status);
}

void ReplayEngine::serve_stream(Stream& stream, std::uint64_t now) {
    while (!stream.waiting.empty()) {
        // Only the head of the queue is served, so data reaches transfers in the order they were
        // submitted.
        HostTransfer& transfer = *stream.waiting.front();
        const bool left = stream.next < stream.deliveries->size();
        const Delivery* delivery = left ? &(*stream.deliveries)[stream.next] : nullptr;
        const std::uint64_t due_at = left ? due(stream, transfer) : kNever;
        const std::uint64_t runs_out = deadline(transfer);
        const std::uint64_t idle_at = idle_time(stream, transfer, due_at);
        // A cancel is honoured only when it came before the data, the idle answer and the
        // deadline, whichever is earliest.
        if (transfer.cancelled_at != kNever && transfer.cancelled_at < std::min({due_at, idle_at, runs_out})) {
            // Bytes the recorded program's own cancel caught go to this cancel.
            if (delivery != nullptr && delivery->status == LIBUSB_TRANSFER_CANCELLED)
                serve(stream, transfer, transfer.cancelled_at, LIBUSB_TRANSFER_CANCELLED);
            else
                end(transfer, transfer.cancelled_at, LIBUSB_TRANSFER_CANCELLED);
        } else if (idle_at < due_at && idle_at <= now && idle_at <= runs_out) {
            // The recording has nothing for this transfer: the device idles, as it did.
            serve_idle(stream, transfer, idle_at);
        } else if (due_at <= now && due_at <= runs_out) {
            // A delivery the recorded program cancelled, served here without a cancel, counts as
            // completed.
            const std::int32_t status =
                delivery->status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_TRANSFER_COMPLETED : delivery->status;
            serve(stream, transfer, due_at, status);
        } else if (runs_out <= now) {
            // The next recorded delivery is itself a timeout, so it is served, with any bytes it
            // caught, at this transfer's deadline.
            if (delivery != nullptr && delivery->status == LIBUSB_TRANSFER_TIMED_OUT && due_at != kNever) {
                serve(stream, transfer, runs_out, LIBUSB_TRANSFER_TIMED_OUT);  // the recorded timeout itself
            } else {
                // A timeout the recording never showed: beyond the recording if no deliveries
                // remain, otherwise an unrecorded timeout.
                ++(delivery == nullptr ? figures_.beyond_recording : figures_.unrecorded_timeouts);
                end(transfer, runs_out, LIBUSB_TRANSFER_TIMED_OUT);
            }
        } else {
            // Nothing is due yet for the head, so the transfers behind it wait too.
            break;
        }
        stream.waiting.pop_front();
    }
    // Transfers queued behind the first get no data, but their cancels and
    // timeouts still end them.
    auto& waiting = stream.waiting;
    // The head is skipped, having been left waiting on purpose. cancelled_at is kNever unless
    // cancelled, so it never passes now by itself.
    for (auto it = waiting.begin() + (waiting.empty() ? 0 : 1); it != waiting.end();) {
        HostTransfer& transfer = **it;
        if (transfer.cancelled_at <= now) {
            end(transfer, transfer.cancelled_at, LIBUSB_TRANSFER_CANCELLED);
        } else if (deadline(transfer) <= now) {
            ++figures_.unrecorded_timeouts;
            end(transfer, deadline(transfer), LIBUSB_TRANSFER_TIMED_OUT);
        } else {
            ++it;
            continue;
        }
        it = waiting.erase(it);
    }
}

std::uint64_t ReplayEngine::next_event(std::uint64_t now) const {
    std::uint64_t next = kNever;
    const bool parted = difference_.has_value();
    for (const HostTransfer* transfer : requests_in_flight_)
        next = std::min({next, transfer->due, transfer->cancelled_at, parted ? now : kNever});
    for (const auto& [key, stream] : streams_) {
        for (std::size_t i = 0; i < stream.waiting.size(); ++i) {
            const HostTransfer& transfer = *stream.waiting[i];
            next = std::min({next, transfer.cancelled_at, deadline(transfer), parted ? now : kNever});
            // Only the head can get data or an idle answer, so only it contributes due, idle and
            // unplug times.
            if (i > 0) continue;
            const std::uint64_t due_at = stream.next < stream.deliveries->size() ? due(stream, transfer) : kNever;
            const std::uint64_t gone = gone_.count(key.first) != 0 ? kNever : gone_at(key.first);
            next = std::min({next, due_at, idle_time(stream, transfer, due_at), gone});
        }
    }
    return next;
}

void ReplayEngine::finish() {
    // A recorded request the program never made becomes the difference, with no program transfer.
    if (!difference_ && next_request_ < model_.requests.size())
        part(next_request_, &model_.requests[next_request_], nullptr);
    for (const auto& [key, deliveries] : model_.streams) {
        const auto found = streams_.find(key);
        // An unopened stream counts all of its deliveries as unread. A delivery served only in
        // part counts in full.
        const std::size_t from = found == streams_.end() ? 0 : found->second.next;
        for (std::size_t i = from; i < deliveries.size(); ++i) {
            ++figures_.unread_deliveries;
            figures_.unread_bytes += static_cast<std::uint64_t>(deliveries[i].actual_length);
        }
    }
}

}  // namespace vd::trace
