// libusb's transfers on the virtual chip, as libusb 1.0.26 has them on Linux.
// Bulk INs are the host controller's once submitted: the chip fills them one
// after the other, whether or not a host thread is in an event call; the
// virtual device runs the chip when one is (and when anything else needs to
// know), dating each packet when it would have gone out. Everything else is
// done when it is submitted. The event calls (libusb/event_loop.cpp) take
// out the transfers that have ended.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <vector>

#include "export.h"
#include "host_wait.h"
#include "libusb_objects.h"
#include "surface_hooks.h"
#include "usb_descriptors.h"

namespace vd {

namespace {

constexpr size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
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

libusb_context* vd::usb::context_of(libusb_device_handle* handle) { return handle->device->context; }

vd::usb::EventContext& vd::usb::events_of(libusb_context* context) { return vd::context_of(context); }

// Takes out the transfers whose end the host may learn of by `now`, in the
// order they ended.
std::vector<libusb_transfer*> libusb_context::take_ended(vd::Clock::time_point now, vd::Clock::time_point* wake) {
    using vd::Flight;
    std::lock_guard<std::mutex> lock(mutex);
    *wake = vd::Clock::time_point::max();
    std::vector<vd::PluggedDevice*> devices;
    for (const Flight& flight : flights)
        if (flight.bulk_in && !flight.in.ended &&
            std::find(devices.begin(), devices.end(), flight.device.get()) == devices.end())
            devices.push_back(flight.device.get());
    for (vd::PluggedDevice* device : devices) *wake = std::min(*wake, device->run_in(now, true));
    std::list<Flight> ended;
    for (auto it = flights.begin(); it != flights.end();) {
        const Flight& flight = *it;
        if (flight.bulk_in && !flight.in.ended) {
            ++it;
            continue;
        }
        // A cancelled transfer comes back once the cancellation is through.
        const vd::Clock::time_point back =
            flight.bulk_in ? std::max(flight.in.ended_at, flight.in.given_back) : flight.ended_at;
        if (back <= now) {
            ended.splice(ended.end(), flights, it++);
        } else {
            *wake = std::min(*wake, back);
            ++it;
        }
    }
    ended.sort([](const Flight& a, const Flight& b) {
        const auto when = [](const Flight& flight) { return flight.bulk_in ? flight.in.ended_at : flight.ended_at; };
        return when(a) < when(b);
    });
    std::vector<libusb_transfer*> transfers;
    for (const Flight& flight : ended) {
        libusb_transfer* transfer = flight.transfer;
        transfer->actual_length = flight.bulk_in ? flight.in.actual : flight.actual;
        transfer->status = vd::status_of(flight.bulk_in ? flight.in.result : flight.result);
        transfers.push_back(transfer);
    }
    return transfers;
}

using vd::Clock;

extern "C" {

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

}  // extern "C"
