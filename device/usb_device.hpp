#pragma once

#include <cstdint>

#include "frame.hpp"
#include "ftdi_link.hpp"
#include "pixel_conversion.hpp"
#include "wire_format.hpp"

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
    AnswerPacket send_command(std::uint8_t code, std::int32_t value);
    void read_data(PixelWordStream& destination, std::uint64_t total);
    void read_exact(std::uint8_t* destination, std::int32_t count);

    std::int64_t timeout_ms;
    std::int32_t pixel_count;
    std::uint16_t next_sequence;
    FtdiLink link;
    bool opened;
};

// The device's timer word: mantissa (0..1023) in bits 0-9, decade (0..3) in
// bits 16-17, mantissa x 10^decade being ten times the value.
std::uint32_t encode_timer(std::uint64_t value);

// Milliseconds on a monotonic clock, for read deadlines.
std::int64_t now_ms();
