#pragma once

namespace usbdev {

// Called between USB transfers of a read that is still waiting, so the host
// program can abandon it (for example on Ctrl-C) by throwing from the check.
// The Python binding installs one; without it nothing is checked.
using InterruptionCheck = void (*)();

void set_interruption_check(InterruptionCheck check);
void check_interruption();

}  // namespace usbdev
