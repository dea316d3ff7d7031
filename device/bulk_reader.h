#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace usbdev {

// Reads the bridge's bulk-IN endpoint with several transfers in flight, so
// the chip always has one to fill while the host copies out the last: with a
// single transfer, its 1 KiB buffer holds the sensor off while the host's
// thread wakes. Every packet starts with two status bytes, dropped here.
// Bytes beyond what a caller takes wait for the next caller, in order.
class BulkReader {
public:
    BulkReader();
    ~BulkReader();
    BulkReader(const BulkReader&) = delete;
    BulkReader& operator=(const BulkReader&) = delete;

    void attach(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint, unsigned packet_size);
    // Takes back every transfer in flight; bytes not taken yet are dropped.
    // Waits for the cancelled transfers to come back until none has for
    // 500 ms; any still out then are left to libusb (their memory stays
    // allocated), whose close of the handle drops them.
    void detach();
    void set_timeout(unsigned milliseconds) { timeout_ms_ = milliseconds; }

    // Bytes callers will ask for soon, beyond the current request: transfers
    // in flight cover them, and never much more.
    void expect(std::uint64_t bytes) { expected_ = bytes; }
    // Copies up to `size` bytes that have arrived; makes no transfer.
    std::size_t take(std::uint8_t* destination, std::size_t size);
    // Hands the host controller transfers enough for `wanted` bytes (and what
    // is expected), as far as free transfers allow.
    void submit(std::uint64_t wanted);
    bool in_flight() const { return !queue_.empty(); }
    // Waits until the oldest transfer has ended, or the event loop woke for
    // something else. A transfer that failed raises "Device read error"
    // once; the bytes it brought are kept.
    void await();

private:
    struct Slot;

    void examine(Slot& slot);
    // Cancels what is in flight and waits for the cancellations to end.
    void settle();

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    unsigned char endpoint_ = 0;
    unsigned packet_size_ = 0;
    unsigned timeout_ms_ = 0;
    std::uint64_t expected_ = 0;
    bool previous_ran_out_ = false;  // the last transfer examined ended by its timeout
    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<Slot*> queue_;  // in submission order: in flight, or ended and not yet taken
};

}  // namespace usbdev
