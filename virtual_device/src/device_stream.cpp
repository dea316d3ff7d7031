/*
 * Models the device-to-host byte stream as a queue of pieces, each with a start time, a rate and a
 * count of bytes already sent at that start, so readiness is computed from the clock rather than
 * stored. append schedules each piece after the previous one through link_free_. ready, ready_at
 * and next_flush only read the queue. take consumes from the front, and hold_off reschedules the
 * unsent remainder after the bridge has been full.
 */
#include "device_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vd {

namespace {

Clock::duration transfer_time(uint64_t bytes, double rate) {
    // Rounds up to the clock's tick so a piece never looks finished before its last byte would be
    // on the link.
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(static_cast<double>(bytes) / rate));
}

}  // namespace

void BytePiece::take(uint8_t* out, size_t count) {
    if (out != nullptr) std::memcpy(out, bytes_.data() + offset_, count);
    offset_ += count;
}

uint64_t DeviceStream::Entry::sent_by(Clock::time_point when) const {
    // Before start, only the base bytes are out, capped at length.
    if (when <= start) return std::min(base, length);
    const double seconds = std::chrono::duration<double>(when - start).count();
    // The epsilon absorbs rounding so that ready_at() is never a hair early.
    const double bytes = static_cast<double>(base) + std::floor(seconds * rate + 1e-6);
    return bytes >= static_cast<double>(length) ? length : static_cast<uint64_t>(bytes);
}

Clock::time_point DeviceStream::Entry::end() const { return start + transfer_time(length - base, rate); }

void DeviceStream::append(std::unique_ptr<StreamPiece> piece, Clock::time_point earliest, Clock::duration min_duration,
                          bool flush) {
    const uint64_t length = piece->remaining();
    if (length == 0) return;
    double rate = rate_;
    const double paced_seconds = std::chrono::duration<double>(min_duration).count();
    // With the default 40e6 bytes/s, a 4000-byte piece with a 1 ms min_duration gets min(40e6,
    // 4000/0.001) = 4e6 bytes/s, so it lasts 1 ms instead of 0.1 ms.
    if (paced_seconds > 0) rate = std::min(rate, static_cast<double>(length) / paced_seconds);
    const Clock::time_point start = std::max(earliest, link_free_);
    entries_.push_back(Entry{std::move(piece), earliest, start, 0, length, rate, flush});
    link_free_ = entries_.back().end();
}

uint64_t DeviceStream::pending() const {
    uint64_t total = 0;
    for (const auto& entry : entries_) total += entry.piece->remaining();
    return total;
}

uint64_t DeviceStream::ready(Clock::time_point when, uint64_t limit) const {
    uint64_t total = 0;
    for (const auto& entry : entries_) {
        if (total >= limit) break;
        const uint64_t remaining = entry.piece->remaining();
        const uint64_t sent = entry.sent_by(when);
        const uint64_t consumed = entry.consumed();
        // Bytes already taken count as sent, so only the part that has been sent but not yet taken
        // is ready.
        const uint64_t ready = sent > consumed ? sent - consumed : 0;
        total += ready;
        // Later pieces start only after this one has gone out completely.
        if (ready < remaining) break;
    }
    return std::min(total, limit);
}

Clock::time_point DeviceStream::ready_at(uint64_t count) const {
    Clock::time_point when{};
    for (const auto& entry : entries_) {
        if (count == 0) break;
        const uint64_t here = std::min(count, entry.piece->remaining());
        const uint64_t last_byte = entry.consumed() + here;
        // Example: with base 0, rate 40e6, nothing consumed and count 400, this gives start plus
        // 10 microseconds; later entries overwrite when, so the last entry reached sets the
        // result.
        when = last_byte <= entry.base ? entry.start : entry.start + transfer_time(last_byte - entry.base, entry.rate);
        count -= here;
    }
    return when;
}

bool DeviceStream::next_flush(uint64_t* distance) const {
    uint64_t total = 0;
    for (const auto& entry : entries_) {
        total += entry.piece->remaining();
        if (entry.flush) {
            *distance = total;
            return true;
        }
    }
    return false;
}

void DeviceStream::take(uint8_t* out, size_t count) {
    while (count > 0) {
        Entry& entry = entries_.front();
        const size_t here = static_cast<size_t>(std::min<uint64_t>(count, entry.piece->remaining()));
        entry.piece->take(out, here);
        if (out != nullptr) out += here;
        count -= here;
        if (entry.piece->remaining() == 0) entries_.pop_front();
    }
}

Clock::duration DeviceStream::hold_off(Clock::time_point since, Clock::time_point now, uint64_t capacity) {
    // Asking for capacity+1 tells whether more than capacity bytes are ready; if not, the bridge
    // never filled and nothing stood still.
    if (ready(now, capacity + 1) <= capacity) return Clock::duration::zero();
    const Clock::time_point full = std::max(since, ready_at(capacity));
    if (full >= now) return Clock::duration::zero();
    // Everything not on the link when the bridge filled up moves on by the
    // time the link stood still; a piece's own earliest moment still holds.
    Clock::time_point link_free = full;
    for (auto& entry : entries_) {
        const uint64_t sent = entry.sent_by(full);
        if (sent == entry.length) continue;
        entry.base = sent;
        // A partly sent piece resumes at now from its new base; an unstarted one also waits for
        // its earliest moment and for the pieces queued before it.
        entry.start = sent > 0 ? now : std::max(entry.earliest, std::max(now, link_free));
        link_free = entry.end();
    }
    if (!entries_.empty()) link_free_ = std::max(link_free_, link_free);
    return now - full;
}

}  // namespace vd
