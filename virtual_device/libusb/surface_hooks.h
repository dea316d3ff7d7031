// What each library that presents libusb gives the code they share.
#pragma once

#include <libusb-1.0/libusb.h>

#include "event_context.h"

namespace vd::usb {

// The context a handle's events are handled on, as libusb's HANDLE_CTX
// (NULL: the default one). Throws nothing.
libusb_context* context_of(libusb_device_handle* handle);
// A context's events; NULL is the default context. Throws nothing.
EventContext& events_of(libusb_context* context);

}  // namespace vd::usb
