// The calls about the library itself rather than a device: options, logging,
// capabilities, version, and hotplug, which it does not offer.
#include <libusb-1.0/libusb.h>

#include "export.h"

extern "C" {

VD_EXPORT int libusb_has_capability(uint32_t capability) { return capability == LIBUSB_CAP_HAS_CAPABILITY; }

VD_EXPORT const libusb_version* libusb_get_version() {
    static constexpr libusb_version kVersion = {1, 0, 26, 0, "", "virtual device"};
    return &kVersion;
}

VD_EXPORT int libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }
VD_EXPORT void libusb_set_debug(libusb_context*, int) {}
VD_EXPORT void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
VD_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_SUCCESS; }

// libusb_has_capability says there is no hotplug.
VD_EXPORT int libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn,
                                               void*, libusb_hotplug_callback_handle*) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_EXPORT void libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}
VD_EXPORT void* libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }

}  // extern "C"
