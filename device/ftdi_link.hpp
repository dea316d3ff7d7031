#pragma once

#include <cstdint>
#include <memory>

namespace Ftdi {
class Context;
}

// The only owner of the libftdi context: one library call per operation, a
// fixed error text when the library reports failure, nothing else.
class FtdiLink {
public:
    FtdiLink();
    ~FtdiLink();
    FtdiLink(const FtdiLink&) = delete;
    FtdiLink& operator=(const FtdiLink&) = delete;

    void open(int vendor_id, int product_id);
    void close();
    void set_bitmode(std::uint8_t bitmask, std::uint8_t mode);
    void set_timeouts(int read_timeout_ms, int write_timeout_ms);
    int read(std::uint8_t* buffer, int size);
    int write(const std::uint8_t* data, int size);

private:
    std::unique_ptr<Ftdi::Context> context_;
};
