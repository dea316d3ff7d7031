// Armed faults: each waits for its nth event of its own kind, fires once, and is gone.
#pragma once

#include <optional>
#include <vector>

#include "virtual_device.h"

namespace vd {

enum class FaultEvent { command, bulk_in, bulk_out, control, claim, release, open };

bool is_fault(int value);
FaultEvent event_of(vd_fault fault);
int default_fault_arg(vd_fault fault);
// Faults reporting a libusb error need a negative libusb code as their argument.
bool takes_error_code(vd_fault fault);

class FaultBoard {
public:
    struct Fired {
        vd_fault fault;
        int arg;
    };

    class Firing {
    public:
        explicit Firing(std::vector<Fired> fired) : fired_(std::move(fired)) {}
        std::optional<int> get(vd_fault fault) const;
        bool has(vd_fault fault) const { return get(fault).has_value(); }

    private:
        std::vector<Fired> fired_;
    };

    void arm(vd_fault fault, int nth, int arg);
    // Counts one event and returns the faults it fires.
    Firing occur(FaultEvent event);

private:
    struct Armed {
        vd_fault fault;
        int countdown;
        int arg;
    };
    std::vector<Armed> armed_;
};

}  // namespace vd
