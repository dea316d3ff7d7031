// Time base shared by the device parts: the steady clock, never wall time.
#pragma once

#include <chrono>

namespace vd {

using Clock = std::chrono::steady_clock;

inline Clock::duration seconds_to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace vd
