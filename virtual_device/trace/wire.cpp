/*
 * Implements Encoder's length-prefixed byte strings and Decoder's bounds-checked little-endian
 * reads.
 */
#include "wire.h"

namespace vd::trace {

void Encoder::bytes(const void* data, std::size_t size) {
    u32(static_cast<std::uint32_t>(size));
    const auto* first = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), first, first + size);
}

std::uint64_t Decoder::take(int size) {
    // Every fixed-width read passes through this check, so no field can read past the bounded
    // body.
    if (left_ < static_cast<std::size_t>(size)) fail("a field runs past the record's end");
    std::uint64_t value = 0;
    // Low byte first: bytes 01 02 read as 0x0201.
    for (int i = 0; i < size; ++i) value |= std::uint64_t{data_[i]} << (8 * i);
    data_ += size;
    left_ -= static_cast<std::size_t>(size);
    return value;
}

ByteView Decoder::bytes() {
    const std::size_t size = u32();
    if (left_ < size) fail("a byte string runs past the record's end");
    // The view points into the record's buffer and stays valid only while that buffer lives.
    const ByteView view{data_, size};
    data_ += size;
    left_ -= size;
    return view;
}

std::string Decoder::text() {
    const ByteView view = bytes();
    return {reinterpret_cast<const char*>(view.data), view.size};
}

void Decoder::fail(const std::string& problem) const { throw TraceError("corrupt trace: " + where_ + ": " + problem); }

}  // namespace vd::trace
