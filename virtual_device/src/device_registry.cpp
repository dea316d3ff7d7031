/*
 * Keeps the process-wide list of virtual devices under one mutex: plug adds a device with a fresh
 * id, find and listed read the list, and reset empties it.
 */
#include "device_registry.h"

namespace vd {

DeviceRegistry& DeviceRegistry::instance() {
    // Never destroyed: threads still inside libusb calls while the process
    // exits must not find it gone.
    static DeviceRegistry* registry = new DeviceRegistry;
    return *registry;
}

int DeviceRegistry::plug(uint16_t vendor, uint16_t product) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids keep counting across reset, since reset leaves next_id_ alone, so no id is handed out
    // twice in a process.
    const int id = next_id_++;
    devices_.push_back(std::make_shared<ChipDevice>(std::make_shared<PluggedDevice>(id, vendor, product)));
    return id;
}

std::shared_ptr<PluggedDevice> DeviceRegistry::find(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& device : devices_)
        if (device->model()->id() == id) return device->model();
    return nullptr;
}

std::vector<std::shared_ptr<usb::Device>> DeviceRegistry::listed() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<usb::Device>> result;
    for (const auto& device : devices_)
        if (device->model()->plugged()) result.push_back(device);
    return result;
}

void DeviceRegistry::reset() {
    std::vector<std::shared_ptr<ChipDevice>> forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping the list out under the lock and unplugging afterwards keeps unplug from running
        // while mutex_ is held.
        forgotten.swap(devices_);
    }
    for (const auto& device : forgotten) device->model()->unplug();
}

}  // namespace vd
