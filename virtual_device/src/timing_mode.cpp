#include "timing_mode.h"

#include <atomic>

namespace vd {

namespace {
std::atomic<bool> realistic{false};
}

bool realistic_timing() { return realistic.load(); }

void set_realistic_timing(bool value) { realistic.store(value); }

}  // namespace vd
