// libusb's event calls, as libusb 1.0.26 has them on Linux: one thread
// handles a context's events at a time (libusb's event lock), the others
// wait until it is through; a call returns once a transfer has been given
// back (its callback run), or when its wait is over with nothing done, or
// with LIBUSB_ERROR_INTERRUPTED when a signal handler runs during the wait.
// Callbacks run only here. There are no file descriptors to poll: a program
// that polls libusb's itself finds none and must call these.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdlib>

#include "event_call.h"
#include "event_context.h"
#include "export.h"
#include "host_wait.h"
#include "libusb_objects.h"

namespace vd::usb {

namespace {

using vd::Clock;

// What libusb_handle_events and libusb_handle_events_completed wait at most per call.
constexpr timeval kLongWait{60, 0};

// Holds the right to handle a context's events.
class EventHandler {
public:
    explicit EventHandler(EventContext& context) : context_(context) {}
    ~EventHandler() {
        {
            std::lock_guard<std::mutex> lock(context_.event_mutex);
            context_.handling = false;
        }
        context_.handler_done.notify_all();
    }
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

private:
    EventContext& context_;
};

void give_back(const std::vector<libusb_transfer*>& ended) {
    for (libusb_transfer* transfer : ended) {
        const bool free_transfer = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (transfer->callback) transfer->callback(transfer);
        if (free_transfer) libusb_free_transfer(transfer);
    }
}

bool valid(const timeval* tv) { return tv != nullptr && tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < 1000000; }

Clock::time_point deadline_of(const timeval& tv) {
    return Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// One round of event handling by the thread that holds the event lock.
int handle_locked(EventContext& context, Clock::time_point deadline, const int* completed) {
    const InEventCall marked;
    for (;;) {
        const std::uint64_t seen = change_count();
        const auto now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        const std::vector<libusb_transfer*> ended = context.take_ended(now, &wake);
        if (!ended.empty()) {
            give_back(ended);
            return LIBUSB_SUCCESS;
        }
        if ((completed && *completed) || now >= deadline) return LIBUSB_SUCCESS;
        if (!wait_for_change(seen, std::min(wake, deadline))) return LIBUSB_ERROR_INTERRUPTED;
    }
}

}  // namespace

}  // namespace vd::usb

extern "C" {

VD_EXPORT int libusb_handle_events_timeout_completed(libusb_context* context_handle, struct timeval* tv,
                                                     int* completed) {
    if (!vd::usb::valid(tv)) return LIBUSB_ERROR_INVALID_PARAM;
    vd::usb::EventContext& context = vd::usb::events_of(context_handle);
    const auto deadline = vd::usb::deadline_of(*tv);
    {
        std::unique_lock<std::mutex> lock(context.event_mutex);
        if (context.handling && context.handler == std::this_thread::get_id()) return LIBUSB_ERROR_BUSY;
        if (context.handling) {
            // Another thread handles the events: wait for it to be through.
            context.handler_done.wait_until(lock, deadline, [&context] { return !context.handling; });
            return LIBUSB_SUCCESS;
        }
        if (completed && *completed) return LIBUSB_SUCCESS;
        context.handling = true;
        context.handler = std::this_thread::get_id();
    }
    const vd::usb::EventHandler handling(context);
    return vd::usb::handle_locked(context, deadline, completed);
}

VD_EXPORT int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

VD_EXPORT int libusb_handle_events_completed(libusb_context* context, int* completed) {
    timeval wait = vd::usb::kLongWait;
    return libusb_handle_events_timeout_completed(context, &wait, completed);
}

VD_EXPORT int libusb_handle_events(libusb_context* context) { return libusb_handle_events_completed(context, nullptr); }

// The event lock, for programs that handle events from threads of their own.
VD_EXPORT int libusb_try_lock_events(libusb_context* context_handle) {
    vd::usb::EventContext& context = vd::usb::events_of(context_handle);
    std::lock_guard<std::mutex> lock(context.event_mutex);
    if (context.handling) return 1;
    context.handling = true;
    context.handler = std::this_thread::get_id();
    return 0;
}

VD_EXPORT void libusb_lock_events(libusb_context* context_handle) {
    vd::usb::EventContext& context = vd::usb::events_of(context_handle);
    std::unique_lock<std::mutex> lock(context.event_mutex);
    context.handler_done.wait(lock, [&context] { return !context.handling; });
    context.handling = true;
    context.handler = std::this_thread::get_id();
}

VD_EXPORT void libusb_unlock_events(libusb_context* context_handle) {
    vd::usb::EventContext& context = vd::usb::events_of(context_handle);
    {
        std::lock_guard<std::mutex> lock(context.event_mutex);
        context.handling = false;
    }
    context.handler_done.notify_all();
}

VD_EXPORT int libusb_event_handling_ok(libusb_context*) { return 1; }

VD_EXPORT int libusb_event_handler_active(libusb_context* context_handle) {
    vd::usb::EventContext& context = vd::usb::events_of(context_handle);
    std::lock_guard<std::mutex> lock(context.event_mutex);
    return context.handling ? 1 : 0;
}

// The waiters' lock guards nothing here: libusb_wait_for_event takes what it needs.
VD_EXPORT void libusb_lock_event_waiters(libusb_context*) {}
VD_EXPORT void libusb_unlock_event_waiters(libusb_context*) {}

// Returns 0 once the thread handling events is through, 1 when the wait is
// over first (NULL: no limit).
VD_EXPORT int libusb_wait_for_event(libusb_context* context_handle, struct timeval* tv) {
    vd::usb::EventContext& context = vd::usb::events_of(context_handle);
    std::unique_lock<std::mutex> lock(context.event_mutex);
    if (tv == nullptr) {
        context.handler_done.wait(lock);
        return 0;
    }
    return context.handler_done.wait_until(lock, vd::usb::deadline_of(*tv)) == std::cv_status::timeout ? 1 : 0;
}

// For the thread that holds the event lock.
VD_EXPORT int libusb_handle_events_locked(libusb_context* context_handle, struct timeval* tv) {
    if (!vd::usb::valid(tv)) return LIBUSB_ERROR_INVALID_PARAM;
    return vd::usb::handle_locked(vd::usb::events_of(context_handle), vd::usb::deadline_of(*tv), nullptr);
}

VD_EXPORT void libusb_interrupt_event_handler(libusb_context*) { vd::notify_change(); }

// Timeouts are handled inside the event calls, with no timer to poll.
VD_EXPORT int libusb_pollfds_handle_timeouts(libusb_context*) { return 1; }
VD_EXPORT int libusb_get_next_timeout(libusb_context*, struct timeval*) { return 0; }

VD_EXPORT const libusb_pollfd** libusb_get_pollfds(libusb_context*) {
    return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}

VD_EXPORT void libusb_free_pollfds(const libusb_pollfd** pollfds) { std::free(const_cast<libusb_pollfd**>(pollfds)); }

VD_EXPORT void libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*) {}

}  // extern "C"
