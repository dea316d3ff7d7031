#include <cstddef>

#include "pixel_conversion.hpp"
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

    // The raw words land in the upper half of the samples' memory and are
    // widened in place, so no third buffer is needed.
    const std::size_t raw_bytes = count * 2;
    std::uint8_t* raw = reinterpret_cast<std::uint8_t*>(frame.samples.data()) + raw_bytes;

    send_command(command_read_rows, row_count);
    read_data(raw, raw_bytes);
    convert_pixel_words(raw, frame.samples.data(), frame.clipped.data(), count);
    return frame;
}
