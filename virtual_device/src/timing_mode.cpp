#include "timing_mode.h"

#include <atomic>

namespace vd {

namespace {
// The chip's time rules from the start, as after vd_reset.
std::atomic<bool> realistic{true};
}  // namespace

bool realistic_timing() { return realistic.load(); }

void set_realistic_timing(bool value) { realistic.store(value); }

}  // namespace vd
