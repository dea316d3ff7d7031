// The bytes the sensor has yet to hand the bridge, each with the moment it
// reaches the bridge: pieces are serialised one after another on the link,
// at the link rate or slower when the sensor itself paces a piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "clock.h"

namespace vd {

// A piece of the device-to-host stream; its length is known when it is queued.
class StreamPiece {
public:
    virtual ~StreamPiece() = default;
    virtual uint64_t remaining() const = 0;
    // Copies the next count bytes (count <= remaining()) and consumes them.
    virtual void take(uint8_t* out, size_t count) = 0;
};

class BytePiece : public StreamPiece {
public:
    explicit BytePiece(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t remaining() const override { return bytes_.size() - offset_; }
    void take(uint8_t* out, size_t count) override;

private:
    std::vector<uint8_t> bytes_;
    size_t offset_ = 0;
};

// Bytes with the delay after which they reach the bridge, counted from a
// moment the user of this names.
struct TimedBytes {
    Clock::duration delay;
    std::vector<uint8_t> bytes;
};

class DeviceStream {
public:
    static constexpr double kDefaultLinkRate = 40e6;  // FT232H synchronous FIFO, bytes/s

    void set_link_rate(double bytes_per_second) { rate_ = bytes_per_second; }
    // Queues a piece that may not start before `earliest` and lasts at least
    // `min_duration` on the link; `flush` marks its end for send-immediate.
    // Empty pieces are dropped, with their mark.
    void append(std::unique_ptr<StreamPiece> piece, Clock::time_point earliest,
                Clock::duration min_duration = Clock::duration::zero(), bool flush = false);
    uint64_t pending() const;
    // How many of the first `limit` pending bytes have reached the bridge by `when`.
    uint64_t ready(Clock::time_point when, uint64_t limit) const;
    // When the first `count` pending bytes will all have reached the bridge (count <= pending()).
    Clock::time_point ready_at(uint64_t count) const;
    // Pending bytes before the first flush mark, if there is one.
    bool next_flush(uint64_t* distance) const;
    // Consumes `count` bytes (count <= pending()) into out; out may be null to drop them.
    void take(uint8_t* out, size_t count);
    // Flow control: the bridge holds at most `capacity` bytes, so the link stood
    // still from the moment it was full (not before `since`) until `now`.
    // Returns how long it stood still.
    Clock::duration hold_off(Clock::time_point since, Clock::time_point now, uint64_t capacity);

private:
    struct Entry {
        std::unique_ptr<StreamPiece> piece;
        Clock::time_point earliest;
        Clock::time_point start;
        uint64_t base;  // bytes already on the link at `start`
        uint64_t length;
        double rate;
        bool flush;
        uint64_t consumed() const { return length - piece->remaining(); }
        // Bytes of this piece on the link by `when`.
        uint64_t sent_by(Clock::time_point when) const;
        Clock::time_point end() const;
    };

    std::deque<Entry> entries_;
    double rate_ = kDefaultLinkRate;
    Clock::time_point link_free_{};
};

}  // namespace vd
