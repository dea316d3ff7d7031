// What the sensor "sees": rows of pixel words, produced lazily one row at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vd {

// The rows of one frame. Row r is written as 2 * pixel_count little-endian bytes.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual void fill_row(uint64_t row, uint8_t* out) const = 0;
};

// Exposure in sensor units from a timer word: mantissa (bits 0-9) x 10^decade (bits 16-17).
double exposure_of(uint32_t timer_word);

class SignalGenerator {
public:
    // Word i of a frame (counted across rows) is (start + i) & 0xFFFF.
    void set_pattern(uint16_t start);
    // A line-sensor image, deterministic under the seed; restarts the frame count.
    void set_image(uint32_t seed);
    // Rows of the next frame under the firmware's current settings.
    std::shared_ptr<const RowSource> next_frame(int pixel_count, uint32_t timer_word);

private:
    std::shared_ptr<const std::vector<uint8_t>> bank_for(int pixel_count, uint32_t timer_word);

    bool pattern_ = false;
    uint16_t pattern_start_ = 0;
    uint32_t seed_ = 1;
    uint64_t frames_ = 0;
    std::shared_ptr<const std::vector<int16_t>> noise_;
    std::shared_ptr<const std::vector<uint8_t>> bank_;
    int bank_pixels_ = 0;
    uint32_t bank_word_ = 0;
};

}  // namespace vd
