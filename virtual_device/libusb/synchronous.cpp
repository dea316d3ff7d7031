// libusb's synchronous transfers, as sync.c makes them from the library's
// own asynchronous calls: submit, then handle events until the transfer is
// back. A signal does not end the wait; an event call that fails otherwise
// cancels the transfer and goes on waiting for it. So a callback of another
// transfer in flight can run inside libusb_bulk_transfer or
// libusb_control_transfer.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "event_call.h"
#include "export.h"
#include "libusb_errors.h"
#include "libusb_objects.h"

namespace vd::usb {

namespace {

void LIBUSB_CALL mark_completed(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Submits the filled transfer and handles events until it is back; its
// status is then set. Returns the submission's error, or 0.
int submit_and_wait(libusb_transfer* transfer, int* completed) {
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted < 0) return submitted;
    libusb_context* context = context_of(transfer->dev_handle);
    while (!*completed) {
        const int result = libusb_handle_events_completed(context, completed);
        if (result < 0) {
            if (result != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
            continue;
        }
        if (transfer->dev_handle == nullptr) {
            // The handle was closed meanwhile: its transfers never come back.
            transfer->status = LIBUSB_TRANSFER_NO_DEVICE;
            *completed = 1;
        }
    }
    return LIBUSB_SUCCESS;
}

int bulk_or_interrupt(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                      int* actual_length, unsigned int timeout, uint8_t type) {
    if (in_event_call()) return LIBUSB_ERROR_BUSY;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
    int completed = 0;
    libusb_fill_bulk_transfer(transfer, handle, endpoint, data, length, mark_completed, &completed, timeout);
    transfer->type = type;
    int result = submit_and_wait(transfer, &completed);
    if (result == LIBUSB_SUCCESS) {
        if (actual_length) *actual_length = transfer->actual_length;
        result = sync_result_of(status_of(*transfer));
    }
    libusb_free_transfer(transfer);
    return result;
}

}  // namespace

}  // namespace vd::usb

extern "C" {

VD_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                   int length, int* actual_length, unsigned int timeout) {
    return vd::usb::bulk_or_interrupt(handle, endpoint, data, length, actual_length, timeout,
                                      LIBUSB_TRANSFER_TYPE_BULK);
}

VD_EXPORT int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                        int length, int* actual_length, unsigned int timeout) {
    return vd::usb::bulk_or_interrupt(handle, endpoint, data, length, actual_length, timeout,
                                      LIBUSB_TRANSFER_TYPE_INTERRUPT);
}

// Returns the bytes of the data stage on success; an IN's data, as far as it
// came, reaches `data` whatever the status.
VD_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                      uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                      unsigned int timeout) {
    if (vd::usb::in_event_call()) return LIBUSB_ERROR_BUSY;
    std::vector<unsigned char> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
    libusb_fill_control_setup(buffer.data(), request_type, request, value, index, length);
    const bool device_to_host = (request_type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    if (!device_to_host && length > 0) std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
    int completed = 0;
    libusb_fill_control_transfer(transfer, handle, buffer.data(), vd::usb::mark_completed, &completed, timeout);
    int result = vd::usb::submit_and_wait(transfer, &completed);
    if (result == LIBUSB_SUCCESS) {
        if (device_to_host && transfer->actual_length > 0)
            std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE,
                        std::min(static_cast<size_t>(transfer->actual_length), static_cast<size_t>(length)));
        result = vd::usb::sync_result_of(vd::usb::status_of(*transfer));
        if (result == LIBUSB_SUCCESS) result = transfer->actual_length;
    }
    libusb_free_transfer(transfer);
    return result;
}

}  // extern "C"
