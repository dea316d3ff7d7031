#include "frame_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes)
{
    return (bytes + huge_page - 1) & ~(huge_page - 1);
}

}  // namespace

void* allocate_frame_memory(std::size_t bytes)
{
    if (bytes < huge_page)
        return ::operator new(bytes);

    // Map one huge page more than needed and trim both ends, so the kept
    // range starts on a huge-page boundary.
    const std::size_t length = whole_huge_pages(bytes);
    if (length < bytes || length + huge_page < length)
        throw std::bad_alloc();
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(mapped);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head = ((address + huge_page - 1) & ~(huge_page - 1)) - address;
    if (head != 0)
        munmap(base, head);
    if (huge_page - head != 0)
        munmap(base + head + length, huge_page - head);
    madvise(base + head, length, MADV_HUGEPAGE);
    return base + head;
}

void release_frame_memory(void* memory, std::size_t bytes) noexcept
{
    if (bytes < huge_page)
        ::operator delete(memory);
    else
        munmap(memory, whole_huge_pages(bytes));
}
