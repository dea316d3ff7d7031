// How a thread inside a libusb event call waits, as libusb's poll() does:
// until its deadline, until something changes on any device (bytes on their
// way, an unplug, a transfer submitted or cancelled by another thread), or
// until a signal handler runs.
#pragma once

#include <cstdint>

#include "clock.h"

namespace vd {

// The count of changes so far: read it before looking at the devices, and
// hand it to wait_for_change so a change in between is not missed.
std::uint64_t change_count();
// Wakes every waiting thread.
void notify_change();
// Returns false if a signal handler ran during the wait (libusb's
// LIBUSB_ERROR_INTERRUPTED), true otherwise.
bool wait_for_change(std::uint64_t seen, Clock::time_point deadline);

}  // namespace vd
