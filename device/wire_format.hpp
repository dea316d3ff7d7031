#pragma once

// The device's packets as packed byte arrays with little-endian integers,
// written and read byte by byte so nothing depends on the host's struct
// layout or byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wire {

inline void store_le16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_le32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t load_le16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// Tags are four ASCII characters without a terminator.
inline bool has_tag(const std::uint8_t* at, const char (&tag)[5])
{
    return std::memcmp(at, tag, 4) == 0;
}

}  // namespace wire

// Host to device: "#CMD", code, value size (4), sequence, value.
struct CommandPacket {
    static constexpr std::size_t size = 12;
    std::array<std::uint8_t, size> bytes{};

    CommandPacket(std::uint8_t code, std::uint16_t sequence, std::int32_t value)
    {
        std::memcpy(bytes.data(), "#CMD", 4);
        bytes[4] = code;
        bytes[5] = 4;
        wire::store_le16(&bytes[6], sequence);
        wire::store_le32(&bytes[8], static_cast<std::uint32_t>(value));
    }
};

// Device to host, one per command: "#ANS" and six bytes the host ignores.
struct AnswerPacket {
    static constexpr std::size_t size = 10;
    std::array<std::uint8_t, size> bytes{};

    bool has_magic() const { return wire::has_tag(bytes.data(), "#ANS"); }
};

// Device to host, before each piece of bulk data: "#DAT" and the payload length.
struct DataChunkHeader {
    static constexpr std::size_t size = 6;
    std::array<std::uint8_t, size> bytes{};

    bool has_magic() const { return wire::has_tag(bytes.data(), "#DAT"); }
    std::uint16_t length() const { return wire::load_le16(&bytes[4]); }
};
