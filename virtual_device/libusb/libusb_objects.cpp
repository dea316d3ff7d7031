// Contexts, device lists and device references, as libusb 1.0.26 keeps
// them: the default context is counted by libusb_init(NULL) and
// libusb_exit(NULL); a device lives while it is referenced (by a list, a
// handle, or the program) and is the same libusb_device in every list of
// its context meanwhile.
#include "libusb_objects.h"

#include <algorithm>
#include <mutex>

#include "device_kind.h"
#include "export.h"

namespace {

// One lock for every context's count and devices and every device's count.
// Never destroyed: the program may use libusb from its own exit handlers.
std::mutex& objects_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

libusb_context* default_context = nullptr;  // under objects_mutex()

libusb_context* new_context() {
    auto* context = new libusb_context;
    context->events = vd::usb::new_events();
    return context;
}

// The context's device for `model`, referenced once more; a new one if it has none. Under the lock.
libusb_device* listed(libusb_context& context, const std::shared_ptr<vd::usb::Device>& model) {
    for (libusb_device* device : context.devices)
        if (device->model == model) {
            ++device->references;
            return device;
        }
    auto* device = new libusb_device{&context, model};
    context.devices.push_back(device);
    return device;
}

// The context itself, or the default one (made, uncounted, if there is none). Under the lock.
libusb_context& context_or_default(libusb_context* context) {
    if (context != nullptr) return *context;
    if (default_context == nullptr) default_context = new_context();
    return *default_context;
}

}  // namespace

vd::usb::EventContext& vd::usb::events_of(libusb_context* context) {
    std::lock_guard<std::mutex> lock(objects_mutex());
    return *context_or_default(context).events;
}

extern "C" {

VD_EXPORT int libusb_init(libusb_context** context) {
    vd::usb::start_kind();
    if (context != nullptr) {
        *context = new_context();
        return LIBUSB_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(objects_mutex());
    if (default_context != nullptr)
        ++default_context->references;
    else
        default_context = new_context();
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_exit(libusb_context* context) {
    std::unique_lock<std::mutex> lock(objects_mutex());
    libusb_context* gone = context != nullptr ? context : default_context;
    if (gone == nullptr || --gone->references > 0) return;
    if (gone == default_context) default_context = nullptr;
    // Devices the program still holds outlive it, on no context.
    for (libusb_device* device : gone->devices) device->context = nullptr;
    lock.unlock();
    delete gone;
}

VD_EXPORT ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    const auto models = vd::usb::listed_devices();
    auto* devices = new libusb_device*[models.size() + 1];
    std::lock_guard<std::mutex> lock(objects_mutex());
    libusb_context& owner = context_or_default(context);
    for (size_t i = 0; i < models.size(); ++i) devices[i] = listed(owner, models[i]);
    devices[models.size()] = nullptr;
    *list = devices;
    return static_cast<ssize_t>(models.size());
}

VD_EXPORT libusb_device* libusb_ref_device(libusb_device* device) {
    std::lock_guard<std::mutex> lock(objects_mutex());
    ++device->references;
    return device;
}

VD_EXPORT void libusb_unref_device(libusb_device* device) {
    if (device == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(objects_mutex());
        if (--device->references > 0) return;
        if (device->context != nullptr) {
            auto& devices = device->context->devices;
            devices.erase(std::find(devices.begin(), devices.end(), device));
        }
    }
    delete device;
}

}  // extern "C"
