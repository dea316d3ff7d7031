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

#include "chip_device.h"
#include "host_wait.h"
#include "libusb_objects.h"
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

// What usbfs refuses of a transfer libusb let through; 0 if it may go.
int refusal_of(const libusb_transfer* transfer) {
    switch (transfer->type) {
        case LIBUSB_TRANSFER_TYPE_CONTROL: return 0;
        // The FT232H has its two bulk endpoints only: anything else is refused by usbfs.
        case LIBUSB_TRANSFER_TYPE_BULK: return is_device_endpoint(transfer->endpoint) ? 0 : LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TYPE_INTERRUPT: return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
            return is_device_endpoint(transfer->endpoint) ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_ERROR_IO;
        default: return LIBUSB_ERROR_INVALID_PARAM;
    }
}

std::list<Flight>::iterator find_flight(ChipEvents& context, const libusb_transfer* transfer) {
    return std::find_if(context.flights.begin(), context.flights.end(),
                        [transfer](const Flight& flight) { return flight.transfer == transfer; });
}

ChipEvents& events_of(const libusb_transfer* transfer) {
    return static_cast<ChipEvents&>(usb::events_of(usb::context_of(transfer->dev_handle)));
}

}  // namespace

// As libusb_close does: the handle's transfers still in flight are unlinked
// and their dev_handle cleared; their callbacks never come.
void ChipDevice::close(libusb_device_handle* handle) {
    {
        auto& context = static_cast<ChipEvents&>(usb::events_of(usb::context_of(handle)));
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
    model_->close(handle);
}

bool ChipDevice::in_flight(const libusb_transfer* transfer) {
    ChipEvents& context = events_of(transfer);
    std::lock_guard<std::mutex> lock(context.mutex);
    return find_flight(context, transfer) != context.flights.end();
}

int ChipDevice::submit(libusb_transfer* transfer) {
    if (const int refused = refusal_of(transfer)) return refused;
    ChipEvents& context = events_of(transfer);
    std::lock_guard<std::mutex> lock(context.mutex);
    Flight& flight = context.flights.emplace_back();
    flight.transfer = transfer;
    flight.device = model_;
    flight.bulk_in = transfer->type == LIBUSB_TRANSFER_TYPE_BULK && transfer->endpoint == kEndpointIn;
    if (!flight.bulk_in) {
        run_at_once(flight);
        notify_change();
        return LIBUSB_SUCCESS;
    }
    InRequest& request = flight.in;
    request.buffer = transfer->buffer;
    request.length = transfer->length;
    request.submitted = Clock::now();
    // libusb reads a zero timeout as "wait forever".
    if (transfer->timeout > 0) request.timeout_at = request.submitted + std::chrono::milliseconds(transfer->timeout);
    const int result = model_->submit_in(request);
    if (result < 0) context.flights.pop_back();
    return result;
}

int ChipDevice::cancel(libusb_transfer* transfer) {
    ChipEvents& context = events_of(transfer);
    std::lock_guard<std::mutex> lock(context.mutex);
    const auto flight = find_flight(context, transfer);
    if (flight == context.flights.end() || flight->cancel_requested) return LIBUSB_ERROR_NOT_FOUND;
    flight->cancel_requested = true;
    if (flight->bulk_in) return flight->device->cancel_in(flight->in);
    return flight->device->plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

ChipEvents::~ChipEvents() {
    for (const Flight& flight : flights)
        if (flight.bulk_in) flight.device->forget_in(flight.in);
}

// Takes out the transfers whose end the host may learn of by `now`, in the
// order they ended.
std::vector<libusb_transfer*> ChipEvents::take_ended(Clock::time_point now, Clock::time_point* wake) {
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

}  // namespace vd
