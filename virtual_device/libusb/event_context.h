// A libusb context as the event calls see it, whatever device is behind it:
// libusb's event lock (one thread handles a context's events at a time) and
// the transfers it gives back.
#pragma once

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"

namespace vd::usb {

class EventContext {
public:
    EventContext() = default;
    virtual ~EventContext() = default;
    EventContext(const EventContext&) = delete;
    EventContext& operator=(const EventContext&) = delete;

    // Takes out the transfers whose end the program may learn of by `now`,
    // in the order they ended, with their status and actual_length set (and
    // their buffers filled); the context forgets them. *wake gets when to
    // look again (max: when something changes). Throws nothing.
    virtual std::vector<libusb_transfer*> take_ended(Clock::time_point now, Clock::time_point* wake) = 0;

    // libusb's event lock, for event_loop.cpp.
    std::mutex event_mutex;
    std::condition_variable handler_done;
    bool handling = false;
    std::thread::id handler;
};

}  // namespace vd::usb
