#include "pixel_conversion.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Frames above this size do not stay in the cache until their arrays are
// copied out, so their results bypass it rather than evict it.
constexpr std::size_t streaming_from_words = std::size_t{8} << 20;

void convert_cached(const std::uint8_t* __restrict words, std::int32_t* __restrict samples,
                    std::uint8_t* __restrict clipped, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::uint16_t>((words[2 * i] | (words[2 * i + 1] << 8)) ^ 0x8000);
        samples[i] = sample;
        clipped[i] = sample == 0xFFFF;
    }
}

#if defined(__SSE2__)
// Sixteen words at a time with non-temporal stores, which also spares the
// memory bus reading in the lines about to be overwritten. Words before the
// first 16-byte boundary of the flags go the cached way; samples, four times
// as wide and aligned alike, are then on a boundary too. Little-endian words
// load as they are on x86.
void convert_streaming(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count)
{
    const std::size_t head = std::min(count, (16 - reinterpret_cast<std::uintptr_t>(clipped) % 16) % 16);
    convert_cached(words, samples, clipped, head);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i full = _mm_set1_epi16(-1);
    const __m128i one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = head;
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

// Non-temporal stores need both outputs on a 16-byte boundary at the same
// word, which some word reaches when the two buffers began aligned alike, as
// frame memory always does.
bool can_stream(const std::int32_t* samples, const std::uint8_t* clipped)
{
    return reinterpret_cast<std::uintptr_t>(samples) % 16 == 4 * reinterpret_cast<std::uintptr_t>(clipped) % 16;
}
#endif

void convert(const std::uint8_t* words, std::int32_t* samples, std::uint8_t* clipped, std::size_t count,
             bool streaming)
{
#if defined(__SSE2__)
    if (streaming && can_stream(samples, clipped)) {
        convert_streaming(words, samples, clipped, count);
        return;
    }
#else
    (void)streaming;
#endif
    convert_cached(words, samples, clipped, count);
}

}  // namespace

PixelWordStream::PixelWordStream(std::int32_t* samples, std::uint8_t* clipped, std::size_t count)
    : buffer(new std::uint8_t[buffer_size]), samples(samples), clipped(clipped),
      streaming(count >= streaming_from_words)
{
}

std::uint8_t* PixelWordStream::space()
{
    return buffer.get() + carried;
}

void PixelWordStream::received(std::size_t length)
{
    const std::size_t bytes = carried + length;
    const std::size_t words = bytes / 2;
    convert(buffer.get(), samples + converted, clipped + converted, words, streaming);
    converted += words;
    carried = bytes % 2;
    if (carried)
        buffer[0] = buffer[bytes - 1];
}
