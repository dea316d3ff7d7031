#include "bulk_reader.h"

#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

namespace usbdev {
namespace {

constexpr unsigned kStatusBytes = 2;
// Under a steady trickle each packet may wait one latency period, so a
// transfer lasts up to its packet count times the latency: 32 packets at
// 1 ms, eight transfers queued, stay within the 300 ms USB timeout that runs
// from each one's submission.
constexpr unsigned kPacketsPerTransfer = 32;
// Eight transfers of 16 KiB at high speed: the host may come back 3 ms late
// at the full 40 MB/s before the chip must hold the sensor off.
constexpr std::size_t kTransfersInFlight = 8;
// The event loop wakes at least this often, so the caller can look at its
// deadline and at signals even while no transfer ends.
constexpr long kEventWaitUs = 10'000;
// Cancelled transfers come back within moments; once none has come back for
// this long, those still out (a device gone astray) are given up for lost.
constexpr auto kSettleLimit = std::chrono::milliseconds(500);
// A transfer that runs out of time with nothing in it proves the bridge dead
// only if its turn lasted long enough for an idle bridge to answer: one
// latency period, doubled for the host's own timing.
constexpr int kLatencyPeriodsOfATurn = 2;

// What libusb reports through a transfer's callback.
struct Ending {
    int ended = 0;
    BulkReader::Clock::time_point at{};
};

void LIBUSB_CALL mark_ended(libusb_transfer* transfer) {
    auto* ending = static_cast<Ending*>(transfer->user_data);
    ending->at = BulkReader::Clock::now();
    ending->ended = 1;
}

struct FreeTransfer {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

int handle_events(libusb_context* context, int* completed) {
    timeval wait{0, kEventWaitUs};
    return libusb_handle_events_timeout_completed(context, &wait, completed);
}

}  // namespace

struct BulkReader::Slot {
    std::unique_ptr<libusb_transfer, FreeTransfer> transfer;
    std::unique_ptr<std::uint8_t[]> buffer;
    Ending ending;  // set by libusb when the transfer is over
    Clock::time_point submitted_at{};
    bool queued = false;
    bool examined = false;
    std::size_t position = 0;    // next byte of the buffer to take
    std::uint64_t capacity = 0;  // data bytes the transfer may bring
    std::uint64_t held = 0;      // data bytes it brought and no one took yet
};

BulkReader::BulkReader() = default;

BulkReader::~BulkReader() { detach(); }

void BulkReader::attach(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint,
                        unsigned packet_size) {
    detach();
    for (std::size_t i = 0; i < kTransfersInFlight; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->transfer.reset(libusb_alloc_transfer(0));
        if (slot->transfer == nullptr) throw std::bad_alloc();
        slot->buffer = std::make_unique<std::uint8_t[]>(std::size_t{kPacketsPerTransfer} * packet_size);
        slots_.push_back(std::move(slot));
    }
    context_ = context;
    handle_ = handle;
    endpoint_ = endpoint;
    packet_size_ = packet_size;
    expected_ = 0;
    latency_ms_ = kBridgeDefaultLatencyMs;
    previous_end_ = Clock::time_point{};
    showed_idle_ = false;
}

void BulkReader::detach() {
    if (handle_ == nullptr) return;
    settle_cancellations();
    queue_.clear();
    slots_.clear();
    handle_ = nullptr;
}

std::size_t BulkReader::take(std::uint8_t* destination, std::size_t size) {
    std::size_t taken = 0;
    while (!queue_.empty() && queue_.front()->examined) {
        Slot& slot = *queue_.front();
        while (taken < size && slot.held > 0) {
            const std::size_t in_packet = slot.position % packet_size_;
            if (in_packet < kStatusBytes) {
                slot.position += kStatusBytes - in_packet;
                continue;
            }
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>({size - taken, packet_size_ - in_packet, slot.held}));
            if (destination != nullptr) std::memcpy(destination + taken, slot.buffer.get() + slot.position, count);
            taken += count;
            slot.position += count;
            slot.held -= count;
        }
        if (slot.held > 0) break;
        slot.queued = false;
        queue_.pop_front();
    }
    expected_ -= std::min<std::uint64_t>(expected_, taken);
    return taken;
}

void BulkReader::submit(std::uint64_t wanted) {
    if (handle_ == nullptr) throw std::runtime_error("Device read error");
    const std::uint64_t payload = packet_size_ - kStatusBytes;
    wanted = std::max(wanted, expected_);
    std::uint64_t covered = 0;
    for (const Slot* slot : queue_) covered += slot->examined ? slot->held : slot->capacity;
    for (auto& owned : slots_) {
        if (covered >= wanted) break;
        Slot& slot = *owned;
        if (slot.queued) continue;
        const std::uint64_t packets =
            std::min<std::uint64_t>(kPacketsPerTransfer, (wanted - covered + payload - 1) / payload);
        libusb_fill_bulk_transfer(slot.transfer.get(), handle_, endpoint_, slot.buffer.get(),
                                  static_cast<int>(packets * packet_size_), mark_ended, &slot.ending, timeout_ms_);
        slot.ending = Ending{};
        slot.examined = false;
        slot.position = 0;
        slot.held = 0;
        slot.capacity = packets * payload;
        slot.submitted_at = Clock::now();
        const int result = libusb_submit_transfer(slot.transfer.get());
        if (result == LIBUSB_ERROR_NO_DEVICE) throw DeviceGone();
        if (result < 0) throw std::runtime_error("Device read error");
        slot.queued = true;
        queue_.push_back(&slot);
        covered += slot.capacity;
    }
}

bool BulkReader::await() {
    if (queue_.empty() || queue_.front()->examined) return false;
    Slot& oldest = *queue_.front();
    if (!oldest.ending.ended) {
        const int result = handle_events(context_, &oldest.ending.ended);
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) throw std::runtime_error("Device read error");
        if (!oldest.ending.ended) return false;
    }
    examine(oldest);
    return true;
}

void BulkReader::examine(Slot& slot) {
    slot.examined = true;
    const std::size_t actual = static_cast<std::size_t>(std::max(slot.transfer->actual_length, 0));
    for (std::size_t start = 0; start < actual; start += packet_size_) {
        const std::size_t length = std::min<std::size_t>(packet_size_, actual - start);
        if (length > kStatusBytes) slot.held += length - kStatusBytes;
    }
    // The chip fills transfers one after the other: this one's turn began
    // when the one before it ended, or at its own submission if later.
    const Clock::time_point turn_began = std::max(slot.submitted_at, previous_end_);
    previous_end_ = slot.ending.at;
    const libusb_transfer_status status = slot.transfer->status;
    showed_idle_ = status == LIBUSB_TRANSFER_COMPLETED && slot.held == 0;
    if (status == LIBUSB_TRANSFER_NO_DEVICE) throw DeviceGone();
    if (status == LIBUSB_TRANSFER_TIMED_OUT) {
        // A transfer's timeout runs from its submission, also while it waits
        // behind others. One that brought packets before it ran out met a
        // live device; one whose turn was too short for an idle bridge to
        // answer has shown nothing either way. Only a transfer that had its
        // turn and brought nothing at all is a failed read.
        const Clock::time_point ran_out = slot.submitted_at + std::chrono::milliseconds(timeout_ms_);
        const bool had_its_turn =
            ran_out - turn_began >= kLatencyPeriodsOfATurn * std::chrono::milliseconds(latency_ms_);
        if (actual > 0 || !had_its_turn) return;
        throw std::runtime_error("Device read error");
    }
    if (status != LIBUSB_TRANSFER_COMPLETED && status != LIBUSB_TRANSFER_CANCELLED)
        throw std::runtime_error("Device read error");
}

void BulkReader::settle_cancellations() {
    const auto in_flight = [this] {
        return std::count_if(queue_.begin(), queue_.end(), [](const Slot* slot) { return slot->ending.ended == 0; });
    };
    for (Slot* slot : queue_)
        if (slot->ending.ended == 0) libusb_cancel_transfer(slot->transfer.get());
    // A slow machine brings them back slowly, but brings them back.
    auto left = in_flight();
    auto give_up = Clock::now() + kSettleLimit;
    while (left > 0 && Clock::now() < give_up) {
        handle_events(context_, nullptr);
        if (in_flight() < left) {
            left = in_flight();
            give_up = Clock::now() + kSettleLimit;
        }
    }
    // libusb may still write into a transfer it never gave back: leave it be.
    for (auto& owned : slots_)
        if (owned->queued && owned->ending.ended == 0) static_cast<void>(owned.release());
}

}  // namespace usbdev
