// libusb 1.0.26's names and English texts of its error codes and transfer
// statuses, which share the positive numbers and 0.
#include "libusb_errors.h"

#include <libusb-1.0/libusb.h>

#include <cstring>

#include "export.h"

namespace vd::usb {

// status_of and set_status copy exactly sizeof(int) bytes to and from the status field, so a wider
// or narrower enum would make them touch bytes outside it or leave part of it stale; this
// assertion stops the build instead.
static_assert(sizeof(libusb_transfer::status) == sizeof(int), "libusb's C code keeps a status as an int");

// Reads the field's bytes rather than the enum member, so a value that set_status stored outside
// the enum's range, say 42, comes back unchanged as 42.
int status_of(const libusb_transfer& transfer) {
    int status = 0;
    std::memcpy(&status, &transfer.status, sizeof status);
    return status;
}

// The counterpart of status_of: the int's bytes go straight into the field, with no conversion to
// the enum type.
void set_status(libusb_transfer& transfer, int status) { std::memcpy(&transfer.status, &status, sizeof status); }

int sync_result_of(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        // A cancelled transfer counts as an I/O error: submit_and_wait cancels its transfer when
        // an event call fails with anything but LIBUSB_ERROR_INTERRUPTED, and that ending reaches
        // the synchronous caller as LIBUSB_ERROR_IO.
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_IO;
        default: return LIBUSB_ERROR_OTHER;
    }
}

}  // namespace vd::usb

extern "C" {

// Error codes are negative and transfer statuses non-negative in libusb's header, so one switch
// names both kinds without any two cases colliding.
VD_EXPORT const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
        // Zero is both LIBUSB_SUCCESS and LIBUSB_TRANSFER_COMPLETED, so its name gives both.
        case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        default: return "**UNKNOWN**";
    }
}

// Error codes only: a transfer status, or a number libusb does not know, is
// "Other error", libusb's last text.
VD_EXPORT const char* libusb_strerror(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "Success";
        case LIBUSB_ERROR_IO: return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
        case LIBUSB_ERROR_BUSY: return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW: return "Overflow";
        case LIBUSB_ERROR_PIPE: return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
        // Every text returned here is a string literal with static storage: the caller must not
        // free it, and it stays valid for the whole life of the program.
        default: return "Other error";
    }
}

}  // extern "C"
