#pragma once

#include <cstddef>
#include <cstdint>

// Turns little-endian pixel words into samples (word XOR 0x8000) and clip
// flags (sample 65535) in one pass. The words may lie in the upper half of the
// samples' own memory: each block of words is read before any sample that
// could overlap it is written.
void convert_pixel_words(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count);
