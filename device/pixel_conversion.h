#pragma once

#include <cstddef>
#include <cstdint>

namespace usbdev {

// A frame's pixels arrive as little-endian 16-bit words. The sample is the
// word XOR 0x8000 (0..65535); a pixel is clipped when its sample is 65535.
// Each function converts `count` words in one pass.
void convert_samples(const std::uint8_t* words, std::int32_t* samples, std::size_t count);
void convert_clipped(const std::uint8_t* words, std::uint8_t* clipped, std::size_t count);
// Turns `count` words into native uint16 samples where they are.
void convert_samples_in_place(std::uint8_t* words, std::size_t count);

}  // namespace usbdev
