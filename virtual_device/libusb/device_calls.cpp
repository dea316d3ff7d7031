// libusb's calls on a device and on a handle: libusb's rules here, the
// answers from the device behind it. A configuration descriptor goes back to
// the device that made it, whenever it is freed.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "export.h"
#include "libusb_objects.h"

namespace {

using vd::usb::device_of;

// Never destroyed, like the objects' lock.
struct ConfigOwners {
    // Descriptors can be handed out and freed from any thread, so every use of the map takes this
    // lock.
    std::mutex mutex;
    // Holding the shared_ptr keeps the Device that made a descriptor alive until that descriptor
    // is freed, even after the libusb_device referring to it is dropped.
    std::map<const libusb_config_descriptor*, std::shared_ptr<vd::usb::Device>> owners;
};

ConfigOwners& config_owners() {
    // The map is heap-allocated and never deleted, so a descriptor freed during static destruction
    // at exit still finds its map.
    static auto* owners = new ConfigOwners;
    return *owners;
}

// A call on a handle whose device is gone finds LIBUSB_ERROR_NO_DEVICE.
template <typename Call>
int on_device(libusb_device_handle* handle, Call call) {
    vd::usb::Device& device = device_of(handle);
    // The gone check comes first, so the wrapped call runs only if the device was still present
    // when checked.
    return device.gone() ? LIBUSB_ERROR_NO_DEVICE : call(device);
}

}  // namespace

extern "C" {

VD_EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    return device->model->device_descriptor(descriptor);
}

VD_EXPORT int libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config) {
    // The model allocates the descriptor and writes *config. Its errors are returned as they are,
    // and nothing is recorded for them.
    const int result = device->model->config_descriptor(index, config);
    if (result < 0) return result;
    ConfigOwners& owners = config_owners();
    std::lock_guard<std::mutex> lock(owners.mutex);
    // The key is the descriptor's address. emplace leaves an existing entry as it is.
    owners.owners.emplace(*config, device->model);
    return result;
}

// One libusb did not hand out is left alone.
VD_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    std::shared_ptr<vd::usb::Device> owner;
    {
        ConfigOwners& owners = config_owners();
        std::lock_guard<std::mutex> lock(owners.mutex);
        const auto found = owners.owners.find(config);
        // A second free of the same descriptor also lands here, because the first free erased its
        // entry.
        if (found == owners.owners.end()) return;
        owner = std::move(found->second);
        owners.owners.erase(found);
    }
    // The model's free runs after the map lock is released, so it never runs while that lock is
    // held.
    owner->free_config_descriptor(config);
}

// Bus, address and speed come straight from the model and are answered even for a gone device.
VD_EXPORT uint8_t libusb_get_bus_number(libusb_device* device) { return device->model->bus_number(); }

VD_EXPORT uint8_t libusb_get_device_address(libusb_device* device) { return device->model->address(); }

VD_EXPORT int libusb_get_device_speed(libusb_device* device) { return device->model->speed(); }

VD_EXPORT uint8_t libusb_get_port_number(libusb_device* device) {
    const auto ports = device->model->port_numbers();
    // The port number is the last one on the path, or 0 when the path is empty.
    return ports.empty() ? 0 : ports.back();
}

VD_EXPORT int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    const auto ports = device->model->port_numbers();
    // For example, a three-port path with a buffer of 2 gives OVERFLOW. A length of zero or less
    // always does, even for an empty path.
    if (port_numbers_len <= 0 || static_cast<size_t>(port_numbers_len) < ports.size()) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

// The root hub is not in the list.
VD_EXPORT libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }

VD_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    // A gone device is refused before the model is asked, and *handle is left unwritten on any
    // failure.
    if (device->model->gone()) return LIBUSB_ERROR_NO_DEVICE;
    const int result = device->model->open();
    // On success, the handle takes its own reference on the device, and libusb_close gives it
    // back.
    if (result < 0) return result;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    // The device closes the handle before the reference is dropped and the handle deleted, so the
    // device is still valid during its close. This runs even for a gone device.
    device_of(handle).close(handle);
    libusb_unref_device(handle->device);
    delete handle;
}

VD_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }

VD_EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    return on_device(handle, [&](auto& device) { return device.get_configuration(handle, configuration); });
}

VD_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    return on_device(handle, [&](auto& device) { return device.set_configuration(handle, configuration); });
}

VD_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    return on_device(handle, [&](auto& device) { return device.claim(handle, interface_number); });
}

VD_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    return on_device(handle, [&](auto& device) { return device.release(handle, interface_number); });
}

VD_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                               int alternate_setting) {
    return on_device(handle,
                     [&](auto& device) { return device.set_alt_setting(handle, interface_number, alternate_setting); });
}

VD_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    return on_device(handle, [&](auto& device) { return device.clear_halt(handle, endpoint); });
}

VD_EXPORT int libusb_reset_device(libusb_device_handle* handle) {
    return on_device(handle, [&](auto& device) { return device.reset(handle); });
}

VD_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    return on_device(handle, [&](auto& device) { return device.kernel_driver_active(handle, interface_number); });
}

VD_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    return on_device(handle, [&](auto& device) { return device.detach_kernel_driver(handle, interface_number); });
}

VD_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    return on_device(handle, [&](auto& device) { return device.attach_kernel_driver(handle, interface_number); });
}

VD_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    // This call bypasses on_device, so it is answered even after the device is gone.
    return device_of(handle).set_auto_detach_kernel_driver(handle, enable);
}

VD_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                 int length) {
    std::vector<uint8_t> text;
    // A gone device gives NO_DEVICE before the length is checked.
    const int result = on_device(handle, [&](auto& device) { return device.string_descriptor(handle, index, &text); });
    if (result < 0) return result;
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // One byte is kept for the terminator. For example, 10 characters with length 8 copy 7 bytes,
    // set data[7] to 0 and return 7.
    const size_t size = std::min(text.size(), static_cast<size_t>(length - 1));
    std::memcpy(data, text.data(), size);
    data[size] = 0;
    return static_cast<int>(size);
}

}  // extern "C"
