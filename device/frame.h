#pragma once

#include <cstddef>
#include <cstdint>

#include "frame_memory.h"

namespace usbdev {

// One acquisition as it arrived: a little-endian word per pixel, row after
// row. Samples and clip flags are made from the words on request.
class Frame {
public:
    Frame(std::uint32_t row_count, std::uint32_t pixel_count);

    std::uint32_t row_count() const { return row_count_; }
    std::uint32_t pixel_count() const { return pixel_count_; }
    std::size_t pixels() const { return std::size_t{row_count_} * pixel_count_; }

    // Where the device's words go: words_size() bytes.
    std::uint8_t* words() { return words_.data(); }
    std::size_t words_size() const { return words_.size(); }

    // Fill pixels() samples (0..65535) or clip flags (0 or 1).
    void samples(std::int32_t* out) const;
    void clipped(std::uint8_t* out) const;

private:
    std::uint32_t row_count_;
    std::uint32_t pixel_count_;
    FrameBuffer words_;
};

}  // namespace usbdev
