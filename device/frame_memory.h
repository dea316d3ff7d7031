#pragma once

#include <cstddef>
#include <cstdint>

namespace usbdev {

// Memory for frames and the arrays made from them. Large blocks are mapped
// directly (huge-page backed from 2 MiB), their pages faulted in at once, and
// recycled when freed (a pool of a few hundred MiB that also gives back what
// waits unused), so a stream of equal frames maps and zeroes its memory once
// instead of on every call; small blocks come from the ordinary heap.

// Throws std::bad_alloc when the memory cannot be had.
void* allocate_frame_memory(std::size_t bytes);
void release_frame_memory(void* memory, std::size_t bytes) noexcept;

// Whether blocks of this size are recycled rather than left to the heap.
bool is_recycled_size(std::size_t bytes);

// The one owner of a block of frame memory, left uninitialised.
class FrameBuffer {
public:
    explicit FrameBuffer(std::size_t bytes)
        : data_(static_cast<std::uint8_t*>(allocate_frame_memory(bytes))), size_(bytes) {}
    ~FrameBuffer() {
        if (data_ != nullptr) release_frame_memory(data_, size_);
    }
    FrameBuffer(FrameBuffer&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
    FrameBuffer& operator=(FrameBuffer&&) = delete;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace usbdev
