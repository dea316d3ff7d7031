// libusb's tables of results, one source for every library that presents
// libusb: libusb_error_name and libusb_strerror (exported from
// libusb_errors.cpp), and what a synchronous call returns for the status its
// transfer ended with.
#pragma once

namespace vd::usb {

// As sync.c has it: LIBUSB_SUCCESS for LIBUSB_TRANSFER_COMPLETED, the
// matching error for the others, LIBUSB_ERROR_OTHER for a status libusb does
// not know. Throws nothing.
int sync_result_of(int status);

}  // namespace vd::usb
