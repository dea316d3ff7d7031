#include "plugged_device.h"

#include <libusb-1.0/libusb.h>

#include <sys/prctl.h>

#include <algorithm>

#include "timing_mode.h"

namespace vd {

namespace {

// The kernel lets a timed wait overrun by the thread's timer slack (50 us by
// default), longer than the chip takes to fill its buffer: wake on time
// while waiting for the chip, and leave the caller's thread as it was.
class TimerSlack {
public:
    TimerSlack() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); }
    ~TimerSlack() {
        if (saved_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
    }
    TimerSlack(const TimerSlack&) = delete;
    TimerSlack& operator=(const TimerSlack&) = delete;

private:
    const int saved_;
};

}  // namespace

void PluggedDevice::unplug() {
    {
        Lock lock(mutex_);
        plugged_ = false;
    }
    changed_.notify_all();
}

int PluggedDevice::max_packet_size() {
    Lock lock(mutex_);
    return bridge_.descriptor_packet_size();
}

int PluggedDevice::open() {
    Lock lock(mutex_);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (auto error = faults_.occur(FaultEvent::kOpen).get(VD_FAULT_OPEN_ERROR)) return *error;
    count(VD_COUNTER_OPENS);
    return LIBUSB_SUCCESS;
}

void PluggedDevice::close(const void* holder) {
    Lock lock(mutex_);
    count(VD_COUNTER_CLOSES);
    // Some callers close without releasing; the kernel drops the claim then too.
    if (claim_holder_ == holder) {
        claim_holder_ = nullptr;
        count(VD_COUNTER_RELEASES);
        count(VD_COUNTER_RELEASES_ON_CLOSE);
    }
}

int PluggedDevice::claim(const void* holder, int interface_number) {
    Lock lock(mutex_);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (auto error = faults_.occur(FaultEvent::kClaim).get(VD_FAULT_CLAIM_ERROR)) return *error;
    if (claim_holder_ != nullptr && claim_holder_ != holder) return LIBUSB_ERROR_BUSY;
    claim_holder_ = holder;
    count(VD_COUNTER_CLAIMS);
    return LIBUSB_SUCCESS;
}

int PluggedDevice::release(const void* holder, int interface_number) {
    Lock lock(mutex_);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (auto error = faults_.occur(FaultEvent::kRelease).get(VD_FAULT_RELEASE_ERROR)) return *error;
    if (claim_holder_ != holder) return LIBUSB_ERROR_NOT_FOUND;
    claim_holder_ = nullptr;
    count(VD_COUNTER_RELEASES);
    return LIBUSB_SUCCESS;
}

int PluggedDevice::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                           uint16_t length) {
    Lock lock(mutex_);
    count(VD_COUNTER_CONTROL_CALLS);
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (auto error = faults_.occur(FaultEvent::kControl).get(VD_FAULT_CONTROL_ERROR)) return *error;
    return bridge_.control(request_type, request, value, index, data, length, stream_, Clock::now(),
                           realistic_timing());
}

int PluggedDevice::bulk_out(const uint8_t* data, int length, int* transferred) {
    Lock lock(mutex_);
    count(VD_COUNTER_BULK_OUT_CALLS);
    *transferred = 0;
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    if (auto error = faults_.occur(FaultEvent::kBulkOut).get(VD_FAULT_WRITE_ERROR)) return *error;
    count(VD_COUNTER_BULK_OUT_BYTES, length);
    const size_t logged = firmware_.commands().size();
    firmware_.receive(data, static_cast<size_t>(length), Clock::now(), faults_, stream_);
    count(VD_COUNTER_COMMANDS, static_cast<long long>(firmware_.commands().size() - logged));
    *transferred = length;
    changed_.notify_all();
    return LIBUSB_SUCCESS;
}

int PluggedDevice::bulk_in(uint8_t* data, int length, unsigned int timeout_ms, Clock::time_point submitted,
                           Clock::time_point cancelled, int* transferred) {
    Lock lock(mutex_);
    count(VD_COUNTER_BULK_IN_CALLS);
    *transferred = 0;
    if (!plugged()) return LIBUSB_ERROR_NO_DEVICE;
    // libusb reads a zero timeout as "wait forever".
    const auto timeout_at =
        timeout_ms > 0 ? submitted + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
    const auto end_at = std::min(timeout_at, cancelled);
    const int cut_short = cancelled < timeout_at ? LIBUSB_ERROR_INTERRUPTED : LIBUSB_ERROR_TIMEOUT;
    const FaultBoard::Occurrence occurred = faults_.occur(FaultEvent::kBulkIn);
    if (occurred.has(VD_FAULT_UNPLUG)) {
        plugged_ = false;
        changed_.notify_all();
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (occurred.has(VD_FAULT_STALL)) {
        // Only the end of the transfer's time, or an unplug, ends a stall.
        stall_until(lock, end_at, false);
        return plugged() ? cut_short : LIBUSB_ERROR_NO_DEVICE;
    }
    if (auto error = occurred.get(VD_FAULT_READ_ERROR)) return *error;
    if (length < 2) return LIBUSB_ERROR_OVERFLOW;

    const bool timed = realistic_timing();
    InTransfer transfer = bridge_.begin(stream_, data, static_cast<size_t>(length), submitted, timed);
    int result = LIBUSB_SUCCESS;
    if (!timed) bridge_.packetise(stream_, transfer);
    while (!transfer.ended) {
        if (!plugged()) {
            result = LIBUSB_ERROR_NO_DEVICE;
            break;
        }
        const auto now = Clock::now();
        const auto wake = bridge_.advance(stream_, transfer, std::min(now, end_at));
        if (transfer.ended) break;
        if (now >= end_at) {
            // As libusb does: the packets that did arrive are in the buffer.
            result = cut_short;
            break;
        }
        stall_until(lock, std::min(wake, end_at), true);
    }
    bridge_.finish(transfer, std::min(Clock::now(), end_at));
    *transferred = static_cast<int>(transfer.used);
    count(VD_COUNTER_BULK_IN_DATA_BYTES, static_cast<long long>(transfer.carried));
    count(VD_COUNTER_HELD_OFF_US,
          static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(transfer.held_off).count()));
    return result;
}

void PluggedDevice::stall_until(Lock& lock, Clock::time_point deadline, bool until_changed) {
    const TimerSlack precise;
    while (plugged() && Clock::now() < deadline) {
        if (deadline == Clock::time_point::max())
            changed_.wait(lock);
        else if (changed_.wait_until(lock, deadline) == std::cv_status::no_timeout && until_changed)
            return;
    }
}

void PluggedDevice::set_max_packet_size(int size) {
    Lock lock(mutex_);
    bridge_.set_descriptor_packet_size(size);
    if (size >= kMinBridgePacketSize) bridge_.set_packet_size(size);
}

void PluggedDevice::set_bridge_packet_size(int size) {
    Lock lock(mutex_);
    bridge_.set_packet_size(size);
}

void PluggedDevice::set_send_immediate(bool enabled) {
    Lock lock(mutex_);
    firmware_.set_send_immediate(enabled);
}

void PluggedDevice::set_chunk_sizes(std::vector<int> sizes) {
    Lock lock(mutex_);
    firmware_.set_chunk_sizes(std::move(sizes));
}

void PluggedDevice::set_transfer_limits(std::vector<int> limits) {
    Lock lock(mutex_);
    bridge_.set_transfer_limits(std::move(limits));
}

void PluggedDevice::set_pattern(uint16_t start) {
    Lock lock(mutex_);
    firmware_.signal().set_pattern(start);
}

void PluggedDevice::set_image(uint32_t seed) {
    Lock lock(mutex_);
    firmware_.signal().set_image(seed);
}

void PluggedDevice::set_link_rate(double bytes_per_second) {
    Lock lock(mutex_);
    stream_.set_link_rate(bytes_per_second);
}

void PluggedDevice::set_answer_delay(Clock::duration delay) {
    Lock lock(mutex_);
    firmware_.set_answer_delay(delay);
}

void PluggedDevice::inject(vd_fault fault, int nth, int arg) {
    Lock lock(mutex_);
    faults_.arm(fault, nth, arg);
}

void PluggedDevice::push_reply(std::vector<uint8_t> reply) {
    Lock lock(mutex_);
    firmware_.push_scheduled_reply({TimedBytes{firmware_.answer_delay(), std::move(reply)}});
}

void PluggedDevice::push_scheduled_reply(std::vector<TimedBytes> parts) {
    Lock lock(mutex_);
    firmware_.push_scheduled_reply(std::move(parts));
}

void PluggedDevice::schedule_bytes(std::vector<TimedBytes> parts) {
    {
        Lock lock(mutex_);
        const auto now = Clock::now();
        for (auto& part : parts) stream_.append(std::make_unique<BytePiece>(std::move(part.bytes)), now + part.delay);
    }
    changed_.notify_all();
}

uint64_t PluggedDevice::pending() {
    Lock lock(mutex_);
    return stream_.pending();
}

size_t PluggedDevice::command_count() {
    Lock lock(mutex_);
    return firmware_.commands().size();
}

std::optional<CommandRecord> PluggedDevice::logged_command(size_t index) {
    Lock lock(mutex_);
    const auto& commands = firmware_.commands();
    if (index >= commands.size()) return std::nullopt;
    return commands[index];
}

size_t PluggedDevice::control_count() {
    Lock lock(mutex_);
    return bridge_.controls().size();
}

std::optional<ControlRecord> PluggedDevice::logged_control(size_t index) {
    Lock lock(mutex_);
    const auto& controls = bridge_.controls();
    if (index >= controls.size()) return std::nullopt;
    return controls[index];
}

long long PluggedDevice::counter(vd_counter_id which) {
    Lock lock(mutex_);
    return counters_[which];
}

void PluggedDevice::record_data(bool enabled) {
    Lock lock(mutex_);
    firmware_.record_data(enabled);
}

std::vector<uint8_t> PluggedDevice::sent_data() {
    Lock lock(mutex_);
    return firmware_.sent_data();
}

void PluggedDevice::clear_logs() {
    Lock lock(mutex_);
    firmware_.clear_log();
    bridge_.clear_log();
    counters_.fill(0);
}

void PluggedDevice::firmware_state(int* timer_word, int* pixel_count) {
    Lock lock(mutex_);
    *timer_word = static_cast<int>(firmware_.timer_word());
    *pixel_count = firmware_.pixel_count();
}

void PluggedDevice::bridge_state(int* bitmode, int* bitmask, int* latency_ms) {
    Lock lock(mutex_);
    *bitmode = bridge_.bitmode();
    *bitmask = bridge_.bitmask();
    *latency_ms = bridge_.latency_ms();
}

}  // namespace vd
