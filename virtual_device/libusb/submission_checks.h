// What libusb refuses of a transfer from its fields alone, before any device
// sees it. The recorder leaves such a submission out of a trace, since a
// replay refuses it the same way.
#pragma once

#include <libusb-1.0/libusb.h>

namespace vd::usb {

// LIBUSB_ERROR_INVALID_PARAM, or 0 if the device is to be asked. Throws nothing.
inline int refusal_by_libusb(const libusb_transfer& transfer) {
    if (transfer.length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer.type != LIBUSB_TRANSFER_TYPE_CONTROL) return 0;
    // The setup packet, and room for the data stage it announces.
    constexpr int kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
    if (transfer.length < kSetupSize) return LIBUSB_ERROR_INVALID_PARAM;
    const int data_length = transfer.buffer[6] | (transfer.buffer[7] << 8);
    return kSetupSize + data_length > transfer.length ? LIBUSB_ERROR_INVALID_PARAM : 0;
}

}  // namespace vd::usb
