#include "ftdi_link.hpp"

#include <ftdi.hpp>
#include <stdexcept>

namespace {

constexpr unsigned read_chunk_bytes = 64 * 1024;

int checked(int result, const char* failure_text)
{
    if (result < 0)
        throw std::runtime_error(failure_text);
    return result;
}

}  // namespace

FtdiLink::FtdiLink() : context_(std::make_unique<Ftdi::Context>())
{
    // Bulk reads of 64 KiB instead of libftdi's 4 KiB: a frame then takes a
    // sixteenth of the USB transfers and wake-ups. Should libftdi fail to grow
    // its buffer it keeps the old one, which still works.
    context_->set_read_chunk_size(read_chunk_bytes);
}

FtdiLink::~FtdiLink() = default;

void FtdiLink::open(int vendor_id, int product_id)
{
    checked(context_->open(vendor_id, product_id), "Failed to open device");
}

void FtdiLink::close()
{
    checked(context_->close(), "Failed to close device");
}

void FtdiLink::set_bitmode(std::uint8_t bitmask, std::uint8_t mode)
{
    checked(context_->set_bitmode(bitmask, mode), "Failed to set bitmode");
}

void FtdiLink::set_timeouts(int read_timeout_ms, int write_timeout_ms)
{
    context_->set_usb_read_timeout(read_timeout_ms);
    context_->set_usb_write_timeout(write_timeout_ms);
}

int FtdiLink::read(std::uint8_t* buffer, int size)
{
    return checked(context_->read(buffer, size), "Device read error");
}

int FtdiLink::write(const std::uint8_t* data, int size)
{
    return checked(context_->write(data, size), "Device write error");
}
