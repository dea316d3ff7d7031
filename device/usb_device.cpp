#include "usb_device.h"

#include <stdexcept>

namespace usbdev {
namespace {

constexpr std::uint8_t kSyncFifoBitmask = 0x40;
constexpr std::uint8_t kSyncFifoMode = 0x40;  // single-channel synchronous FIFO
constexpr int kUsbTimeoutMs = 300;
// Short answers and the ends of frames are partial packets, which the bridge
// sends only when its latency timer runs out (16 ms by default).
constexpr std::uint8_t kBridgeLatencyMs = 1;
constexpr std::int32_t kStartupTimerWord = 1000;

}  // namespace

UsbDevice::UsbDevice(int vendor_id, int product_id, std::int64_t timeout_ms)
    : protocol_(timeout_ms), pixel_count_(kSensorPixelCount) {
    FtdiLink& link = protocol_.link();
    link.open(vendor_id, product_id);
    link.set_bitmode(kSyncFifoBitmask, kSyncFifoMode);
    link.set_latency(kBridgeLatencyMs);
    link.set_timeouts(kUsbTimeoutMs, kUsbTimeoutMs);
    // The sensor may still be sending a frame asked for before this open.
    protocol_.settle_at_open();
    protocol_.send_command(wire::Command::kStart, 0);
    protocol_.send_command(wire::Command::kSetTimer, kStartupTimerWord);
    protocol_.send_command(wire::Command::kSetPixelCount, pixel_count_);
}

void UsbDevice::set_timer(std::uint64_t value) {
    const std::uint32_t word = wire::encode_timer(value);
    protocol_.send_command(wire::Command::kSetTimer, static_cast<std::int32_t>(word));
}

std::uint32_t UsbDevice::get_pixel_count() const { return static_cast<std::uint32_t>(pixel_count_); }

Frame UsbDevice::read_frame(std::int32_t row_count) {
    // Refused before anything is sent, in the words callers have always met.
    if (row_count < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    // The frame's memory is taken first, so a frame that cannot have it fails
    // before anything is sent.
    Frame frame(static_cast<std::uint32_t>(row_count), get_pixel_count());
    begin_frame(frame.row_count());
    finish_frame(frame.row_count(), frame.words());
    return frame;
}

std::uint64_t UsbDevice::frame_bytes(std::uint32_t row_count) const {
    return std::uint64_t{row_count} * get_pixel_count() * wire::kBytesPerPixel;
}

void UsbDevice::begin_frame(std::uint32_t row_count, ExchangeTimes* times) {
    protocol_.send_command(wire::Command::kReadRows, static_cast<std::int32_t>(row_count), frame_bytes(row_count),
                           times);
}

void UsbDevice::finish_frame(std::uint32_t row_count, std::uint8_t* words) {
    protocol_.read_data(words, frame_bytes(row_count));
}

void UsbDevice::close() {
    protocol_.link().close();
    opened_ = false;
}

bool UsbDevice::is_opened() const { return opened_; }

}  // namespace usbdev
