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

    // Throws "Failed to open device" when libftdi cannot open it; also
    // refuses, and closes again, a device whose bulk-IN packet size is not the
    // bridge's (64 or 512 bytes). On success the reader is attached.
    void open(int vendor_id, int product_id);
    // Detaches the reader (its bytes are dropped), then closes; throws "Failed
    // to close device" when libftdi reports failure, having let go of the USB
    // handle all the same.
    void close();
    // Throws "Failed to set bitmode".
    void set_bitmode(std::uint8_t bitmask, std::uint8_t mode);
    // Never throws; libftdi and the reader take the values as they are.
    void set_timeouts(int read_timeout_ms, int write_timeout_ms);
    // The bridge holds a partial packet back until this timer runs out. A
    // bridge that refuses keeps its default: never throws.
    void set_latency(std::uint8_t milliseconds);
    // The timer the bridge runs: what set_latency set, or the default.
    unsigned latency_ms() const { return latency_ms_; }
    // Returns the bytes written; throws "Device write error" (also when the
    // link is closed or the device gone).
    int write(const std::uint8_t* data, int size);
    BulkReader& input() { return input_; }
    const BulkReader& input() const { return input_; }

private:
    static constexpr unsigned kBridgeDefaultLatencyMs = 16;

    class Context;
    std::unique_ptr<Context> context_;
    unsigned latency_ms_ = kBridgeDefaultLatencyMs;
    BulkReader input_;  // after the context: it gives its transfers back first
};

}  // namespace usbdev
