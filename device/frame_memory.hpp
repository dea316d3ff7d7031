#pragma once

#include <cstddef>
#include <new>
#include <utility>

// Memory for frames and the arrays made from them. Large blocks are mapped
// directly (huge-page backed from 2 MiB) and recycled when freed, so a stream
// of equal frames maps and zeroes its memory once instead of on every call;
// small blocks come from the ordinary heap.
void* allocate_frame_memory(std::size_t bytes);
void release_frame_memory(void* memory, std::size_t bytes) noexcept;

// Whether blocks of this size are recycled rather than left to the heap.
bool is_recycled_size(std::size_t bytes);

// A standard allocator over frame memory that leaves elements uninitialised,
// because every element of a frame is written before anyone can read it.
template <typename T>
struct FrameAllocator {
    using value_type = T;

    FrameAllocator() = default;
    template <typename U>
    FrameAllocator(const FrameAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(allocate_frame_memory(count * sizeof(T))); }
    void deallocate(T* memory, std::size_t count) noexcept { release_frame_memory(memory, count * sizeof(T)); }

    template <typename U>
    void construct(U* at) noexcept
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const FrameAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const FrameAllocator<U>&) const noexcept { return false; }
};
