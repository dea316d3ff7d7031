#pragma once

#include <atomic>
#include <stdexcept>

namespace usbdev {

// Called between USB transfers of a read that is still waiting, so the host
// program can abandon it (for example on Ctrl-C) by throwing from the check.
// The Python binding installs one; without it nothing is checked.
using InterruptionCheck = void (*)();

void set_interruption_check(InterruptionCheck check);
// Runs the calling thread's stop flag check (see StopFlag) if it has one,
// otherwise the installed check.
void check_interruption();

// What check_interruption throws on a thread whose stop flag is set.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("Stopped") {}
};

// For a thread of the module's own, which must never run the installed
// check (it calls into Python): while this lives, check_interruption on the
// constructing thread throws Stopped once `stop` is true, and nothing else.
// Throws nothing; leaves the thread's former check in place when it goes.
class StopFlag {
public:
    explicit StopFlag(const std::atomic<bool>& stop);
    ~StopFlag();
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

private:
    const std::atomic<bool>* previous_;
};

}  // namespace usbdev
