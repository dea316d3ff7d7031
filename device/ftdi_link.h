#pragma once

#include <cstdint>
#include <memory>

namespace usbdev {

// The only owner of the libftdi context: one library call per operation, a
// fixed error text when the library reports failure, nothing else.
class FtdiLink {
public:
    FtdiLink();
    ~FtdiLink();
    FtdiLink(const FtdiLink&) = delete;
    FtdiLink& operator=(const FtdiLink&) = delete;

    // Also refuses, and closes again, a device whose bulk-IN packet size
    // libftdi cannot unpack safely.
    void open(int vendor_id, int product_id);
    void close();
    void set_bitmode(std::uint8_t bitmask, std::uint8_t mode);
    void set_timeouts(int read_timeout_ms, int write_timeout_ms);
    // The bridge holds a partial packet back until this timer runs out.
    void set_latency(std::uint8_t milliseconds);
    int read(std::uint8_t* buffer, int size);
    int write(const std::uint8_t* data, int size);

    // Bytes of the last USB transfer that libftdi still holds: a read of up
    // to this many makes no transfer, and one of a byte more makes at most one.
    int buffered() const;

private:
    class Context;
    std::unique_ptr<Context> context_;
};

}  // namespace usbdev
