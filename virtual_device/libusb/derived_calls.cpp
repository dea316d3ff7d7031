// The calls libusb makes from its others, made here the same way from the
// calls each kind of device answers (device lists, descriptors, open).
#include <libusb-1.0/libusb.h>

#include "export.h"

namespace {

const libusb_endpoint_descriptor* find_endpoint(const libusb_config_descriptor& config, unsigned char endpoint) {
    for (int i = 0; i < config.bNumInterfaces; ++i)
        for (int s = 0; s < config.interface[i].num_altsetting; ++s) {
            const libusb_interface_descriptor& setting = config.interface[i].altsetting[s];
            for (int e = 0; e < setting.bNumEndpoints; ++e)
                if (setting.endpoint[e].bEndpointAddress == endpoint) return &setting.endpoint[e];
        }
    return nullptr;
}

// The active configuration's endpoint descriptor of `endpoint`, copied:
// LIBUSB_ERROR_OTHER without a configuration, LIBUSB_ERROR_NOT_FOUND
// without that endpoint, or 0.
int endpoint_of(libusb_device* device, unsigned char endpoint, libusb_endpoint_descriptor* found) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) < 0) return LIBUSB_ERROR_OTHER;
    const libusb_endpoint_descriptor* descriptor = find_endpoint(*config, endpoint);
    if (descriptor) *found = *descriptor;
    libusb_free_config_descriptor(config);
    return descriptor ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

}  // namespace

extern "C" {

VD_EXPORT void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    if (unref_devices)
        for (libusb_device** device = list; *device; ++device) libusb_unref_device(*device);
    delete[] list;
}

// Every device here has its first configuration active.
VD_EXPORT int libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(device, 0, config);
}

VD_EXPORT int libusb_get_config_descriptor_by_value(libusb_device* device, uint8_t value,
                                                    libusb_config_descriptor** config) {
    libusb_device_descriptor descriptor{};
    const int described = libusb_get_device_descriptor(device, &descriptor);
    if (described < 0) return described;
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* candidate = nullptr;
        if (libusb_get_config_descriptor(device, index, &candidate) < 0) continue;
        if (candidate->bConfigurationValue == value) {
            *config = candidate;
            return LIBUSB_SUCCESS;
        }
        libusb_free_config_descriptor(candidate);
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

VD_EXPORT int libusb_get_port_path(libusb_context*, libusb_device* device, uint8_t* path, uint8_t path_length) {
    return libusb_get_port_numbers(device, path, path_length);
}

// The descriptor's wMaxPacketSize as it stands.
VD_EXPORT int libusb_get_max_packet_size(libusb_device* device, unsigned char endpoint) {
    libusb_endpoint_descriptor found{};
    const int result = endpoint_of(device, endpoint, &found);
    return result < 0 ? result : found.wMaxPacketSize;
}

// Bytes a microframe carries: the size, times the extra transactions an
// isochronous or interrupt endpoint at high speed declares.
VD_EXPORT int libusb_get_max_iso_packet_size(libusb_device* device, unsigned char endpoint) {
    libusb_endpoint_descriptor found{};
    const int result = endpoint_of(device, endpoint, &found);
    if (result < 0) return result;
    const int size = found.wMaxPacketSize & 0x07FF;
    const int type = found.bmAttributes & 0x03;
    const bool periodic =
        type == LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT;
    return periodic ? size * (1 + ((found.wMaxPacketSize >> 11) & 3)) : size;
}

// The first listed device with these ids, opened; NULL if none, or if it
// cannot be opened.
VD_EXPORT libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                uint16_t product) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(context, &list) < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    for (libusb_device** device = list; *device; ++device) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(*device, &descriptor) < 0) continue;
        if (descriptor.idVendor == vendor && descriptor.idProduct == product) {
            if (libusb_open(*device, &handle) < 0) handle = nullptr;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return handle;
}

}  // extern "C"
