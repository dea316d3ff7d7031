#pragma once

#include <cstdint>
#include <memory>

#include "bulk_reader.h"

namespace usbdev {

// The only owner of the libftdi context: one library call per operation, a
// fixed error text when the library reports failure. Bulk-IN reads go past
// libftdi, which has one transfer in flight, to a reader on its USB handle.
class FtdiLink {
public:
    FtdiLink();
    ~FtdiLink();
    FtdiLink(const FtdiLink&) = delete;
    FtdiLink& operator=(const FtdiLink&) = delete;

    // Opens the first device with these ids, in libusb's list, whose
    // interface no other handle has claimed, and attaches the reader. Throws
    // std::runtime_error "Failed to open device" when there is none, when that
    // device cannot be opened, and for a device whose bulk-IN packet size is
    // not the bridge's (64 or 512 bytes), which it closes again; nothing stays
    // open then.
    void open(int vendor_id, int product_id);
    // Detaches the reader (its bytes are dropped), then closes. Throws
    // std::runtime_error "Failed to close device"; libftdi has let go of the
    // USB handle all the same.
    void close();
    // Throws std::runtime_error "Failed to set bitmode".
    void set_bitmode(std::uint8_t bitmask, std::uint8_t mode);
    // Throws nothing: libftdi and the reader only store the values.
    void set_timeouts(int read_timeout_ms, int write_timeout_ms);
    // The bridge holds a partial packet back until this timer runs out.
    // Throws nothing: a bridge that keeps its default timer still works.
    void set_latency(std::uint8_t milliseconds);
    // The timer the bridge runs: what set_latency set, or the default.
    unsigned latency_ms() const { return input_.latency_ms(); }
    // The bytes written; throws std::runtime_error "Device write error" (also
    // when the link is closed or the device gone).
    int write(const std::uint8_t* data, int size);
    BulkReader& input() { return input_; }
    const BulkReader& input() const { return input_; }

private:
    class Context;
    std::unique_ptr<Context> context_;
    BulkReader input_;  // after the context: it gives its transfers back first
};

}  // namespace usbdev
