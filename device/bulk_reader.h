#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace usbdev {

// "Device read error" for a device that is no longer there: libusb said
// LIBUSB_ERROR_NO_DEVICE on a submission, or ended a transfer with
// LIBUSB_TRANSFER_NO_DEVICE. Python sees the same RuntimeError as for any
// read error; the module itself tells it apart only to leave an unplugged
// device to the write that follows.
class DeviceGone : public std::runtime_error {
public:
    DeviceGone() : std::runtime_error("Device read error") {}
};

// Reads the bridge's bulk-IN endpoint with several transfers in flight, so
// the chip always has one to fill while the host copies out the last: with a
// single transfer, its 1 KiB buffer holds the sensor off while the host's
// thread wakes. Every packet starts with two status bytes, dropped here.
// Bytes beyond what a caller takes wait for the next caller, in order.
//
// Ownership: each slot owns its libusb transfer and its buffer. A submitted
// transfer belongs to libusb until its callback has run; detach() cancels and
// collects them before the handle goes, and leaks (on purpose) only a
// transfer libusb never gave back.
class BulkReader {
public:
    using Clock = std::chrono::steady_clock;

    BulkReader();
    ~BulkReader();
    BulkReader(const BulkReader&) = delete;
    BulkReader& operator=(const BulkReader&) = delete;

    // Takes over reading from `handle`, whose bridge starts with its default
    // latency timer. Throws std::bad_alloc when the transfers cannot be had;
    // the reader is then detached.
    void attach(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint, unsigned packet_size);
    // Takes back every transfer in flight; bytes not taken yet are dropped.
    // Waits for the cancelled transfers to come back until none has for
    // 500 ms; any still out then are left to libusb (their memory stays
    // allocated), whose close of the handle drops them. Never throws.
    void detach();
    bool attached() const { return handle_ != nullptr; }
    void set_timeout(unsigned milliseconds) { timeout_ms_ = milliseconds; }
    // Each transfer ends within this long of its submission.
    unsigned timeout_ms() const { return timeout_ms_; }
    // The bridge's latency timer: an idle bridge ends a transfer within it.
    void set_latency(unsigned milliseconds) { latency_ms_ = milliseconds; }
    unsigned latency_ms() const { return latency_ms_; }
    unsigned packet_size() const { return packet_size_; }

    // Bytes callers will ask for soon, beyond the current request: transfers
    // in flight cover them, and never much more.
    void expect(std::uint64_t bytes) { expected_ = bytes; }
    // Copies up to `size` bytes that have arrived into `destination`, or
    // drops them when it is null; makes no transfer. Returns the count.
    std::size_t take(std::uint8_t* destination, std::size_t size);
    // Hands the host controller transfers enough for `wanted` bytes (and what
    // is expected), as far as free transfers allow. Throws "Device read
    // error" when detached or when libusb refuses a transfer (DeviceGone for
    // a device that is gone); transfers already submitted stay in flight.
    void submit(std::uint64_t wanted);
    bool in_flight() const { return !queue_.empty(); }
    // Waits until the oldest transfer has ended, or the event loop woke for
    // something else (at least every 10 ms); true when a transfer ended. A
    // transfer that failed throws "Device read error" (DeviceGone for an
    // unplugged device) once; the bytes it brought are kept.
    bool await();
    // Whether the transfer await() ended last showed an idle bridge: the
    // bridge ended it with nothing but status bytes. One that ran out of time
    // empty while it waited behind others never had its turn and shows
    // nothing either way (one that had its turn is a failed read).
    bool showed_idle() const { return showed_idle_; }

private:
    struct Slot;
    static constexpr unsigned kBridgeDefaultLatencyMs = 16;

    void examine(Slot& slot);
    // Cancels what is in flight and waits for the cancellations to end.
    void settle_cancellations();

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    unsigned char endpoint_ = 0;
    unsigned packet_size_ = 0;
    unsigned timeout_ms_ = 0;
    unsigned latency_ms_ = kBridgeDefaultLatencyMs;
    std::uint64_t expected_ = 0;
    // When the transfer examined last ended: the chip fills transfers one
    // after the other, so the next one's turn began then. Reset by attach().
    Clock::time_point previous_end_{};
    bool showed_idle_ = false;  // of the transfer examined last; reset by attach()
    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<Slot*> queue_;  // in submission order: in flight, or ended and not yet taken
};

}  // namespace usbdev
