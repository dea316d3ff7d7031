// Armed faults: each waits for its nth event of its own kind, is triggered once, and is gone.
#pragma once

#include <optional>
#include <vector>

#include "virtual_device.h"

namespace vd {

enum class FaultEvent { kCommand, kBulkIn, kBulkOut, kControl, kClaim, kRelease, kOpen, kCancel };

bool is_fault(int value);
FaultEvent event_of(vd_fault fault);
int default_fault_arg(vd_fault fault);
// Faults reporting a libusb error need a negative libusb code as their
// argument; an unplug takes the transfer status it ends transfers with.
bool valid_fault_arg(vd_fault fault, int arg);

class FaultBoard {
public:
    // One armed fault whose event came.
    struct Triggered {
        vd_fault fault;
        int arg;
    };

    // The faults one event triggered.
    class Occurrence {
    public:
        explicit Occurrence(std::vector<Triggered> triggered) : triggered_(std::move(triggered)) {}
        std::optional<int> get(vd_fault fault) const;
        bool has(vd_fault fault) const { return get(fault).has_value(); }

    private:
        std::vector<Triggered> triggered_;
    };

    void arm(vd_fault fault, int nth, int arg);
    // Counts one event and returns the faults it triggers.
    Occurrence occur(FaultEvent event);

private:
    struct Armed {
        vd_fault fault;
        int countdown;
        int arg;
    };
    std::vector<Armed> armed_;
};

}  // namespace vd
