#include "pixel_conversion.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Frames above this size do not stay in the cache until their arrays are
// copied out, so their results bypass it rather than evict it.
constexpr std::size_t streaming_from_words = std::size_t{8} << 20;

std::uint16_t sample_of(const std::uint8_t* word)
{
    return static_cast<std::uint16_t>(word[0] | (word[1] << 8)) ^ 0x8000;
}

void convert_cached(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count)
{
    // Copying a block out first lets the compiler vectorise the inner loop: a
    // local block cannot alias the outputs, whereas the words themselves may.
    constexpr std::size_t block = 2048;
    std::uint16_t local[block];
    for (std::size_t start = 0; start < count; start += block) {
        const std::size_t size = std::min(block, count - start);
        for (std::size_t i = 0; i < size; ++i)
            local[i] = sample_of(words + 2 * (start + i));
        std::int32_t* __restrict out_samples = samples + start;
        std::uint8_t* __restrict out_clipped = clipped + start;
        for (std::size_t i = 0; i < size; ++i) {
            out_samples[i] = local[i];
            out_clipped[i] = local[i] == 0xFFFF;
        }
    }
}

#if defined(__SSE2__)
// Sixteen words at a time with non-temporal stores, which also spares the
// memory bus reading in the lines about to be overwritten. Both outputs must
// be 16-byte aligned; little-endian words load as they are on x86.
void convert_streaming(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count)
{
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i full = _mm_set1_epi16(-1);
    const __m128i one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i)), flip);
        const __m128i high = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i + 16)), flip);
        auto* out = reinterpret_cast<__m128i*>(samples + i);
        _mm_stream_si128(out, _mm_unpacklo_epi16(low, zero));
        _mm_stream_si128(out + 1, _mm_unpackhi_epi16(low, zero));
        _mm_stream_si128(out + 2, _mm_unpacklo_epi16(high, zero));
        _mm_stream_si128(out + 3, _mm_unpackhi_epi16(high, zero));
        const __m128i flags = _mm_packs_epi16(_mm_cmpeq_epi16(low, full), _mm_cmpeq_epi16(high, full));
        _mm_stream_si128(reinterpret_cast<__m128i*>(clipped + i), _mm_and_si128(flags, one));
    }
    _mm_sfence();
    convert_cached(words + 2 * i, samples + i, clipped + i, count - i);
}
#endif

}  // namespace

void convert_pixel_words(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count)
{
#if defined(__SSE2__)
    const bool aligned = reinterpret_cast<std::uintptr_t>(samples) % 16 == 0 &&
                         reinterpret_cast<std::uintptr_t>(clipped) % 16 == 0;
    if (count >= streaming_from_words && aligned) {
        convert_streaming(words, samples, clipped, count);
        return;
    }
#endif
    convert_cached(words, samples, clipped, count);
}
