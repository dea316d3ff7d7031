#include "sample_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace usbdev {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

SampleRing::SampleRing(std::size_t slot_bytes, std::size_t slots) : slot_bytes_(slot_bytes), slots_(slots) {
    if (slots == 0 || slot_bytes == 0 || slot_bytes > std::numeric_limits<off_t>::max() / slots)
        throw std::length_error("no room for the ring's slots");
    const std::size_t bytes = slot_bytes * slots;
    fd_ = memfd_create("usb_device_engine", MFD_CLOEXEC);
    if (fd_ < 0) fail("memfd_create");
    // The pages are taken now: memory that runs short later would kill the
    // process with SIGBUS in the middle of a frame.
    if (const int error = posix_fallocate(fd_, 0, static_cast<off_t>(bytes)); error != 0) {
        ::close(fd_);
        errno = error;
        fail("posix_fallocate");
    }
    // Mapped in full now, so that no frame waits on a page fault.
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (mapped == MAP_FAILED) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("mmap");
    }
    base_ = static_cast<std::uint8_t*>(mapped);
}

SampleRing::~SampleRing() {
    munmap(base_, slot_bytes_ * slots_);
    ::close(fd_);
}

}  // namespace usbdev
