#include "usb_device.hpp"

#include <stdexcept>

namespace {

constexpr std::int32_t sensor_pixel_count = 4102;
constexpr std::uint8_t syncff_bitmask = 0x40;
constexpr std::uint8_t syncff_mode = 0x40;  // single-channel synchronous FIFO
constexpr int usb_timeout_ms = 300;
// Short answers and the ends of frames are partial packets, which the bridge
// sends only when its latency timer runs out (16 ms by default).
constexpr std::uint8_t bridge_latency_ms = 1;
constexpr std::int32_t startup_timer_word = 1000;

constexpr std::uint8_t command_start = 1;
constexpr std::uint8_t command_set_timer = 2;
constexpr std::uint8_t command_set_pixel_count = 12;

}  // namespace

UsbDevice::UsbDevice(int vendor_id, int product_id, std::int64_t timeout_ms)
    : timeout_ms(timeout_ms), pixel_count(sensor_pixel_count), next_sequence(1), link(), opened(true)
{
    link.open(vendor_id, product_id);
    link.set_bitmode(syncff_bitmask, syncff_mode);
    link.set_latency(bridge_latency_ms);
    link.set_timeouts(usb_timeout_ms, usb_timeout_ms);
    send_command(command_start, 0);
    send_command(command_set_timer, startup_timer_word);
    send_command(command_set_pixel_count, pixel_count);
}

std::uint32_t encode_timer(std::uint64_t value)
{
    // Ten times the largest value the four decades hold; refusing above it
    // first also keeps value x 10 from wrapping.
    constexpr std::uint64_t largest_encodable = 102399;
    if (value > largest_encodable)
        throw std::overflow_error("Exposure is to big");
    std::uint64_t mantissa = value * 10;
    std::uint32_t decade = 0;
    while (mantissa > 1023) {
        ++decade;
        mantissa /= 10;
    }
    return static_cast<std::uint32_t>(mantissa) | (decade << 16);
}

void UsbDevice::set_timer(std::uint64_t value)
{
    const std::uint32_t word = encode_timer(value);
    send_command(command_set_timer, static_cast<std::int32_t>(word));
}

std::uint32_t UsbDevice::get_pixel_count() const
{
    return static_cast<std::uint32_t>(pixel_count);
}

void UsbDevice::close()
{
    link.close();
    opened = false;
}

bool UsbDevice::is_opened() const
{
    return opened;
}
