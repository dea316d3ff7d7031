#pragma once

#include <cstdint>

#include "frame.h"
#include "packet_protocol.h"

namespace usbdev {

// One opened line-sensor device: constructing it opens the bridge and runs
// the start-up commands, so a UsbDevice that exists has answered all three.
class UsbDevice {
public:
    // Throws "Failed to open device", "Failed to set bitmode", or what a
    // settle or a start-up command throws (PacketProtocol); nothing stays open.
    UsbDevice(int vendor_id, int product_id, std::int64_t timeout_ms);
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Throws std::overflow_error "Exposure is to big" above 102399, sending
    // nothing; otherwise what one command throws (PacketProtocol).
    void set_timer(std::uint64_t value);
    std::uint32_t get_pixel_count() const;
    // Throws std::length_error for a negative count and std::bad_alloc for a
    // frame that does not fit, sending nothing in both cases; otherwise what
    // the command and its data throw (PacketProtocol).
    Frame read_frame(std::int32_t row_count);
    // The same read in two steps into the caller's memory, so the caller can
    // work while the rows are on their way: begin_frame sends the command
    // and reads its answer (filling `times`, when given, as the steps pass);
    // finish_frame reads the rows into `words`, row_count x
    // get_pixel_count() little-endian words of 2 bytes, left partly written
    // by a failure. Each throws what its part throws (PacketProtocol); the
    // device is in step again only once finish_frame has returned.
    void begin_frame(std::uint32_t row_count, ExchangeTimes* times = nullptr);
    void finish_frame(std::uint32_t row_count, std::uint8_t* words);

    // Pixels in a row of this sensor.
    static constexpr std::int32_t kSensorPixelCount = 4102;
    // Throws "Failed to close device"; is_opened() then stays true.
    void close();
    bool is_opened() const;

private:
    std::uint64_t frame_bytes(std::uint32_t row_count) const;

    PacketProtocol protocol_;
    std::int32_t pixel_count_;
    bool opened_ = true;
};

}  // namespace usbdev
