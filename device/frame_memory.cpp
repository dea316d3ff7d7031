#include "frame_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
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
// What the pool may keep in all: a stream of 10,000-row frames with both
// arrays (about 280 MiB) fits, and a process that once read larger frames
// keeps no more than this of them.
constexpr std::size_t kPoolBudget = std::size_t{384} << 20;
// A kept mapping no block has asked for in this long is given back, at the
// next allocation or release.
constexpr std::chrono::seconds kIdleRelease{10};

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

// Fresh memory faults in its pages at first touch: several milliseconds per
// huge page on a busy machine. Taken before the frame's command goes out,
// that time does not hold the sensor off while the rows arrive.
void populate(void* address, std::size_t length) {
    if (madvise(address, length, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
    // Kernels before 5.14 know no MADV_POPULATE_WRITE: touch every page.
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* bytes = static_cast<volatile std::uint8_t*>(address);
    for (std::size_t offset = 0; offset < length; offset += page) bytes[offset] = 0;
}

// The last few freed mappings, kept for the next block of the same length,
// up to kPoolBudget bytes: when all slots are taken, or the budget would be
// passed, the longest kept go first, so lengths no longer asked for age out,
// and so does a mapping kept unused for kIdleRelease. Kept huge-page memory
// is marked MADV_FREE, so the kernel may still reclaim it under pressure.
class MappingPool {
public:
    void* take(std::size_t length) {
        Released released;
        void* found = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_idle(released);
            for (Slot& slot : slots_) {
                if (slot.address == nullptr || slot.length != length) continue;
                found = slot.address;
                kept_bytes_ -= slot.length;
                slot = Slot{};
                break;
            }
        }
        unmap(released);
        if (found != nullptr) unpoison(found, length);
        return found;
    }

    void give(void* address, std::size_t length) noexcept {
        if (length > kPoolBudget) {
            munmap(address, length);
            return;
        }
        // Only huge-page mappings are worth the system call.
        if (length >= kHugePage) madvise(address, length, MADV_FREE);
        poison(address, length);
        Released released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_idle(released);
            Slot* chosen = free_slot();
            while (chosen == nullptr || kept_bytes_ + length > kPoolBudget) {
                Slot& oldest = longest_kept();
                released.add(oldest);
                kept_bytes_ -= oldest.length;
                oldest = Slot{};
                chosen = &oldest;
            }
            *chosen = Slot{address, length, Clock::now()};
            kept_bytes_ += length;
        }
        unmap(released);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Slot {
        void* address = nullptr;
        std::size_t length = 0;
        Clock::time_point kept_at{};
    };
    static constexpr std::size_t kSlots = 6;

    // Mappings taken out of the pool, to unmap once the lock is let go; each
    // slot is emptied at most once per call, so no more than kSlots.
    struct Released {
        std::array<Slot, kSlots> slots{};
        std::size_t count = 0;
        void add(const Slot& slot) { slots[count++] = slot; }
    };

    Slot* free_slot() {
        for (Slot& slot : slots_)
            if (slot.address == nullptr) return &slot;
        return nullptr;
    }

    Slot& longest_kept() {
        Slot* oldest = nullptr;
        for (Slot& slot : slots_)
            if (slot.address != nullptr && (oldest == nullptr || slot.kept_at < oldest->kept_at)) oldest = &slot;
        return *oldest;
    }

    // Moves the mappings kept unused too long to `released`; under the lock.
    void release_idle(Released& released) {
        const Clock::time_point now = Clock::now();
        for (Slot& slot : slots_) {
            if (slot.address == nullptr || now - slot.kept_at < kIdleRelease) continue;
            released.add(slot);
            kept_bytes_ -= slot.length;
            slot = Slot{};
        }
    }

    // Outside the lock: unmapping large ranges takes a while.
    static void unmap(const Released& released) noexcept {
        for (std::size_t i = 0; i < released.count; ++i) {
            unpoison(released.slots[i].address, released.slots[i].length);
            munmap(released.slots[i].address, released.slots[i].length);
        }
    }

    std::mutex mutex_;
    // Enough for a frame and the two arrays made from it, each with a
    // predecessor still alive while it is made.
    std::array<Slot, kSlots> slots_{};
    std::size_t kept_bytes_ = 0;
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
    if (memory == nullptr) {
        memory = map_memory(length);
        populate(memory, length);
    }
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
