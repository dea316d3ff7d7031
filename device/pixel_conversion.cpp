#include "pixel_conversion.h"

#include <cstring>

#include "wire_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace usbdev {
namespace {

constexpr std::uint16_t kSampleFlip = 0x8000;
constexpr std::uint16_t kClippedWord = 0xFFFF ^ kSampleFlip;

// Outputs of this size and more are written with non-temporal stores, which
// bypass the cache and spare the memory bus reading in the lines about to be
// overwritten. The cache holds the frame's words, just received, when an
// array is made from them; from 1 MiB on the benchmark gains by not evicting
// them for the next conversion.
constexpr std::size_t kNonTemporalFromBytes = std::size_t{1} << 20;

std::uint16_t word_at(const std::uint8_t* words, std::size_t i) {
    return wire::load_le16(words + wire::kBytesPerPixel * i);
}

void samples_scalar(const std::uint8_t* words, std::int32_t* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) samples[i] = word_at(words, i) ^ kSampleFlip;
}

void clipped_scalar(const std::uint8_t* words, std::uint8_t* clipped, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) clipped[i] = word_at(words, i) == kClippedWord;
}

#if defined(__SSE2__)
// x86 loads the little-endian words as they are.
template <bool kNonTemporal>
void store(std::uint8_t* at, __m128i value) {
    if (kNonTemporal)
        _mm_stream_si128(reinterpret_cast<__m128i*>(at), value);
    else
        _mm_store_si128(reinterpret_cast<__m128i*>(at), value);
}

// Words up to the output's first 16-byte boundary go the scalar way, so the
// vector stores are aligned, as non-temporal stores must be.
std::size_t words_to_boundary(const void* output, std::size_t bytes_per_word, std::size_t count) {
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(output) % 16;
    if (misalignment % bytes_per_word != 0) return count;  // never aligned: all scalar
    const std::size_t head = (16 - misalignment) % 16 / bytes_per_word;
    return head < count ? head : count;
}

template <bool kNonTemporal>
void samples_sse2(const std::uint8_t* words, std::int32_t* samples, std::size_t count) {
    const std::size_t head = words_to_boundary(samples, sizeof *samples, count);
    samples_scalar(words, samples, head);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(kSampleFlip));
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = head;
    for (; i + 8 <= count; i += 8) {
        const __m128i word = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i)), flip);
        auto* out = reinterpret_cast<std::uint8_t*>(samples + i);
        store<kNonTemporal>(out, _mm_unpacklo_epi16(word, zero));
        store<kNonTemporal>(out + 16, _mm_unpackhi_epi16(word, zero));
    }
    if (kNonTemporal) _mm_sfence();
    samples_scalar(words + 2 * i, samples + i, count - i);
}

template <bool kNonTemporal>
void clipped_sse2(const std::uint8_t* words, std::uint8_t* clipped, std::size_t count) {
    const std::size_t head = words_to_boundary(clipped, 1, count);
    clipped_scalar(words, clipped, head);
    const __m128i full = _mm_set1_epi16(static_cast<short>(kClippedWord));
    const __m128i one = _mm_set1_epi8(1);
    std::size_t i = head;
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i + 16));
        const __m128i flags = _mm_packs_epi16(_mm_cmpeq_epi16(low, full), _mm_cmpeq_epi16(high, full));
        store<kNonTemporal>(clipped + i, _mm_and_si128(flags, one));
    }
    if (kNonTemporal) _mm_sfence();
    clipped_scalar(words + 2 * i, clipped + i, count - i);
}
#endif

}  // namespace

void convert_samples(const std::uint8_t* words, std::int32_t* samples, std::size_t count) {
#if defined(__SSE2__)
    if (count * sizeof *samples >= kNonTemporalFromBytes)
        samples_sse2<true>(words, samples, count);
    else
        samples_sse2<false>(words, samples, count);
#else
    samples_scalar(words, samples, count);
#endif
}

void convert_clipped(const std::uint8_t* words, std::uint8_t* clipped, std::size_t count) {
#if defined(__SSE2__)
    if (count >= kNonTemporalFromBytes)
        clipped_sse2<true>(words, clipped, count);
    else
        clipped_sse2<false>(words, clipped, count);
#else
    clipped_scalar(words, clipped, count);
#endif
}

void convert_samples_in_place(std::uint8_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t sample = word_at(words, i) ^ kSampleFlip;
        std::memcpy(words + wire::kBytesPerPixel * i, &sample, sizeof sample);
    }
}

}  // namespace usbdev
