// What each library that presents libusb defines for its kind of device.
#pragma once

#include <memory>
#include <vector>

#include "event_context.h"
#include "usb_device.h"

namespace vd::usb {

// At each libusb_init, before anything else. Throws nothing (a replay that
// cannot read its trace ends the process).
void start_kind();
// A new context's transfers and event handling. Throws std::bad_alloc.
std::unique_ptr<EventContext> new_events();
// The devices a device list holds now, in order; the same object for the
// same device each time. Throws std::bad_alloc.
std::vector<std::shared_ptr<Device>> listed_devices();

}  // namespace vd::usb
