// The bytes the device has yet to send the host, each with the moment it is
// ready on the link: pieces are serialised one after another at the link rate.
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

class DeviceStream {
public:
    static constexpr double kDefaultLinkRate = 40e6;  // FT232H synchronous FIFO, bytes/s

    void set_link_rate(double bytes_per_second) { rate_ = bytes_per_second; }
    // Queues a piece that may not start before `earliest`; empty pieces are dropped.
    void append(std::unique_ptr<StreamPiece> piece, Clock::time_point earliest);
    uint64_t pending() const;
    // How many of the first `limit` pending bytes are ready at `now`.
    uint64_t ready(Clock::time_point now, uint64_t limit) const;
    // When the first `count` pending bytes will all be ready (count <= pending()).
    Clock::time_point ready_at(uint64_t count) const;
    // Consumes `count` bytes (count <= pending()) into out.
    void take(uint8_t* out, size_t count);

private:
    struct Entry {
        std::unique_ptr<StreamPiece> piece;
        Clock::time_point start;
        uint64_t length;
        double rate;
        uint64_t consumed() const { return length - piece->remaining(); }
        // Bytes of this piece on the link by `now`, counted from its start.
        uint64_t sent_by(Clock::time_point now) const;
    };

    std::deque<Entry> entries_;
    double rate_ = kDefaultLinkRate;
    Clock::time_point link_free_{};
};

}  // namespace vd
