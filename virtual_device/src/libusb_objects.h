// The objects the virtual libusb hands out, shared by the files that
// implement libusb's API.
#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "event_context.h"
#include "plugged_device.h"

namespace vd {

// A transfer between its submission and its callback.
struct Flight {
    libusb_transfer* transfer = nullptr;
    std::shared_ptr<PluggedDevice> device;
    bool bulk_in = false;
    bool cancel_requested = false;
    InRequest in;  // a bulk IN, as the chip fills it
    // Anything else is done when it is submitted.
    int result = 0;
    int actual = 0;
    Clock::time_point ended_at{};
};

}  // namespace vd

struct libusb_context final : vd::usb::EventContext {
    std::mutex mutex;
    std::list<vd::Flight> flights;  // submitted and not yet given back, in submission order

    // Runs the chip up to `now` for the bulk INs in flight.
    std::vector<libusb_transfer*> take_ended(vd::Clock::time_point now, vd::Clock::time_point* wake) override;
};

struct libusb_device {
    std::atomic<int> references{1};
    libusb_context* context;
    std::shared_ptr<vd::PluggedDevice> model;
};

struct libusb_device_handle {
    libusb_device* device;
};

namespace vd {

libusb_context& context_of(libusb_context* context);
inline PluggedDevice& model_of(libusb_device_handle* handle) { return *handle->device->model; }
// As libusb_close does: the handle's transfers still in flight are unlinked
// and their dev_handle cleared; their callbacks never come.
void drop_transfers(libusb_device_handle* handle);

}  // namespace vd
