#include "ftdi_link.h"

#include <ftdi.hpp>
#include <stdexcept>
#include <string>

namespace usbdev {
namespace {

// Two status bytes start every packet of the size the descriptor gives. An
// FT232H reports 512 at high speed and 64 at full speed; any other size is
// not the bridge, and one of 2 bytes or less leaves no room for data.
bool is_bridge_packet_size(unsigned size) { return size == 64 || size == 512; }

// libftdi's results for a device it found and opened but whose interface it
// could not claim: another handle, in this process or another, holds it (-8
// when detaching the kernel driver was refused as well).
constexpr int kClaimFailed = -5;
constexpr int kClaimRefused = -8;

int checked(int result, const char* failure_text) {
    if (result < 0) throw std::runtime_error(failure_text);
    return result;
}

}  // namespace

// libftdipp1 keeps the C context protected; the reader needs its USB handle.
class FtdiLink::Context : public Ftdi::Context {
public:
    using Ftdi::Context::context;
};

FtdiLink::FtdiLink() : context_(std::make_unique<Context>()) {}

FtdiLink::~FtdiLink() = default;

void FtdiLink::open(int vendor_id, int product_id) {
    // Devices with these ids are tried in libusb's order, and one that is
    // already claimed is passed over. libftdi's plain open is its open by
    // index 0, so a single device sees the very same calls as before.
    int result = 0;
    for (unsigned index = 0;; ++index) {
        result = context_->open(vendor_id, product_id, std::string(), std::string(), index);
        if (result != kClaimFailed && result != kClaimRefused) break;
    }
    checked(result, "Failed to open device");
    const ftdi_context& opened = *context_->context();
    if (!is_bridge_packet_size(opened.max_packet_size)) {
        context_->close();
        throw std::runtime_error("Failed to open device");
    }
    input_.attach(opened.usb_ctx, opened.usb_dev, static_cast<unsigned char>(opened.out_ep), opened.max_packet_size);
    input_.set_timeout(static_cast<unsigned>(opened.usb_read_timeout));
}

void FtdiLink::close() {
    input_.detach();
    checked(context_->close(), "Failed to close device");
}

void FtdiLink::set_bitmode(std::uint8_t bitmask, std::uint8_t mode) {
    checked(context_->set_bitmode(bitmask, mode), "Failed to set bitmode");
}

void FtdiLink::set_timeouts(int read_timeout_ms, int write_timeout_ms) {
    context_->set_usb_read_timeout(read_timeout_ms);
    input_.set_timeout(static_cast<unsigned>(read_timeout_ms));
    context_->set_usb_write_timeout(write_timeout_ms);
}

void FtdiLink::set_latency(std::uint8_t milliseconds) {
    // A bridge that keeps its default timer still works, only slower: nothing
    // to refuse the device for, but the reader must know which timer runs.
    if (context_->set_latency(milliseconds) >= 0) input_.set_latency(milliseconds);
}

int FtdiLink::write(const std::uint8_t* data, int size) {
    return checked(context_->write(data, size), "Device write error");
}

}  // namespace usbdev
