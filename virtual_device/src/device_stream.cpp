#include "device_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vd {

void BytePiece::take(uint8_t* out, size_t count) {
    std::memcpy(out, bytes_.data() + offset_, count);
    offset_ += count;
}

uint64_t DeviceStream::Entry::sent_by(Clock::time_point now) const {
    if (now <= start) return 0;
    const double seconds = std::chrono::duration<double>(now - start).count();
    // The epsilon absorbs rounding so that ready_at() is never a hair early.
    const double bytes = std::floor(seconds * rate + 1e-6);
    return bytes >= static_cast<double>(length) ? length : static_cast<uint64_t>(bytes);
}

void DeviceStream::append(std::unique_ptr<StreamPiece> piece, Clock::time_point earliest) {
    const uint64_t length = piece->remaining();
    if (length == 0) return;
    const Clock::time_point start = std::max(earliest, link_free_);
    link_free_ = start + seconds_to_duration(static_cast<double>(length) / rate_);
    entries_.push_back(Entry{std::move(piece), start, length, rate_});
}

uint64_t DeviceStream::pending() const {
    uint64_t total = 0;
    for (const auto& entry : entries_) total += entry.piece->remaining();
    return total;
}

uint64_t DeviceStream::ready(Clock::time_point now, uint64_t limit) const {
    uint64_t total = 0;
    for (const auto& entry : entries_) {
        if (total >= limit) break;
        const uint64_t remaining = entry.piece->remaining();
        const uint64_t sent = entry.sent_by(now);
        const uint64_t consumed = entry.consumed();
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
        const uint64_t remaining = entry.piece->remaining();
        const uint64_t here = std::min(count, remaining);
        const uint64_t last_byte = entry.consumed() + here;
        when = entry.start + std::chrono::ceil<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(last_byte) / entry.rate));
        count -= here;
    }
    return when;
}

void DeviceStream::take(uint8_t* out, size_t count) {
    while (count > 0) {
        Entry& entry = entries_.front();
        const size_t here = static_cast<size_t>(std::min<uint64_t>(count, entry.piece->remaining()));
        entry.piece->take(out, here);
        out += here;
        count -= here;
        if (entry.piece->remaining() == 0) entries_.pop_front();
    }
}

}  // namespace vd
