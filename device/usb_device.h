#pragma once

#include <cstdint>

#include "frame.h"
#include "packet_protocol.h"

namespace usbdev {

// One opened line-sensor device: constructing it opens the bridge and runs
// the start-up commands, so a UsbDevice that exists has answered all three.
class UsbDevice {
public:
    UsbDevice(int vendor_id, int product_id, std::int64_t timeout_ms);
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    void set_timer(std::uint64_t value);
    std::uint32_t get_pixel_count() const;
    Frame read_frame(std::int32_t row_count);
    void close();
    bool is_opened() const;

private:
    PacketProtocol protocol_;
    std::int32_t pixel_count_;
    bool opened_ = true;
};

}  // namespace usbdev
