#pragma once

#include <cstddef>
#include <cstdint>

namespace usbdev {

// The memory frames' samples go to: `slots` slots of `slot_bytes` bytes
// each, one after the other in a single shared mapping of an anonymous
// memory file (memfd), so another process given its descriptor maps the
// same pages and reads the samples where the reader wrote them.
//
// Ownership: the ring owns the descriptor and the mapping; both go with it.
class SampleRing {
public:
    // Throws std::system_error when the file or the mapping cannot be had
    // (ENOMEM for more than half the machine's memory), std::length_error
    // for no slots or a size that overflows; nothing is left behind then.
    SampleRing(std::size_t slot_bytes, std::size_t slots);
    ~SampleRing();
    // Takes all of the ring's memory and maps it in, piece by piece, with
    // the interruption check between pieces. Throws std::system_error when
    // the memory cannot be had, or what the check throws; the pieces taken
    // stay taken.
    void reserve();
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // The memory file, closed on exec; valid for as long as the ring lives.
    int fd() const { return fd_; }
    std::size_t slots() const { return slots_; }
    std::size_t slot_bytes() const { return slot_bytes_; }
    // Offset of a slot in the file, and where it is mapped here.
    std::size_t offset(std::size_t slot) const { return slot * slot_bytes_; }
    std::uint8_t* slot(std::size_t slot) const { return base_ + offset(slot); }

private:
    std::size_t slot_bytes_;
    std::size_t slots_;
    int fd_ = -1;
    std::uint8_t* base_ = nullptr;
};

}  // namespace usbdev
