#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Turns a frame's little-endian pixel words into samples (word XOR 0x8000) and
// clip flags (sample 65535) chunk by chunk, as they arrive: each chunk is read
// into a small buffer that stays in the cache and converted from there, so the
// raw words never pass through main memory.
class PixelWordStream {
public:
    // The longest "#DAT" payload, plus the odd byte a chunk may leave behind.
    static constexpr std::size_t buffer_size = 65535 + 1;

    // Takes its buffer at once, so a frame that cannot have one fails before
    // anything is sent.
    PixelWordStream(std::int32_t* samples, std::uint8_t* clipped, std::size_t count);

    // Where the next chunk's bytes go: room for buffer_size - 1 of them.
    std::uint8_t* space();
    // Converts every word the chunk of `length` bytes just read completes.
    void received(std::size_t length);

private:
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t carried = 0;  // a word's first byte, left by the chunk before
    std::int32_t* samples;
    std::uint8_t* clipped;
    std::size_t converted = 0;
    bool streaming;
};
