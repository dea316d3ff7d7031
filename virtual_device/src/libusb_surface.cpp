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

// The context is heap-allocated and belongs to the caller until libusb_exit deletes it; a null
// out-pointer still returns success and allocates nothing.
VD_EXPORT int libusb_init(libusb_context** context) {
    if (context) *context = new libusb_context;
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_exit(libusb_context* context) { delete context; }

// Each call takes a snapshot of the registry's plugged devices and wraps each one in a new
// libusb_device holding one reference, so two lists give distinct wrappers for the same model. The
// array has one extra slot holding nullptr as its terminator, and the count leaves that slot out:
// three plugged devices give a four-slot array and a return of 3.
VD_EXPORT ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    const auto plugged = vd::DeviceRegistry::instance().plugged();
    auto* devices = new libusb_device*[plugged.size() + 1];
    for (size_t i = 0; i < plugged.size(); ++i) devices[i] = new libusb_device{{1}, context, plugged[i]};
    devices[plugged.size()] = nullptr;
    *list = devices;
    return static_cast<ssize_t>(plugged.size());
}

// The count is atomic, so references may be taken and dropped from different threads.
VD_EXPORT libusb_device* libusb_ref_device(libusb_device* device) {
    device->references.fetch_add(1);
    return device;
}

// Only the call that takes the count from 1 to 0 deletes the wrapper, which drops its share of the
// model; a null device is ignored.
VD_EXPORT void libusb_unref_device(libusb_device* device) {
    if (device && device->references.fetch_sub(1) == 1) delete device;
}

VD_EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    *descriptor = vd::device_descriptor(*device->model);
    return LIBUSB_SUCCESS;
}

// Only configuration index 0 exists. The descriptor comes from new_config_descriptor and goes back
// through libusb_free_config_descriptor.
VD_EXPORT int libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config) {
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = vd::new_config_descriptor(*device->model);
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) { vd::free_config_descriptor(config); }

// Every virtual device reports bus 1.
VD_EXPORT uint8_t libusb_get_bus_number(libusb_device*) { return 1; }

// Keeps the address in 1..127. Id 5 gives 6, and id 127 gives 1, the same as id 0, so addresses
// repeat once ids pass 126.
VD_EXPORT uint8_t libusb_get_device_address(libusb_device* device) {
    return static_cast<uint8_t>(device->model->id() % 127 + 1);
}

// Each virtual device has a root-hub port of its own; the hub itself is not in the list.
VD_EXPORT uint8_t libusb_get_port_number(libusb_device* device) {
    // Keeps the port in 1..255: id 300 gives 300 % 255 + 1 = 46.
    return static_cast<uint8_t>(device->model->id() % 255 + 1);
}

// The device hangs directly off an unlisted root hub, so the path is one port deep. It fills
// port_numbers[0] and returns depth 1; a length of zero or less returns LIBUSB_ERROR_OVERFLOW.
VD_EXPORT int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    if (port_numbers_len <= 0) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = libusb_get_port_number(device);
    return 1;
}

// No hub is listed, so no device has a parent.
VD_EXPORT libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }

VD_EXPORT int libusb_get_device_speed(libusb_device* device) { return vd::speed_of(*device->model); }

// The model refuses when unplugged or when an armed open fault fires, and then no handle is made.
// On success the handle takes its own device reference, so the caller may free the device list
// afterwards.
VD_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    const int result = device->model->open();
    if (result < 0) return result;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

// Transfers are unlinked first, so no callback reaches the handle after this. The model's close
// then drops any claim this handle still held. The device reference goes last, before the handle
// itself is freed.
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

// Selecting the single configuration or -1 succeeds and changes nothing; any other value gives
// LIBUSB_ERROR_NOT_FOUND.
VD_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    if (!model_of(handle).plugged()) return LIBUSB_ERROR_NO_DEVICE;
    return configuration == vd::kConfigurationValue || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

// The handle pointer is the claim holder, so a second handle on the same device gets
// LIBUSB_ERROR_BUSY.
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

// Only the endpoint number is checked; no halt state is changed here.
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

// 0 means no kernel driver is bound.
VD_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int) {
    return model_of(handle).plugged() ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// Accepted and ignored, since no kernel driver is ever bound.
VD_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

// An unknown index gives LIBUSB_ERROR_PIPE, as a stalled request does, and that check comes before
// the length check. The text is cut to length - 1 bytes and always NUL-terminated: a 20-character
// string into a 10-byte buffer copies 9 bytes and returns 9.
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

}  // extern "C"
