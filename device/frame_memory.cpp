#include "frame_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

// Below this the heap serves well; above it, the heap maps fresh memory
// for each block anyway.
constexpr std::size_t mapped_from = std::size_t{128} << 10;
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit)
{
    return (bytes + unit - 1) & ~(unit - 1);
}

std::size_t mapping_length(std::size_t bytes)
{
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return round_up(bytes, bytes < huge_page ? page : huge_page);
}

void* map_memory(std::size_t length)
{
    if (length < huge_page) {
        void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        return mapped;
    }
    // Map one huge page more than needed and trim both ends, so the kept
    // range starts on a huge-page boundary.
    if (length > SIZE_MAX - huge_page)
        throw std::bad_alloc();
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(mapped);
    const std::size_t head = round_up(reinterpret_cast<std::uintptr_t>(base), huge_page) -
                             reinterpret_cast<std::uintptr_t>(base);
    if (head != 0)
        munmap(base, head);
    munmap(base + head + length, huge_page - head);
    madvise(base + head, length, MADV_HUGEPAGE);
    return base + head;
}

// The last few freed mappings, kept for the next block of the same length;
// a new one displaces the oldest, so lengths no longer asked for age out.
// Kept huge-page memory is marked MADV_FREE, so the kernel may still reclaim
// it under pressure. Slots are swapped atomically, so no lock is needed.
class RecycledMappings {
public:
    void* take(std::size_t length)
    {
        for (auto& slot : slots_) {
            Mapping* mapping = slot.load(std::memory_order_acquire);
            if (mapping == nullptr || mapping->length != length)
                continue;
            if (!slot.compare_exchange_strong(mapping, nullptr, std::memory_order_acq_rel))
                continue;
            // Another thread may have swapped the slot between the two looks.
            if (mapping->length != length) {
                keep(mapping);
                continue;
            }
            void* address = mapping->address;
            delete mapping;
            return address;
        }
        return nullptr;
    }

    void give(void* address, std::size_t length) noexcept
    {
        auto* mapping = new (std::nothrow) Mapping{address, length};
        if (mapping == nullptr) {
            munmap(address, length);
            return;
        }
        // Only huge-page mappings are worth the system call.
        if (length >= huge_page)
            madvise(address, length, MADV_FREE);
        keep(mapping);
    }

private:
    struct Mapping {
        void* address;
        std::size_t length;
    };

    void keep(Mapping* mapping) noexcept
    {
        const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % slots_.size();
        if (Mapping* displaced = slots_[index].exchange(mapping, std::memory_order_acq_rel)) {
            munmap(displaced->address, displaced->length);
            delete displaced;
        }
    }

    // Enough for a frame and the two arrays made from it, each with a
    // predecessor still alive while it is made.
    std::array<std::atomic<Mapping*>, 6> slots_{};
    std::atomic<std::size_t> next_{0};
};

RecycledMappings recycled;

}  // namespace

bool is_recycled_size(std::size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer checks every access to heap blocks, none to mappings.
    (void)bytes;
    return false;
#else
    return bytes >= mapped_from;
#endif
}

void* allocate_frame_memory(std::size_t bytes)
{
    if (!is_recycled_size(bytes)) {
        if (void* memory = std::malloc(bytes == 0 ? 1 : bytes))
            return memory;
        throw std::bad_alloc();
    }
    const std::size_t length = mapping_length(bytes);
    if (length < bytes)
        throw std::bad_alloc();
    if (void* memory = recycled.take(length))
        return memory;
    return map_memory(length);
}

void release_frame_memory(void* memory, std::size_t bytes) noexcept
{
    if (!is_recycled_size(bytes))
        std::free(memory);
    else
        recycled.give(memory, mapping_length(bytes));
}
