// Every device plugged since the last reset, by id; unplugged ones stay
// reachable for their logs but vanish from the libusb device list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "chip_device.h"
#include "plugged_device.h"
#include "usb_device.h"

namespace vd {

class DeviceRegistry {
public:
    static DeviceRegistry& instance();

    int plug(uint16_t vendor, uint16_t product);
    std::shared_ptr<PluggedDevice> find(int id);
    // The plugged ones, as libusb lists them: the same object each time.
    std::vector<std::shared_ptr<usb::Device>> listed();
    // Unplugs and forgets every device; handles still open see them as gone.
    void reset();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ChipDevice>> devices_;
    int next_id_ = 1;
};

}  // namespace vd
