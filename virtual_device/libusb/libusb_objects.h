// The objects the virtual libusb hands out, the same for every kind of
// device: a context, a device as listed, a handle.
#pragma once

#include <libusb-1.0/libusb.h>

#include <memory>
#include <vector>

#include "event_context.h"
#include "usb_device.h"

struct libusb_context {
    int references = 1;  // libusb_init and libusb_exit, under the objects' lock
    std::unique_ptr<vd::usb::EventContext> events;
    // Each device listed on this context and still referenced, once: a
    // device listed again is the same libusb_device, as in libusb.
    std::vector<libusb_device*> devices;
};

struct libusb_device {
    libusb_context* context;  // null once its context has exited
    std::shared_ptr<vd::usb::Device> model;
    int references = 1;  // under the objects' lock; at 0 it is freed
};

struct libusb_device_handle {
    libusb_device* device;  // holds a reference until libusb_close
};

namespace vd::usb {

// A handle's device. Throws nothing.
inline Device& device_of(libusb_device_handle* handle) { return *handle->device->model; }
// The context a handle's events are handled on, as libusb's HANDLE_CTX
// (NULL: the default one). Throws nothing.
inline libusb_context* context_of(libusb_device_handle* handle) { return handle->device->context; }
// A context's events; NULL is the default context, made (uncounted) if
// there is none yet, as the event calls may come before libusb_init.
// Throws nothing but std::bad_alloc.
EventContext& events_of(libusb_context* context);

}  // namespace vd::usb
