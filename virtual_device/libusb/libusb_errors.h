// libusb's tables of results, one source for every library that presents
// libusb: libusb_error_name and libusb_strerror (exported from
// libusb_errors.cpp), and what a synchronous call returns for the status its
// transfer ended with.
#pragma once

#include <libusb-1.0/libusb.h>

namespace vd::usb {

// A transfer's status as the int libusb's C code sees. A trace may hold a
// status libusb does not have, which a C++ enum may not hold: it is stored
// and read as an int. Throws nothing.
int status_of(const libusb_transfer& transfer);
void set_status(libusb_transfer& transfer, int status);

// As sync.c has it: LIBUSB_SUCCESS for LIBUSB_TRANSFER_COMPLETED, the
// matching error for the others, LIBUSB_ERROR_OTHER for a status libusb does
// not know. Throws nothing.
int sync_result_of(int status);

}  // namespace vd::usb
