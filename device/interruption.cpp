#include "interruption.h"

#include <atomic>

namespace usbdev {
namespace {

std::atomic<InterruptionCheck> installed{nullptr};

}  // namespace

void set_interruption_check(InterruptionCheck check) { installed.store(check); }

void check_interruption() {
    if (InterruptionCheck check = installed.load()) check();
}

}  // namespace usbdev
