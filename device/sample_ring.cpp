#include "sample_ring.h"

#include "interruption.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace usbdev {
namespace {

// Reserved in pieces, so that a stop need not wait for all of it.
constexpr std::size_t kReservedAtOnce = std::size_t{4} << 20;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

SampleRing::SampleRing(std::size_t slot_bytes, std::size_t slots) : slot_bytes_(slot_bytes), slots_(slots) {
    if (slots == 0 || slot_bytes == 0 || slot_bytes > std::numeric_limits<off_t>::max() / slots)
        throw std::length_error("no room for the ring's slots");
    const std::size_t bytes = slot_bytes * slots;
    // Memory files have no size limit of their own: a ring near the
    // machine's memory would have the kernel kill processes to make room.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_bytes = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_bytes > 0 &&
        bytes > static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page_bytes))
        throw std::system_error(ENOMEM, std::generic_category(), "a ring of more than half the machine's memory");
    fd_ = memfd_create("usb_device_engine", MFD_CLOEXEC);
    if (fd_ < 0) fail("memfd_create");
    if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("ftruncate");
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("mmap");
    }
    base_ = static_cast<std::uint8_t*>(mapped);
}

void SampleRing::reserve() {
    const std::size_t bytes = slot_bytes_ * slots_;
    for (std::size_t offset = 0; offset < bytes; offset += kReservedAtOnce) {
        const std::size_t length = std::min(kReservedAtOnce, bytes - offset);
        // Memory that ran short later would kill the process with SIGBUS in
        // the middle of a frame.
        if (const int error = posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
            error != 0) {
            errno = error;
            fail("posix_fallocate");
        }
        // Mapped now, so that no frame waits on a page fault (a kernel
        // without MADV_POPULATE_WRITE leaves them to the first frames).
        static_cast<void>(madvise(base_ + offset, length, MADV_POPULATE_WRITE));
        check_interruption();
    }
}

SampleRing::~SampleRing() {
    munmap(base_, slot_bytes_ * slots_);
    ::close(fd_);
}

}  // namespace usbdev
