// libusb's transfers and event handling, as libusb 1.0.26 has them on Linux.
// Bulk INs are the host controller's once submitted: the chip fills them one
// after the other, whether or not a host thread is in an event call; the
// virtual device runs the chip when one is (and when anything else needs to
// know), dating each packet when it would have gone out. Everything else is
// done when it is submitted. Callbacks run only inside event calls, and the
// synchronous transfers are event calls too, so a callback of a bulk IN in
// flight can run inside libusb_bulk_transfer or libusb_control_transfer.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "export.h"
#include "host_wait.h"
#include "libusb_objects.h"
#include "usb_descriptors.h"

namespace vd {

namespace {

constexpr size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
// What libusb_handle_events and the synchronous transfers wait at most per call.
constexpr timeval kLongWait{60, 0};

libusb_transfer_status status_of(int result) {
    switch (result) {
        case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_INTERRUPTED: return LIBUSB_TRANSFER_CANCELLED;
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
        default: return result < 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
    }
}

// What a synchronous transfer returns for the status it ended with (sync.c).
int error_of(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_IO;
        default: return LIBUSB_ERROR_OTHER;
    }
}

bool is_device_endpoint(unsigned char endpoint) { return endpoint == kEndpointIn || endpoint == kEndpointOut; }

// Does at submission what needs no waiting: a bulk OUT or a control transfer.
void run_at_once(Flight& flight) {
    libusb_transfer* transfer = flight.transfer;
    PluggedDevice& model = *flight.device;
    if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK) {
        flight.result = model.bulk_out(transfer->buffer, transfer->length, &flight.actual);
    } else {
        const uint8_t* setup = transfer->buffer;
        const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
        const uint16_t index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
        const uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
        uint8_t* data = transfer->buffer + kSetupSize;
        const bool standard = (setup[0] & (0x03 << 5)) == LIBUSB_REQUEST_TYPE_STANDARD;
        flight.result = standard ? standard_request(model, setup[0], setup[1], value, index, data, length)
                                 : model.control(setup[0], setup[1], value, index, data, length);
        flight.actual = std::max(flight.result, 0);
    }
    flight.ended_at = Clock::now();
}

// Checks a transfer as the kernel would on submission; 0 if it may go.
int refusal_of(const libusb_transfer* transfer) {
    if (transfer->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    switch (transfer->type) {
        case LIBUSB_TRANSFER_TYPE_CONTROL: {
            if (transfer->length < static_cast<int>(kSetupSize)) return LIBUSB_ERROR_INVALID_PARAM;
            const int length = transfer->buffer[6] | (transfer->buffer[7] << 8);
            return static_cast<int>(kSetupSize) + length > transfer->length ? LIBUSB_ERROR_INVALID_PARAM : 0;
        }
        // The FT232H has its two bulk endpoints only: anything else is refused by usbfs.
        case LIBUSB_TRANSFER_TYPE_BULK: return is_device_endpoint(transfer->endpoint) ? 0 : LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TYPE_INTERRUPT: return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
            return is_device_endpoint(transfer->endpoint) ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_ERROR_IO;
        default: return LIBUSB_ERROR_INVALID_PARAM;
    }
}

std::list<Flight>::iterator find_flight(libusb_context& context, const libusb_transfer* transfer) {
    return std::find_if(context.flights.begin(), context.flights.end(),
                        [transfer](const Flight& flight) { return flight.transfer == transfer; });
}

// Runs the chip and takes out the transfers whose end the host may learn of
// by `now`, in the order they ended; *wake gets when to look again.
std::list<Flight> take_ended(libusb_context& context, Clock::time_point now, Clock::time_point* wake) {
    std::lock_guard<std::mutex> lock(context.mutex);
    *wake = Clock::time_point::max();
    std::vector<PluggedDevice*> devices;
    for (const Flight& flight : context.flights)
        if (flight.bulk_in && !flight.in.ended &&
            std::find(devices.begin(), devices.end(), flight.device.get()) == devices.end())
            devices.push_back(flight.device.get());
    for (PluggedDevice* device : devices) *wake = std::min(*wake, device->run_in(now, true));
    std::list<Flight> ended;
    for (auto it = context.flights.begin(); it != context.flights.end();) {
        const Flight& flight = *it;
        if (flight.bulk_in && !flight.in.ended) {
            ++it;
            continue;
        }
        // A cancelled transfer comes back once the cancellation is through.
        const Clock::time_point back =
            flight.bulk_in ? std::max(flight.in.ended_at, flight.in.given_back) : flight.ended_at;
        if (back <= now) {
            ended.splice(ended.end(), context.flights, it++);
        } else {
            *wake = std::min(*wake, back);
            ++it;
        }
    }
    ended.sort([](const Flight& a, const Flight& b) {
        const auto when = [](const Flight& flight) { return flight.bulk_in ? flight.in.ended_at : flight.ended_at; };
        return when(a) < when(b);
    });
    return ended;
}

void give_back(std::list<Flight>& ended) {
    while (!ended.empty()) {
        libusb_transfer* transfer = ended.front().transfer;
        const Flight& flight = ended.front();
        const int result = flight.bulk_in ? flight.in.result : flight.result;
        transfer->actual_length = flight.bulk_in ? flight.in.actual : flight.actual;
        transfer->status = status_of(result);
        ended.pop_front();
        const bool free_transfer = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (transfer->callback) transfer->callback(transfer);
        if (free_transfer) libusb_free_transfer(transfer);
    }
}

// Holds the right to handle a context's events.
class EventHandler {
public:
    explicit EventHandler(libusb_context& context) : context_(context) {}
    ~EventHandler() {
        {
            std::lock_guard<std::mutex> lock(context_.mutex);
            context_.handling = false;
        }
        context_.handler_done.notify_all();
    }
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

private:
    libusb_context& context_;
};

void LIBUSB_CALL mark_completed(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// A synchronous transfer, as sync.c runs it: submit, then handle events
// until it is back (a signal does not end it).
int run_synchronously(libusb_device_handle* handle, uint8_t type, unsigned char endpoint, unsigned char* buffer,
                      int length, unsigned int timeout, int* actual) {
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
    int completed = 0;
    transfer->dev_handle = handle;
    transfer->endpoint = endpoint;
    transfer->type = type;
    transfer->timeout = timeout;
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->callback = mark_completed;
    transfer->user_data = &completed;
    int result = libusb_submit_transfer(transfer);
    if (result < 0) {
        libusb_free_transfer(transfer);
        return result;
    }
    libusb_context* context = handle->device->context;
    while (!completed) {
        result = libusb_handle_events_completed(context, &completed);
        if (result < 0) {
            if (result != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
            continue;
        }
        if (transfer->dev_handle == nullptr) {
            // The handle was closed meanwhile.
            transfer->status = LIBUSB_TRANSFER_NO_DEVICE;
            completed = 1;
        }
    }
    if (actual) *actual = transfer->actual_length;
    result = error_of(transfer->status);
    if (result == LIBUSB_SUCCESS && type == LIBUSB_TRANSFER_TYPE_CONTROL) result = transfer->actual_length;
    libusb_free_transfer(transfer);
    return result;
}

}  // namespace

libusb_context& context_of(libusb_context* context) {
    // Never destroyed, like the registry: it may outlive static destruction.
    static libusb_context* shared = new libusb_context;
    return context ? *context : *shared;
}

void drop_transfers(libusb_device_handle* handle) {
    libusb_context& context = context_of(handle->device->context);
    std::lock_guard<std::mutex> lock(context.mutex);
    for (auto it = context.flights.begin(); it != context.flights.end();) {
        if (it->transfer->dev_handle != handle) {
            ++it;
            continue;
        }
        if (it->bulk_in) it->device->forget_in(it->in);
        it->transfer->dev_handle = nullptr;
        it = context.flights.erase(it);
    }
}

}  // namespace vd

using vd::Clock;

extern "C" {

VD_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    const size_t size =
        sizeof(libusb_transfer) + static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (transfer) transfer->num_iso_packets = iso_packets;
    return transfer;
}

VD_EXPORT void libusb_free_transfer(libusb_transfer* transfer) {
    // As in libusb, the handle it was filled with may be closed by now, and
    // freeing a transfer still in flight is the caller's fault.
    if (!transfer) return;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

VD_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
    libusb_device_handle* handle = transfer->dev_handle;
    if (!handle) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_context& context = vd::context_of(handle->device->context);
    std::lock_guard<std::mutex> lock(context.mutex);
    if (vd::find_flight(context, transfer) != context.flights.end()) return LIBUSB_ERROR_BUSY;
    const std::shared_ptr<vd::PluggedDevice>& device = handle->device->model;
    if (!device->plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (const int refused = vd::refusal_of(transfer)) return refused;
    vd::Flight& flight = context.flights.emplace_back();
    flight.transfer = transfer;
    flight.device = device;
    flight.bulk_in = transfer->type == LIBUSB_TRANSFER_TYPE_BULK && transfer->endpoint == vd::kEndpointIn;
    if (!flight.bulk_in) {
        vd::run_at_once(flight);
        vd::notify_change();
        return LIBUSB_SUCCESS;
    }
    vd::InRequest& request = flight.in;
    request.buffer = transfer->buffer;
    request.length = transfer->length;
    request.submitted = Clock::now();
    // libusb reads a zero timeout as "wait forever".
    if (transfer->timeout > 0) request.timeout_at = request.submitted + std::chrono::milliseconds(transfer->timeout);
    const int result = device->submit_in(request);
    if (result < 0) context.flights.pop_back();
    return result;
}

VD_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    if (!transfer->dev_handle) return LIBUSB_ERROR_NOT_FOUND;
    libusb_context& context = vd::context_of(transfer->dev_handle->device->context);
    std::lock_guard<std::mutex> lock(context.mutex);
    const auto flight = vd::find_flight(context, transfer);
    if (flight == context.flights.end() || flight->cancel_requested) return LIBUSB_ERROR_NOT_FOUND;
    flight->cancel_requested = true;
    if (flight->bulk_in) return flight->device->cancel_in(flight->in);
    return flight->device->plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

VD_EXPORT int libusb_handle_events_timeout_completed(libusb_context* context_handle, struct timeval* tv,
                                                     int* completed) {
    if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_context& context = vd::context_of(context_handle);
    const auto deadline = Clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    {
        std::unique_lock<std::mutex> lock(context.mutex);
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
    const vd::EventHandler handling(context);
    for (;;) {
        const std::uint64_t seen = vd::change_count();
        const auto now = Clock::now();
        Clock::time_point wake;
        std::list<vd::Flight> ended = vd::take_ended(context, now, &wake);
        if (!ended.empty()) {
            vd::give_back(ended);
            return LIBUSB_SUCCESS;
        }
        if ((completed && *completed) || now >= deadline) return LIBUSB_SUCCESS;
        if (!vd::wait_for_change(seen, std::min(wake, deadline))) return LIBUSB_ERROR_INTERRUPTED;
    }
}

VD_EXPORT int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

VD_EXPORT int libusb_handle_events_completed(libusb_context* context, int* completed) {
    timeval wait = vd::kLongWait;
    return libusb_handle_events_timeout_completed(context, &wait, completed);
}

VD_EXPORT int libusb_handle_events(libusb_context* context) { return libusb_handle_events_completed(context, nullptr); }

VD_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                   int length, int* actual_length, unsigned int timeout) {
    return vd::run_synchronously(handle, LIBUSB_TRANSFER_TYPE_BULK, endpoint, data, length, timeout, actual_length);
}

VD_EXPORT int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                        int length, int* actual_length, unsigned int timeout) {
    return vd::run_synchronously(handle, LIBUSB_TRANSFER_TYPE_INTERRUPT, endpoint, data, length, timeout,
                                 actual_length);
}

VD_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                      uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                      unsigned int timeout) {
    std::vector<unsigned char> buffer(vd::kSetupSize + length);
    libusb_fill_control_setup(buffer.data(), request_type, request, value, index, length);
    const bool device_to_host = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    if (!device_to_host && length > 0) std::memcpy(buffer.data() + vd::kSetupSize, data, length);
    const int result = vd::run_synchronously(handle, LIBUSB_TRANSFER_TYPE_CONTROL, 0, buffer.data(),
                                             static_cast<int>(buffer.size()), timeout, nullptr);
    if (device_to_host && result > 0) std::memcpy(data, buffer.data() + vd::kSetupSize, static_cast<size_t>(result));
    return result;
}

}  // extern "C"
