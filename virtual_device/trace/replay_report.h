// The replay's outcome, as JSON for `virtual-device replay` to show.
#pragma once

#include <set>
#include <string>

#include "replay_engine.h"

namespace vd::trace {

// Writes the report to `path`, replacing it whole (a reader never sees half
// of one). `finished`: the program's libusb use is over (written at its
// exit); otherwise written when it parted from the recording. Returns false
// if the file could not be written.
bool write_report(const std::string& path, const ReplayEngine& engine, const std::set<std::string>& unrecorded_calls,
                  bool finished);

// A trace's description as JSON, for `virtual-device record` and `replay`
// to show before or after running a program.
std::string describe(const TraceModel& model);

}  // namespace vd::trace
