#pragma once

#include <cstddef>
#include <new>
#include <utility>

// Memory for frame buffers. Elements are left uninitialised, because every
// element is written before anyone can read it, and large buffers are backed
// by transparent huge pages, so a long frame costs a few page faults instead
// of thousands.
void* allocate_frame_memory(std::size_t bytes);
void release_frame_memory(void* memory, std::size_t bytes) noexcept;

template <typename T>
struct FrameAllocator {
    using value_type = T;

    FrameAllocator() = default;
    template <typename U>
    FrameAllocator(const FrameAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(allocate_frame_memory(count * sizeof(T))); }
    void deallocate(T* memory, std::size_t count) noexcept { release_frame_memory(memory, count * sizeof(T)); }

    // Default-initialisation: no zero-filling of memory about to be overwritten.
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
