#include "pixel_conversion.hpp"

#include <algorithm>

void convert_pixel_words(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count)
{
    // Copying a block out first lets the compiler vectorise the inner loop: a
    // local block cannot alias the outputs, whereas the words themselves may.
    constexpr std::size_t block = 2048;
    std::uint16_t local[block];
    for (std::size_t start = 0; start < count; start += block) {
        const std::size_t size = std::min(block, count - start);
        const std::uint8_t* bytes = words + 2 * start;
        for (std::size_t i = 0; i < size; ++i)
            local[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        std::int32_t* __restrict out_samples = samples + start;
        std::uint8_t* __restrict out_clipped = clipped + start;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint16_t sample = local[i] ^ 0x8000;
            out_samples[i] = sample;
            out_clipped[i] = sample == 0xFFFF;
        }
    }
}
