// Little-endian fields of trace records, written and read explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vd::trace {

// Damage or truncation found while reading a trace; the message says where.
class TraceError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Appends fields to a byte vector. Never throws but for std::bad_alloc.
class Encoder {
public:
    explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) { put(value, 2); }
    void u32(std::uint32_t value) { put(value, 4); }
    void u64(std::uint64_t value) { put(value, 8); }
    void i32(std::int32_t value) { put(static_cast<std::uint32_t>(value), 4); }
    void i64(std::int64_t value) { put(static_cast<std::uint64_t>(value), 8); }
    // A u32 length, then the bytes.
    void bytes(const void* data, std::size_t size);
    void text(std::string_view value) { bytes(value.data(), value.size()); }

private:
    void put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

// A run of bytes inside a record being read.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::vector<std::uint8_t> copy() const { return {data, data + size}; }
};

// Reads fields from a record body. Throws TraceError (naming the record's
// place) when a field runs past the body's end.
class Decoder {
public:
    Decoder(const std::uint8_t* data, std::size_t size, std::string where)
        : data_(data), left_(size), where_(std::move(where)) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    ByteView bytes();
    std::string text();
    [[noreturn]] void fail(const std::string& problem) const;

private:
    std::uint64_t take(int size);
    const std::uint8_t* data_;
    std::size_t left_;
    std::string where_;
};

}  // namespace vd::trace
