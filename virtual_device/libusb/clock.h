// Time base shared by the device parts: the steady clock, never wall time.
#pragma once

#include <chrono>

namespace vd {

using Clock = std::chrono::steady_clock;

}  // namespace vd
