// The libusb-1.0 API for devices, handles and descriptors, backed by plugged
// virtual devices; transfers and events are in event_loop.cpp. Where the
// FT232H has no such thing (a kernel driver, alternate settings, a parent
// hub in the list), each call returns what libusb returns for that.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>

#include "device_registry.h"
#include "export.h"
#include "libusb_objects.h"
#include "usb_descriptors.h"

using vd::model_of;

extern "C" {

VD_EXPORT int libusb_init(libusb_context** context) {
    if (context) *context = new libusb_context;
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_exit(libusb_context* context) { delete context; }

VD_EXPORT void libusb_set_debug(libusb_context*, int) {}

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
    *descriptor = vd::device_descriptor(*device->model);
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config) {
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = vd::new_config_descriptor(*device->model);
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) { vd::free_config_descriptor(config); }

VD_EXPORT uint8_t libusb_get_bus_number(libusb_device*) { return 1; }

VD_EXPORT uint8_t libusb_get_device_address(libusb_device* device) {
    return static_cast<uint8_t>(device->model->id() % 127 + 1);
}

// Each virtual device has a root-hub port of its own; the hub itself is not in the list.
VD_EXPORT uint8_t libusb_get_port_number(libusb_device* device) {
    return static_cast<uint8_t>(device->model->id() % 255 + 1);
}

VD_EXPORT int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    if (port_numbers_len <= 0) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = libusb_get_port_number(device);
    return 1;
}

VD_EXPORT libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }

VD_EXPORT int libusb_get_device_speed(libusb_device* device) { return vd::speed_of(*device->model); }

VD_EXPORT int libusb_get_max_iso_packet_size(libusb_device* device, unsigned char endpoint) {
    if (endpoint != vd::kEndpointIn && endpoint != vd::kEndpointOut) return LIBUSB_ERROR_NOT_FOUND;
    // A bulk endpoint: its wMaxPacketSize, as libusb computes it.
    return device->model->max_packet_size() & 0x07FF;
}

VD_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    const int result = device->model->open();
    if (result < 0) return result;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_close(libusb_device_handle* handle) {
    if (!handle) return;
    vd::drop_transfers(handle);
    model_of(handle).close(handle);
    libusb_unref_device(handle->device);
    delete handle;
}

VD_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }

VD_EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    *configuration = vd::kConfigurationValue;
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    return configuration == vd::kConfigurationValue || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

VD_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    return model_of(handle).claim(handle, interface_number);
}

VD_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    return model_of(handle).release(handle, interface_number);
}

VD_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                               int alternate_setting) {
    vd::PluggedDevice& model = model_of(handle);
    if (!model.plugged()) return LIBUSB_ERROR_NO_DEVICE;
    // libusb asks that the interface be claimed; the FT232H has setting 0 alone.
    if (interface_number != 0 || !model.claimed()) return LIBUSB_ERROR_NOT_FOUND;
    return alternate_setting == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

VD_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    return endpoint == vd::kEndpointIn || endpoint == vd::kEndpointOut ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

VD_EXPORT int libusb_reset_device(libusb_device_handle* handle) { return model_of(handle).reset_port(); }

VD_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int) {
    // No kernel driver is bound to a virtual device; 0 keeps libftdi from reading errno.
    return model_of(handle).plugged() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

VD_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    vd::PluggedDevice& model = model_of(handle);
    if (!model.plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    // The kernel finds no driver to bind, which is no error; a claimed
    // interface keeps its claim.
    return model.claimed() ? LIBUSB_ERROR_BUSY : LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int) {
    return model_of(handle).plugged() ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

VD_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

VD_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                 int length) {
    vd::PluggedDevice& model = model_of(handle);
    if (!model.plugged()) return LIBUSB_ERROR_NO_DEVICE;
    const auto text = vd::string_descriptor(model, index);
    if (!text) return LIBUSB_ERROR_PIPE;
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const size_t size = std::min(text->size(), static_cast<size_t>(length - 1));
    std::memcpy(data, text->data(), size);
    data[size] = 0;
    return static_cast<int>(size);
}

VD_EXPORT const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

// libusb's English texts.
VD_EXPORT const char* libusb_strerror(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "Success";
        case LIBUSB_ERROR_IO: return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
        case LIBUSB_ERROR_BUSY: return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW: return "Overflow";
        case LIBUSB_ERROR_PIPE: return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
        case LIBUSB_ERROR_OTHER: return "Other error";
        default: return "Unknown error";
    }
}

}  // extern "C"
