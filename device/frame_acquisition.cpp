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
    frame.samples = decltype(frame.samples)(count);
    frame.clipped = decltype(frame.clipped)(count);

    PixelWordStream words(frame.samples.data(), frame.clipped.data(), count);

    send_command(command_read_rows, row_count);
    read_data(words, count * 2);
    return frame;
}
