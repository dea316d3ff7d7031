#pragma once

// The device's commands and packets as packed byte arrays with little-endian
// integers, written and read byte by byte so nothing depends on the host's
// struct layout or byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace usbdev::wire {

enum class Command : std::uint8_t {
    kStart = 1,
    kSetTimer = 2,
    kReadRows = 5,
    kSetPixelCount = 12,
};

inline void store_le16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t load_le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

// Tags are four ASCII characters without a terminator.
inline bool has_tag(const std::uint8_t* at, const char (&tag)[5]) { return std::memcmp(at, tag, 4) == 0; }

// Host to device: "#CMD", code, value size (4), sequence, value.
struct CommandPacket {
    static constexpr std::size_t kSize = 12;
    std::array<std::uint8_t, kSize> bytes{};

    CommandPacket(Command code, std::uint16_t sequence, std::int32_t value) {
        std::memcpy(bytes.data(), "#CMD", 4);
        bytes[4] = static_cast<std::uint8_t>(code);
        bytes[5] = 4;
        store_le16(&bytes[6], sequence);
        store_le32(&bytes[8], static_cast<std::uint32_t>(value));
    }
};

// Device to host, one per command: "#ANS" and six bytes the host ignores.
struct AnswerPacket {
    static constexpr std::size_t kSize = 10;
    std::array<std::uint8_t, kSize> bytes{};

    bool has_magic() const { return has_tag(bytes.data(), "#ANS"); }
};

// Device to host, before each piece of bulk data: "#DAT" and the payload
// length. The payload is pixel words, two bytes each, little-endian.
struct DataChunkHeader {
    static constexpr std::size_t kSize = 6;
    std::array<std::uint8_t, kSize> bytes{};

    bool has_magic() const { return has_tag(bytes.data(), "#DAT"); }
    std::uint16_t length() const { return load_le16(&bytes[4]); }
};

constexpr std::size_t kBytesPerPixel = 2;

// The timer word: mantissa (0..1023) in bits 0-9, decade (0..3) in bits
// 16-17, mantissa x 10^decade being ten times the value.
inline std::uint32_t encode_timer(std::uint64_t value) {
    // Ten times the largest value the four decades hold; refusing above it
    // first also keeps value x 10 from wrapping.
    constexpr std::uint64_t kLargestEncodable = 102399;
    if (value > kLargestEncodable) throw std::overflow_error("Exposure is to big");
    std::uint64_t mantissa = value * 10;
    std::uint32_t decade = 0;
    while (mantissa > 1023) {
        ++decade;
        mantissa /= 10;
    }
    return static_cast<std::uint32_t>(mantissa) | (decade << 16);
}

}  // namespace usbdev::wire
