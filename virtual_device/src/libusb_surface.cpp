// The libusb-1.0 API as libftdi1 and libftdipp1 use it, backed by plugged
// virtual devices. Asynchronous transfers run, in submission order, inside
// libusb_handle_events_*, so a read submitted before a write sees its answer.
// A bulk IN runs as from the moment it was submitted: the chip fills it
// while the host's thread is busy elsewhere, as a host controller would.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "clock.h"
#include "device_registry.h"
#include "export.h"

namespace {

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint16_t kBcdDevice = 0x0900;  // FT232H
constexpr uint8_t kConfigurationValue = 1;
constexpr size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

struct QueuedTransfer {
    libusb_transfer* transfer;
    vd::Clock::time_point submitted;
    vd::Clock::time_point cancelled = vd::Clock::time_point::max();
};

}  // namespace

struct libusb_context {
    std::mutex mutex;
    std::deque<QueuedTransfer> queue;
};

struct libusb_device {
    std::atomic<int> references{1};
    libusb_context* context;
    std::shared_ptr<vd::PluggedDevice> model;
};

struct libusb_device_handle {
    libusb_device* device;
};

namespace {

libusb_context& default_context() {
    // Never destroyed, like the registry: it may outlive static destruction.
    static libusb_context* context = new libusb_context;
    return *context;
}

libusb_context& context_of(libusb_context* context) { return context ? *context : default_context(); }

vd::PluggedDevice& model_of(libusb_device_handle* handle) { return *handle->device->model; }

// Runs a transfer as the hardware would and reports it as libusb's async API does.
void run(const QueuedTransfer& queued) {
    libusb_transfer* transfer = queued.transfer;
    libusb_device_handle* handle = transfer->dev_handle;
    int result = LIBUSB_ERROR_NOT_SUPPORTED;
    int actual = 0;
    if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK && transfer->endpoint == kEndpointIn && transfer->length >= 0) {
        result = model_of(handle).bulk_in(transfer->buffer, transfer->length, transfer->timeout, queued.submitted,
                                          queued.cancelled, &actual);
    } else if (queued.cancelled != vd::Clock::time_point::max()) {
        result = LIBUSB_ERROR_INTERRUPTED;
    } else if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK) {
        result = libusb_bulk_transfer(handle, transfer->endpoint, transfer->buffer, transfer->length, &actual,
                                      transfer->timeout);
    } else if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL && transfer->length >= static_cast<int>(kSetupSize)) {
        const uint8_t* setup = transfer->buffer;
        const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
        const uint16_t index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
        const uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
        result = libusb_control_transfer(handle, setup[0], setup[1], value, index, transfer->buffer + kSetupSize,
                                         length, transfer->timeout);
        actual = result < 0 ? 0 : result;
    }
    transfer->actual_length = actual;
    switch (result) {
        case LIBUSB_ERROR_TIMEOUT: transfer->status = LIBUSB_TRANSFER_TIMED_OUT; break;
        case LIBUSB_ERROR_INTERRUPTED: transfer->status = LIBUSB_TRANSFER_CANCELLED; break;
        case LIBUSB_ERROR_NO_DEVICE: transfer->status = LIBUSB_TRANSFER_NO_DEVICE; break;
        case LIBUSB_ERROR_PIPE: transfer->status = LIBUSB_TRANSFER_STALL; break;
        case LIBUSB_ERROR_OVERFLOW: transfer->status = LIBUSB_TRANSFER_OVERFLOW; break;
        default: transfer->status = result < 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
    }
}

void finish(libusb_transfer* transfer) {
    const bool free_transfer = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
    if (transfer->callback) transfer->callback(transfer);
    if (free_transfer) libusb_free_transfer(transfer);
}

void fill_config(libusb_config_descriptor& config, libusb_interface& interface, libusb_interface_descriptor& setting,
                 libusb_endpoint_descriptor* endpoints, uint16_t max_packet_size) {
    for (int i = 0; i < 2; ++i) {
        libusb_endpoint_descriptor& endpoint = endpoints[i];
        endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
        endpoint.bEndpointAddress = i == 0 ? kEndpointIn : kEndpointOut;
        endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        endpoint.wMaxPacketSize = max_packet_size;
    }
    setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    setting.bDescriptorType = LIBUSB_DT_INTERFACE;
    setting.bNumEndpoints = 2;
    setting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    setting.bInterfaceSubClass = 0xFF;
    setting.bInterfaceProtocol = 0xFF;
    setting.iInterface = 2;
    setting.endpoint = endpoints;
    interface.altsetting = &setting;
    interface.num_altsetting = 1;
    config.bLength = LIBUSB_DT_CONFIG_SIZE;
    config.bDescriptorType = LIBUSB_DT_CONFIG;
    config.wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    config.bNumInterfaces = 1;
    config.bConfigurationValue = kConfigurationValue;
    config.bmAttributes = 0x80;  // bus powered
    config.MaxPower = 45;        // 90 mA
    config.interface = &interface;
}

// One allocation holds a configuration descriptor and everything it points to.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor setting;
    libusb_endpoint_descriptor endpoints[2];
};

}  // namespace

extern "C" {

VD_EXPORT int libusb_init(libusb_context** context) {
    if (context) *context = new libusb_context;
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_exit(libusb_context* context) { delete context; }

VD_EXPORT ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    const auto plugged = vd::DeviceRegistry::instance().plugged();
    auto* devices = new libusb_device*[plugged.size() + 1];
    for (size_t i = 0; i < plugged.size(); ++i) devices[i] = new libusb_device{{1}, context, plugged[i]};
    devices[plugged.size()] = nullptr;
    *list = devices;
    return static_cast<ssize_t>(plugged.size());
}

VD_EXPORT void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    if (unref_devices)
        for (libusb_device** device = list; *device; ++device) libusb_unref_device(*device);
    delete[] list;
}

VD_EXPORT libusb_device* libusb_ref_device(libusb_device* device) {
    device->references.fetch_add(1);
    return device;
}

VD_EXPORT void libusb_unref_device(libusb_device* device) {
    if (device && device->references.fetch_sub(1) == 1) delete device;
}

VD_EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = device->model->vendor();
    descriptor->idProduct = device->model->product();
    descriptor->bcdDevice = kBcdDevice;
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    descriptor->iSerialNumber = 3;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config) {
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    auto* block = new ConfigBlock{};
    fill_config(block->config, block->interface, block->setting, block->endpoints,
                static_cast<uint16_t>(device->model->max_packet_size()));
    *config = &block->config;
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    // config is the first member of its ConfigBlock (a standard-layout type).
    delete reinterpret_cast<ConfigBlock*>(config);
}

VD_EXPORT uint8_t libusb_get_bus_number(libusb_device*) { return 1; }

VD_EXPORT uint8_t libusb_get_device_address(libusb_device* device) {
    return static_cast<uint8_t>(device->model->id() % 127 + 1);
}

VD_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    const int result = device->model->open();
    if (result < 0) return result;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_close(libusb_device_handle* handle) {
    if (!handle) return;
    model_of(handle).close(handle);
    libusb_unref_device(handle->device);
    delete handle;
}

VD_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }

VD_EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    *configuration = kConfigurationValue;
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    return configuration == kConfigurationValue || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

VD_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    return model_of(handle).claim(handle, interface_number);
}

VD_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    return model_of(handle).release(handle, interface_number);
}

VD_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int) {
    // No kernel driver is bound to a virtual device; 0 keeps libftdi from reading errno.
    return model_of(handle).plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

VD_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int) {
    return model_of(handle).plugged() ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

VD_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

VD_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                 int length) {
    vd::PluggedDevice& model = model_of(handle);
    if (!model.plugged()) return LIBUSB_ERROR_NO_DEVICE;
    char text[32];
    switch (index) {
        case 1: std::snprintf(text, sizeof text, "FTDI"); break;
        case 2: std::snprintf(text, sizeof text, "Virtual FT232H"); break;
        case 3: std::snprintf(text, sizeof text, "VD%06d", model.id()); break;
        default: return LIBUSB_ERROR_PIPE;
    }
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const size_t size = std::min(std::strlen(text), static_cast<size_t>(length - 1));
    std::memcpy(data, text, size);
    data[size] = 0;
    return static_cast<int>(size);
}

VD_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                      uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                      unsigned int) {
    return model_of(handle).control(request_type, request, value, index, data, length);
}

VD_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                   int length, int* actual_length, unsigned int timeout) {
    int transferred = 0;
    int result = LIBUSB_ERROR_INVALID_PARAM;
    if (length >= 0 && endpoint == kEndpointIn)
        result = model_of(handle).bulk_in(data, length, timeout, vd::Clock::now(), vd::Clock::time_point::max(),
                                          &transferred);
    else if (length >= 0 && endpoint == kEndpointOut)
        result = model_of(handle).bulk_out(data, length, &transferred);
    if (actual_length) *actual_length = transferred;
    return result;
}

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
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK && transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    libusb_context& context = context_of(handle->device->context);
    std::lock_guard<std::mutex> lock(context.mutex);
    for (const auto& queued : context.queue)
        if (queued.transfer == transfer) return LIBUSB_ERROR_BUSY;
    context.queue.push_back(QueuedTransfer{transfer, vd::Clock::now()});
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    if (!transfer->dev_handle) return LIBUSB_ERROR_NOT_FOUND;
    libusb_context& context = context_of(transfer->dev_handle->device->context);
    std::lock_guard<std::mutex> lock(context.mutex);
    for (auto& queued : context.queue)
        if (queued.transfer == transfer && queued.cancelled == vd::Clock::time_point::max()) {
            // A bulk IN keeps what arrived until now, as the kernel reports it.
            queued.cancelled = vd::Clock::now();
            return LIBUSB_SUCCESS;
        }
    return LIBUSB_ERROR_NOT_FOUND;
}

VD_EXPORT int libusb_handle_events_timeout_completed(libusb_context* context, struct timeval*, int* completed) {
    libusb_context& events = context_of(context);
    // Only what was submitted before this call runs now: a callback that
    // resubmits waits for the next call, as with a real event loop.
    std::deque<QueuedTransfer> batch;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        batch.swap(events.queue);
    }
    while (!batch.empty() && !(completed && *completed)) {
        const QueuedTransfer queued = batch.front();
        batch.pop_front();
        run(queued);
        finish(queued.transfer);
    }
    if (!batch.empty()) {
        std::lock_guard<std::mutex> lock(events.mutex);
        events.queue.insert(events.queue.begin(), batch.begin(), batch.end());
    }
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

}  // extern "C"
