/*
 * Holds one frame's raw device words and turns them into samples or clip flags on request.
 */
#include "frame.h"

#include "pixel_conversion.h"
#include "wire_format.h"

namespace usbdev {

// The count is widened to size_t before multiplying, so rows times pixels times bytes per pixel is
// not computed in 32 bits.
Frame::Frame(std::uint32_t row_count, std::uint32_t pixel_count)
    : row_count_(row_count),
      pixel_count_(pixel_count),
      words_(std::size_t{row_count} * pixel_count * wire::kBytesPerPixel) {}

void Frame::samples(std::int32_t* out) const { convert_samples(words_.data(), out, pixels()); }

void Frame::clipped(std::uint8_t* out) const { convert_clipped(words_.data(), out, pixels()); }

}  // namespace usbdev
