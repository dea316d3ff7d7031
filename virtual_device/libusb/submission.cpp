// What libusb checks of every transfer submitted or cancelled, whatever
// device is behind it; the device then refuses what it cannot carry.
#include <libusb-1.0/libusb.h>

#include "export.h"
#include "libusb_objects.h"

extern "C" {

VD_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
    libusb_device_handle* handle = transfer->dev_handle;
    if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    vd::usb::Device& device = vd::usb::device_of(handle);
    if (device.in_flight(transfer)) return LIBUSB_ERROR_BUSY;
    if (device.gone()) return LIBUSB_ERROR_NO_DEVICE;
    if (transfer->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        // The setup packet, and room for the data stage it announces.
        constexpr int kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
        if (transfer->length < kSetupSize) return LIBUSB_ERROR_INVALID_PARAM;
        const int data_length = transfer->buffer[6] | (transfer->buffer[7] << 8);
        if (kSetupSize + data_length > transfer->length) return LIBUSB_ERROR_INVALID_PARAM;
    }
    return device.submit(transfer);
}

VD_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    if (transfer->dev_handle == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    return vd::usb::device_of(transfer->dev_handle).cancel(transfer);
}

}  // extern "C"
