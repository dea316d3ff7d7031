#include <cstddef>

#include "usb_device.hpp"

namespace {

constexpr std::uint8_t command_read_rows = 5;

}  // namespace

Frame UsbDevice::read_frame(std::int32_t row_count)
{
    Frame frame;
    frame.pixel_count = get_pixel_count();
    frame.row_count = static_cast<std::uint32_t>(row_count);
    // A negative row count becomes a size no vector may have: std::length_error
    // before anything is sent.
    const auto count = static_cast<std::size_t>(std::int64_t{pixel_count} * row_count);
    frame.samples = std::vector<std::int32_t>(count);
    frame.clipped = std::vector<std::uint8_t>(count);
    std::vector<std::uint8_t> raw(count * 2);

    send_command(command_read_rows, row_count);
    read_data(raw.data(), raw.size());

    for (std::size_t i = 0; i < count; ++i)
        frame.samples[i] = wire::load_le16(&raw[2 * i]) ^ 0x8000;
    for (std::size_t i = 0; i < count; ++i)
        frame.clipped[i] = (frame.samples[i] & 0xFFFF) == 0xFFFF;
    return frame;
}
