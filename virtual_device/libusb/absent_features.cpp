// What no device here has: USB 3 descriptors and streams, device memory, and
// file descriptors of the system's own devices. Each call says so as libusb
// does for a device or platform without it.
#include <libusb-1.0/libusb.h>

#include "export.h"

extern "C" {

// There is no system file descriptor to wrap, so no handle is ever written.
VD_EXPORT int libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
// Every descriptor getter here fails, so callers never get a descriptor to pass to the matching
// free function.
VD_EXPORT int libusb_get_bos_descriptor(libusb_device_handle*, libusb_bos_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
// There is nothing to free, because the getter never allocates a descriptor.
VD_EXPORT void libusb_free_bos_descriptor(libusb_bos_descriptor*) {}
// The USB 3 capability descriptors below all answer NOT_SUPPORTED, as a device without a BOS
// descriptor does.
VD_EXPORT int libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const libusb_endpoint_descriptor*,
                                                          libusb_ss_endpoint_companion_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_EXPORT void libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor*) {}
VD_EXPORT int libusb_get_usb_2_0_extension_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                      libusb_usb_2_0_extension_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_EXPORT void libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor*) {}
VD_EXPORT int libusb_get_ss_usb_device_capability_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                             libusb_ss_usb_device_capability_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_EXPORT void libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor*) {}
VD_EXPORT int libusb_get_container_id_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                 libusb_container_id_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_EXPORT void libusb_free_container_id_descriptor(libusb_container_id_descriptor*) {}
// Bulk streams exist only on USB 3 endpoints, so both allocating and freeing them fail.
VD_EXPORT int libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_EXPORT int libusb_free_streams(libusb_device_handle*, unsigned char*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
// Returning nullptr is libusb's answer when device memory cannot be had, so callers fall back to
// their own buffers. The matching free reports NOT_SUPPORTED.
VD_EXPORT unsigned char* libusb_dev_mem_alloc(libusb_device_handle*, size_t) { return nullptr; }
VD_EXPORT int libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
// Setting a stream id is ignored, so getting it always gives 0, as for a transfer that never had a
// stream.
VD_EXPORT void libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}
VD_EXPORT uint32_t libusb_transfer_get_stream_id(libusb_transfer*) { return 0; }

}  // extern "C"
