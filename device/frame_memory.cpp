#include "frame_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes)
{
    return (bytes + huge_page - 1) & ~(huge_page - 1);
}

void* map_huge_pages(std::size_t length)
{
    // Map one huge page more than needed and trim both ends, so the kept
    // range starts on a huge-page boundary.
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(mapped);
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head = ((address + huge_page - 1) & ~(huge_page - 1)) - address;
    if (head != 0)
        munmap(base, head);
    munmap(base + head + length, huge_page - head);
    madvise(base + head, length, MADV_HUGEPAGE);
    return base + head;
}

// A few freed mappings kept for the next frame of the same size: a stream of
// equal frames then maps and zeroes its memory once, not on every call. Kept
// memory is marked MADV_FREE, so the kernel may still reclaim it under
// pressure. Slots hold the mapping's address with its length in huge pages in
// the low bits the huge-page alignment leaves free; atomic exchanges keep the
// slots consistent without a lock.
class RecycledMappings {
public:
    void* take(std::size_t length)
    {
        for (auto& slot : slots_) {
            const std::uintptr_t entry = slot.exchange(0, std::memory_order_acquire);
            if (entry == 0)
                continue;
            if (length_of(entry) == length)
                return reinterpret_cast<void*>(entry & ~page_count_mask);
            keep_or_unmap(entry);
        }
        return nullptr;
    }

    void give(void* memory, std::size_t length) noexcept
    {
        const std::size_t pages = length / huge_page;
        if (pages > page_count_mask) {
            munmap(memory, length);
            return;
        }
        madvise(memory, length, MADV_FREE);
        keep_or_unmap(reinterpret_cast<std::uintptr_t>(memory) | pages);
    }

private:
    static constexpr std::uintptr_t page_count_mask = huge_page - 1;

    static std::size_t length_of(std::uintptr_t entry) { return (entry & page_count_mask) * huge_page; }

    void keep_or_unmap(std::uintptr_t entry) noexcept
    {
        for (auto& slot : slots_) {
            std::uintptr_t empty = 0;
            if (slot.compare_exchange_strong(empty, entry, std::memory_order_release))
                return;
        }
        munmap(reinterpret_cast<void*>(entry & ~page_count_mask), length_of(entry));
    }

    std::array<std::atomic<std::uintptr_t>, 4> slots_{};
};

RecycledMappings recycled;

}  // namespace

void* allocate_frame_memory(std::size_t bytes)
{
    if (bytes < huge_page)
        return ::operator new(bytes);
    const std::size_t length = whole_huge_pages(bytes);
    if (length < bytes || length + huge_page < length)
        throw std::bad_alloc();
    if (void* memory = recycled.take(length))
        return memory;
    return map_huge_pages(length);
}

void release_frame_memory(void* memory, std::size_t bytes) noexcept
{
    if (bytes < huge_page)
        ::operator delete(memory);
    else
        recycled.give(memory, whole_huge_pages(bytes));
}
