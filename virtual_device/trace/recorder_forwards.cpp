// The libusb-1.0 functions the recording layer passes on untouched: device
// facts (the device record holds them), transfer memory, event handling
// (recorded transfers end through the layer's own callback), and the rest of
// the API, so that whatever the program calls reaches the library below.
#include <libusb-1.0/libusb.h>

#include <cstdarg>

#include "below.h"

// Defines an exported function with the libusb name and the given signature. It holds a
// vd::trace::Depth for the length of the call and returns whatever the library below returns.
// `parameters` is the parenthesised parameter list and `arguments` the parenthesised names passed
// on. For example, FORWARD(int, libusb_has_capability, (uint32_t capability), (capability))
// becomes int libusb_has_capability(uint32_t capability) returning
// BELOW(libusb_has_capability)(capability). For void functions, `return` of a void call is valid
// C++, so one macro serves every return type. Each expansion must list the same arguments as its
// parameters, in the same order, or the call below gets the wrong values.
#define FORWARD(result, name, parameters, arguments) \
    VD_RECORD_EXPORT result name parameters {        \
        const vd::trace::Depth inside;               \
        return BELOW(name) arguments;                \
    }

extern "C" {

// Two of them are deprecated in libusb's header, and still part of its API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
FORWARD(void, libusb_set_debug, (libusb_context * ctx, int level), (ctx, level))
FORWARD(void, libusb_set_log_cb, (libusb_context * ctx, libusb_log_cb cb, int mode), (ctx, cb, mode))
FORWARD(const struct libusb_version*, libusb_get_version, (), ())
FORWARD(int, libusb_has_capability, (uint32_t capability), (capability))
FORWARD(const char*, libusb_error_name, (int errcode), (errcode))
FORWARD(int, libusb_setlocale, (const char* locale), (locale))
FORWARD(const char*, libusb_strerror, (int errcode), (errcode))
FORWARD(void, libusb_free_device_list, (libusb_device * *list, int unref_devices), (list, unref_devices))
FORWARD(libusb_device*, libusb_ref_device, (libusb_device * dev), (dev))
FORWARD(void, libusb_unref_device, (libusb_device * dev), (dev))
FORWARD(int, libusb_get_device_descriptor, (libusb_device * dev, struct libusb_device_descriptor* desc), (dev, desc))
FORWARD(int, libusb_get_active_config_descriptor, (libusb_device * dev, struct libusb_config_descriptor** config),
        (dev, config))
FORWARD(int, libusb_get_config_descriptor,
        (libusb_device * dev, uint8_t config_index, struct libusb_config_descriptor** config),
        (dev, config_index, config))
FORWARD(int, libusb_get_config_descriptor_by_value,
        (libusb_device * dev, uint8_t configuration_value, struct libusb_config_descriptor** config),
        (dev, configuration_value, config))
FORWARD(void, libusb_free_config_descriptor, (struct libusb_config_descriptor * config), (config))
FORWARD(int, libusb_get_ss_endpoint_companion_descriptor,
        (libusb_context * ctx, const struct libusb_endpoint_descriptor* endpoint,
         struct libusb_ss_endpoint_companion_descriptor** ep_comp),
        (ctx, endpoint, ep_comp))
FORWARD(void, libusb_free_ss_endpoint_companion_descriptor, (struct libusb_ss_endpoint_companion_descriptor * ep_comp),
        (ep_comp))
FORWARD(int, libusb_get_bos_descriptor, (libusb_device_handle * dev_handle, struct libusb_bos_descriptor** bos),
        (dev_handle, bos))
FORWARD(void, libusb_free_bos_descriptor, (struct libusb_bos_descriptor * bos), (bos))
FORWARD(int, libusb_get_usb_2_0_extension_descriptor,
        (libusb_context * ctx, struct libusb_bos_dev_capability_descriptor* dev_cap,
         struct libusb_usb_2_0_extension_descriptor** usb_2_0_extension),
        (ctx, dev_cap, usb_2_0_extension))
FORWARD(void, libusb_free_usb_2_0_extension_descriptor,
        (struct libusb_usb_2_0_extension_descriptor * usb_2_0_extension), (usb_2_0_extension))
FORWARD(int, libusb_get_ss_usb_device_capability_descriptor,
        (libusb_context * ctx, struct libusb_bos_dev_capability_descriptor* dev_cap,
         struct libusb_ss_usb_device_capability_descriptor** ss_usb_device_cap),
        (ctx, dev_cap, ss_usb_device_cap))
FORWARD(void, libusb_free_ss_usb_device_capability_descriptor,
        (struct libusb_ss_usb_device_capability_descriptor * ss_usb_device_cap), (ss_usb_device_cap))
FORWARD(int, libusb_get_container_id_descriptor,
        (libusb_context * ctx, struct libusb_bos_dev_capability_descriptor* dev_cap,
         struct libusb_container_id_descriptor** container_id),
        (ctx, dev_cap, container_id))
FORWARD(void, libusb_free_container_id_descriptor, (struct libusb_container_id_descriptor * container_id),
        (container_id))
FORWARD(uint8_t, libusb_get_bus_number, (libusb_device * dev), (dev))
FORWARD(uint8_t, libusb_get_port_number, (libusb_device * dev), (dev))
FORWARD(int, libusb_get_port_numbers, (libusb_device * dev, uint8_t* port_numbers, int port_numbers_len),
        (dev, port_numbers, port_numbers_len))
FORWARD(int, libusb_get_port_path, (libusb_context * ctx, libusb_device* dev, uint8_t* path, uint8_t path_length),
        (ctx, dev, path, path_length))
FORWARD(libusb_device*, libusb_get_parent, (libusb_device * dev), (dev))
FORWARD(uint8_t, libusb_get_device_address, (libusb_device * dev), (dev))
FORWARD(int, libusb_get_device_speed, (libusb_device * dev), (dev))
FORWARD(int, libusb_get_max_packet_size, (libusb_device * dev, unsigned char endpoint), (dev, endpoint))
FORWARD(int, libusb_get_max_iso_packet_size, (libusb_device * dev, unsigned char endpoint), (dev, endpoint))
FORWARD(int, libusb_wrap_sys_device, (libusb_context * ctx, intptr_t sys_dev, libusb_device_handle** dev_handle),
        (ctx, sys_dev, dev_handle))
FORWARD(libusb_device*, libusb_get_device, (libusb_device_handle * dev_handle), (dev_handle))
FORWARD(int, libusb_alloc_streams,
        (libusb_device_handle * dev_handle, uint32_t num_streams, unsigned char* endpoints, int num_endpoints),
        (dev_handle, num_streams, endpoints, num_endpoints))
FORWARD(int, libusb_free_streams, (libusb_device_handle * dev_handle, unsigned char* endpoints, int num_endpoints),
        (dev_handle, endpoints, num_endpoints))
FORWARD(unsigned char*, libusb_dev_mem_alloc, (libusb_device_handle * dev_handle, size_t length), (dev_handle, length))
FORWARD(int, libusb_dev_mem_free, (libusb_device_handle * dev_handle, unsigned char* buffer, size_t length),
        (dev_handle, buffer, length))
FORWARD(struct libusb_transfer*, libusb_alloc_transfer, (int iso_packets), (iso_packets))
FORWARD(void, libusb_free_transfer, (struct libusb_transfer * transfer), (transfer))
FORWARD(void, libusb_transfer_set_stream_id, (struct libusb_transfer * transfer, uint32_t stream_id),
        (transfer, stream_id))
FORWARD(uint32_t, libusb_transfer_get_stream_id, (struct libusb_transfer * transfer), (transfer))
FORWARD(int, libusb_try_lock_events, (libusb_context * ctx), (ctx))
FORWARD(void, libusb_lock_events, (libusb_context * ctx), (ctx))
FORWARD(void, libusb_unlock_events, (libusb_context * ctx), (ctx))
FORWARD(int, libusb_event_handling_ok, (libusb_context * ctx), (ctx))
FORWARD(int, libusb_event_handler_active, (libusb_context * ctx), (ctx))
FORWARD(void, libusb_interrupt_event_handler, (libusb_context * ctx), (ctx))
FORWARD(void, libusb_lock_event_waiters, (libusb_context * ctx), (ctx))
FORWARD(void, libusb_unlock_event_waiters, (libusb_context * ctx), (ctx))
FORWARD(int, libusb_wait_for_event, (libusb_context * ctx, struct timeval* tv), (ctx, tv))
FORWARD(int, libusb_handle_events_timeout, (libusb_context * ctx, struct timeval* tv), (ctx, tv))
FORWARD(int, libusb_handle_events_timeout_completed, (libusb_context * ctx, struct timeval* tv, int* completed),
        (ctx, tv, completed))
FORWARD(int, libusb_handle_events, (libusb_context * ctx), (ctx))
FORWARD(int, libusb_handle_events_completed, (libusb_context * ctx, int* completed), (ctx, completed))
FORWARD(int, libusb_handle_events_locked, (libusb_context * ctx, struct timeval* tv), (ctx, tv))
FORWARD(int, libusb_pollfds_handle_timeouts, (libusb_context * ctx), (ctx))
FORWARD(int, libusb_get_next_timeout, (libusb_context * ctx, struct timeval* tv), (ctx, tv))
FORWARD(const struct libusb_pollfd**, libusb_get_pollfds, (libusb_context * ctx), (ctx))
FORWARD(void, libusb_free_pollfds, (const struct libusb_pollfd** pollfds), (pollfds))
FORWARD(void, libusb_set_pollfd_notifiers,
        (libusb_context * ctx, libusb_pollfd_added_cb added_cb, libusb_pollfd_removed_cb removed_cb, void* user_data),
        (ctx, added_cb, removed_cb, user_data))
FORWARD(int, libusb_hotplug_register_callback,
        (libusb_context * ctx, int events, int flags, int vendor_id, int product_id, int dev_class,
         libusb_hotplug_callback_fn cb_fn, void* user_data, libusb_hotplug_callback_handle* callback_handle),
        (ctx, events, flags, vendor_id, product_id, dev_class, cb_fn, user_data, callback_handle))
FORWARD(void, libusb_hotplug_deregister_callback,
        (libusb_context * ctx, libusb_hotplug_callback_handle callback_handle), (ctx, callback_handle))
FORWARD(void*, libusb_hotplug_get_user_data, (libusb_context * ctx, libusb_hotplug_callback_handle callback_handle),
        (ctx, callback_handle))
#pragma GCC diagnostic pop

// The one variadic function: libusb 1.0.26's options take one int (the log
// level) or nothing.
VD_RECORD_EXPORT int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...) {
    // The same Depth guard as the macro's, held across both branches. The macro cannot be used
    // here because a variadic parameter list cannot be forwarded as named arguments.
    const vd::trace::Depth inside;
    // Every option except the log level is passed on with no extra argument, as the comment above
    // allows. If a later option took an argument, it would not reach the library below.
    if (option != LIBUSB_OPTION_LOG_LEVEL) return BELOW(libusb_set_option)(ctx, option);
    // C and C++ cannot pass a `...` list on to another variadic function. The one int the log
    // level takes is therefore read out here and passed on as a plain argument.
    va_list arguments;
    va_start(arguments, option);
    // Read as int, the type variadic arguments are promoted to. The caller must have passed
    // exactly one value for this option, or va_arg reads an undefined value.
    const int level = va_arg(arguments, int);
    va_end(arguments);
    // The level read above is passed on unchanged. For example, a call with
    // LIBUSB_OPTION_LOG_LEVEL and LIBUSB_LOG_LEVEL_WARNING reaches the library below with that
    // same enumerator as its third argument.
    return BELOW(libusb_set_option)(ctx, option, level);
}

}  // extern "C"
