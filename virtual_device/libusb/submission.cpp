// What libusb checks of every transfer submitted or cancelled, whatever
// device is behind it; the device then refuses what it cannot carry.
#include <libusb-1.0/libusb.h>

#include "export.h"
#include "libusb_objects.h"
#include "submission_checks.h"

extern "C" {

VD_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
    libusb_device_handle* handle = transfer->dev_handle;
    if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    vd::usb::Device& device = vd::usb::device_of(handle);
    if (device.in_flight(transfer)) return LIBUSB_ERROR_BUSY;
    if (device.gone()) return LIBUSB_ERROR_NO_DEVICE;
    if (const int refused = vd::usb::refusal_by_libusb(*transfer)) return refused;
    return device.submit(transfer);
}

VD_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    if (transfer->dev_handle == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    return vd::usb::device_of(transfer->dev_handle).cancel(transfer);
}

}  // extern "C"
