/*
 * Maps each vd_fault to the kind of event that triggers it and checks its argument. FaultBoard
 * keeps armed faults, each counting down on matching events and firing once.
 */
#include "fault_board.h"

#include <libusb-1.0/libusb.h>

namespace vd {

// Counts any value in the inclusive range from VD_FAULT_BAD_ANSWER_TAG to VD_FAULT_LOST_CANCEL as
// a fault.
bool is_fault(int value) { return value >= VD_FAULT_BAD_ANSWER_TAG && value <= VD_FAULT_LOST_CANCEL; }

FaultEvent event_of(vd_fault fault) {
    switch (fault) {
        case VD_FAULT_READ_ERROR:
        case VD_FAULT_STALL:
        case VD_FAULT_UNPLUG: return FaultEvent::kBulkIn;
        case VD_FAULT_WRITE_ERROR: return FaultEvent::kBulkOut;
        case VD_FAULT_CONTROL_ERROR: return FaultEvent::kControl;
        case VD_FAULT_CLAIM_ERROR: return FaultEvent::kClaim;
        case VD_FAULT_RELEASE_ERROR: return FaultEvent::kRelease;
        case VD_FAULT_OPEN_ERROR: return FaultEvent::kOpen;
        case VD_FAULT_SLOW_CANCEL:
        case VD_FAULT_LOST_CANCEL: return FaultEvent::kCancel;
        // Every fault not listed above, such as VD_FAULT_BAD_ANSWER_TAG, fires on kCommand.
        default: return FaultEvent::kCommand;
    }
}

int default_fault_arg(vd_fault fault) {
    switch (fault) {
        case VD_FAULT_CLAIM_ERROR: return LIBUSB_ERROR_BUSY;
        case VD_FAULT_OPEN_ERROR: return LIBUSB_ERROR_ACCESS;
        case VD_FAULT_READ_ERROR:
        case VD_FAULT_WRITE_ERROR:
        case VD_FAULT_CONTROL_ERROR:
        case VD_FAULT_RELEASE_ERROR: return LIBUSB_ERROR_IO;
        // UNPLUG's argument is a transfer status rather than an error code, matching the check in
        // valid_fault_arg.
        case VD_FAULT_UNPLUG: return LIBUSB_TRANSFER_NO_DEVICE;
        default: return 0;
    }
}

bool valid_fault_arg(vd_fault fault, int arg) {
    switch (fault) {
        case VD_FAULT_READ_ERROR:
        case VD_FAULT_WRITE_ERROR:
        case VD_FAULT_CONTROL_ERROR:
        case VD_FAULT_CLAIM_ERROR:
        case VD_FAULT_RELEASE_ERROR:
        // Faults that inject an error need a negative libusb error code.
        case VD_FAULT_OPEN_ERROR: return arg < 0;
        case VD_FAULT_UNPLUG: return arg == LIBUSB_TRANSFER_NO_DEVICE || arg == LIBUSB_TRANSFER_ERROR;
        default: return arg >= 0;
    }
}

std::optional<int> FaultBoard::Occurrence::get(vd_fault fault) const {
    for (const auto& fault_here : triggered_)
        if (fault_here.fault == fault) return fault_here.arg;
    return std::nullopt;
}

void FaultBoard::arm(vd_fault fault, int nth, int arg) { armed_.push_back(Armed{fault, nth, arg}); }

FaultBoard::Occurrence FaultBoard::occur(FaultEvent event) {
    std::vector<Triggered> triggered;
    for (auto it = armed_.begin(); it != armed_.end();) {
        // countdown starts at nth, so nth 3 fires on the third matching event; several faults may
        // fire on the same event, and each is removed once it fires.
        if (event_of(it->fault) == event && --it->countdown == 0) {
            triggered.push_back(Triggered{it->fault, it->arg});
            it = armed_.erase(it);
        } else {
            ++it;
        }
    }
    return Occurrence(std::move(triggered));
}

}  // namespace vd
