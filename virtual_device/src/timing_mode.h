// Process-wide choice between FAST (never wait) and REALISTIC (paced) timing.
#pragma once

namespace vd {

bool realistic_timing();
void set_realistic_timing(bool realistic);

}  // namespace vd
