#include "frame_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace usbdev {
namespace {

// Below this the heap serves well; above it, the heap maps fresh memory
// for each block anyway.
constexpr std::size_t kMappedFrom = std::size_t{128} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) & ~(unit - 1); }

std::size_t mapping_length(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return round_up(bytes, bytes < kHugePage ? page : kHugePage);
}

// A block waiting in the pool belongs to nobody: under AddressSanitizer any
// access to it is reported.
void poison(void* address, std::size_t length) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(address, length);
#else
    (void)address;
    (void)length;
#endif
}

void unpoison(void* address, std::size_t length) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(address, length);
#else
    (void)address;
    (void)length;
#endif
}

void* map_memory(std::size_t length) {
    if (length < kHugePage) {
        void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        return mapped;
    }
    // Map one huge page more than needed and trim both ends, so the kept
    // range starts on a huge-page boundary.
    if (length > SIZE_MAX - kHugePage) throw std::bad_alloc();
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(mapped);
    const std::size_t head =
        round_up(reinterpret_cast<std::uintptr_t>(base), kHugePage) - reinterpret_cast<std::uintptr_t>(base);
    if (head != 0) munmap(base, head);
    munmap(base + head + length, kHugePage - head);
    madvise(base + head, length, MADV_HUGEPAGE);
    return base + head;
}

// The last few freed mappings, kept for the next block of the same length;
// when all slots are taken the longest kept one goes, so lengths no longer
// asked for age out. Kept huge-page memory is marked MADV_FREE, so the kernel
// may still reclaim it under pressure.
class MappingPool {
public:
    void* take(std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& slot : slots_) {
            if (slot.address == nullptr || slot.length != length) continue;
            void* address = slot.address;
            slot = Slot{};
            unpoison(address, length);
            return address;
        }
        return nullptr;
    }

    void give(void* address, std::size_t length) noexcept {
        // Only huge-page mappings are worth the system call.
        if (length >= kHugePage) madvise(address, length, MADV_FREE);
        poison(address, length);
        Slot displaced;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Slot* chosen = &slots_[0];
            for (Slot& slot : slots_) {
                if (slot.address == nullptr) {
                    chosen = &slot;
                    break;
                }
                if (slot.kept_at < chosen->kept_at) chosen = &slot;
            }
            displaced = *chosen;
            *chosen = Slot{address, length, ++kept_};
        }
        if (displaced.address != nullptr) {
            unpoison(displaced.address, displaced.length);
            munmap(displaced.address, displaced.length);
        }
    }

private:
    struct Slot {
        void* address = nullptr;
        std::size_t length = 0;
        std::uint64_t kept_at = 0;
    };

    std::mutex mutex_;
    // Enough for a frame and the two arrays made from it, each with a
    // predecessor still alive while it is made.
    std::array<Slot, 6> slots_{};
    std::uint64_t kept_ = 0;
};

MappingPool pool;

}  // namespace

bool is_recycled_size(std::size_t bytes) { return bytes >= kMappedFrom; }

void* allocate_frame_memory(std::size_t bytes) {
    if (!is_recycled_size(bytes)) {
        if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
        throw std::bad_alloc();
    }
    const std::size_t length = mapping_length(bytes);
    if (length < bytes) throw std::bad_alloc();
    void* memory = pool.take(length);
    if (memory == nullptr) memory = map_memory(length);
    // What the rounding adds beyond the block is out of bounds as well.
    poison(static_cast<std::uint8_t*>(memory) + bytes, length - bytes);
    return memory;
}

void release_frame_memory(void* memory, std::size_t bytes) noexcept {
    if (!is_recycled_size(bytes))
        std::free(memory);
    else
        pool.give(memory, mapping_length(bytes));
}

}  // namespace usbdev
