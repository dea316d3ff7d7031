#include "ftdi_link.h"

#include <ftdi.hpp>
#include <stdexcept>

namespace usbdev {
namespace {

// libftdi strips two status bytes at every packet boundary it takes from the
// descriptor; an FT232H reports 512 at high speed and 64 at full speed, and
// other values make libftdi unpack with negative lengths.
bool is_bridge_packet_size(unsigned size) { return size == 64 || size == 512; }

// Under a steady trickle each packet may wait one latency period, so a
// transfer lasts up to its packet count times the latency: 32 packets at
// 1 ms stay far below the 300 ms USB timeout that would drop their data.
constexpr unsigned kPacketsPerRead = 32;

int checked(int result, const char* failure_text) {
    if (result < 0) throw std::runtime_error(failure_text);
    return result;
}

}  // namespace

// libftdipp1 keeps the C context protected; the read loop needs its buffer state.
class FtdiLink::Context : public Ftdi::Context {
public:
    using Ftdi::Context::context;
};

FtdiLink::FtdiLink() : context_(std::make_unique<Context>()) {}

FtdiLink::~FtdiLink() = default;

void FtdiLink::open(int vendor_id, int product_id) {
    checked(context_->open(vendor_id, product_id), "Failed to open device");
    const unsigned packet_size = context_->context()->max_packet_size;
    if (!is_bridge_packet_size(packet_size)) {
        context_->close();
        throw std::runtime_error("Failed to open device");
    }
    // Should libftdi fail to resize its buffer it keeps the old one, which still works.
    context_->set_read_chunk_size(kPacketsPerRead * packet_size);
}

void FtdiLink::close() { checked(context_->close(), "Failed to close device"); }

void FtdiLink::set_bitmode(std::uint8_t bitmask, std::uint8_t mode) {
    checked(context_->set_bitmode(bitmask, mode), "Failed to set bitmode");
}

void FtdiLink::set_timeouts(int read_timeout_ms, int write_timeout_ms) {
    context_->set_usb_read_timeout(read_timeout_ms);
    context_->set_usb_write_timeout(write_timeout_ms);
}

void FtdiLink::set_latency(std::uint8_t milliseconds) {
    // A bridge that keeps its default timer still works, only slower: nothing
    // to refuse the device for.
    context_->set_latency(milliseconds);
}

int FtdiLink::read(std::uint8_t* buffer, int size) {
    return checked(context_->read(buffer, size), "Device read error");
}

int FtdiLink::write(const std::uint8_t* data, int size) {
    return checked(context_->write(data, size), "Device write error");
}

int FtdiLink::buffered() const { return static_cast<int>(context_->context()->readbuffer_remaining); }

}  // namespace usbdev
