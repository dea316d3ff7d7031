// One virtual device as plugged: FT232H bridge, sensor firmware, the stream
// between them, the bulk-IN transfers queued on its endpoint, faults, logs
// and counters, all under one mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "device_stream.h"
#include "fault_board.h"
#include "ft232h_bridge.h"
#include "sensor_firmware.h"
#include "virtual_device.h"

namespace vd {

// A bulk-IN transfer the host handed to the host controller, as the chip
// fills it. The host side owns it; the device refers to it while it is queued.
struct InRequest {
    uint8_t* buffer = nullptr;
    int length = 0;
    Clock::time_point submitted{};
    Clock::time_point timeout_at = Clock::time_point::max();  // libusb's timer, from the submission
    Clock::time_point cancelled = Clock::time_point::max();   // when the host cancelled it
    // A cancelled transfer is given back no earlier than this; max: never.
    Clock::time_point given_back = Clock::time_point::min();
    bool begun = false;    // it had its turn on the endpoint
    bool stalled = false;  // a stall fault: nothing comes until it ends
    InTransfer transfer;
    bool ended = false;
    int result = 0;  // LIBUSB_SUCCESS, or the libusb error it ended with
    int actual = 0;  // bytes in the buffer, status bytes included
    Clock::time_point ended_at{};
};

class PluggedDevice {
public:
    static constexpr int kMinBridgePacketSize = 3;  // status bytes and one data byte

    PluggedDevice(int id, uint16_t vendor, uint16_t product) : id_(id), vendor_(vendor), product_(product) {}

    int id() const { return id_; }
    uint16_t vendor() const { return vendor_; }
    uint16_t product() const { return product_; }
    bool plugged() const { return plugged_.load(); }
    // Transfers in flight end with LIBUSB_ERROR_NO_DEVICE.
    void unplug();

    // The libusb side. `holder` identifies the device handle holding the claim.
    int max_packet_size();
    int open();
    void close(const void* holder);
    int claim(const void* holder, int interface_number);
    int release(const void* holder, int interface_number);
    bool claimed() const;
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
    int bulk_out(const uint8_t* data, int length, int* transferred);
    // A USB port reset: the chip's settings as at power-up, its buffer empty.
    int reset_port();

    // Bulk-IN transfers: queued in order, each filled from its submission or
    // the end of the one before it. Returns LIBUSB_ERROR_NO_DEVICE once unplugged.
    int submit_in(InRequest& request);
    // Runs the chip up to `now`: ends transfers whose packets say so,
    // those cancelled, and with `handle_timeouts` those whose timeout has
    // passed (libusb handles timeouts inside its event calls). Returns when
    // to run it again.
    Clock::time_point run_in(Clock::time_point now, bool handle_timeouts);
    // LIBUSB_SUCCESS, LIBUSB_ERROR_NO_DEVICE after an unplug, or
    // LIBUSB_ERROR_NOT_FOUND if it was cancelled already.
    int cancel_in(InRequest& request);
    // The handle closed: the transfer leaves the endpoint's queue, if it is there.
    void forget_in(const InRequest& request);

    // The control API side.
    // The descriptor's wMaxPacketSize; the bridge cuts packets at it too when
    // it can carry data (kMinBridgePacketSize and up).
    void set_max_packet_size(int size);
    void set_bridge_packet_size(int size);
    void set_send_immediate(bool enabled);
    void set_eeprom_fifo(bool fifo);
    void set_chunk_sizes(std::vector<int> sizes);
    void set_transfer_limits(std::vector<int> limits);
    void set_pattern(uint16_t start);
    void set_image(uint32_t seed);
    void set_link_rate(double bytes_per_second);
    void set_answer_delay(Clock::duration delay);
    void inject(vd_fault fault, int nth, int arg);
    // The reply to the next command, after the answer delay.
    void push_reply(std::vector<uint8_t> reply);
    // The reply to the next command: each part no earlier than its delay from the command's arrival.
    void push_scheduled_reply(std::vector<TimedBytes> parts);
    // Each part reaches the bridge no earlier than its delay from `start`
    // (now if empty), and never before the moment the chip was run up to.
    void schedule_bytes(std::vector<TimedBytes> parts, std::optional<Clock::time_point> start = std::nullopt);
    // What the chip still holds or has yet to receive. Like every state the
    // control API reads, as of the last libusb call that ran the chip: the
    // chip's turns happen inside the host's calls.
    uint64_t pending();
    // Log entries are read one at a time: copying a whole long log per entry
    // made reading it back quadratic.
    size_t command_count();
    std::optional<CommandRecord> logged_command(size_t index);
    size_t control_count();
    std::optional<ControlRecord> logged_control(size_t index);
    void record_packets(bool enabled);
    size_t packet_count();
    std::optional<PacketRecord> logged_packet(size_t index);
    Clock::time_point latency_timer_start();
    long long counter(vd_counter_id which);
    void record_data(bool enabled);
    std::vector<uint8_t> sent_data();
    void clear_logs();
    void firmware_state(int* timer_word, int* pixel_count);
    // The time between rows the firmware's timer word gives, in ns.
    long long line_period_ns();
    void bridge_state(int* bitmode, int* bitmask, int* latency_ms);

private:
    using Lock = std::unique_lock<std::mutex>;

    Clock::time_point run_locked(Clock::time_point now, bool handle_timeouts);
    // Its turn on the endpoint: counts the bulk IN and meets its faults.
    void begin(InRequest& request);
    void end(InRequest& request, int result, Clock::time_point at);
    void unplug_locked(Clock::time_point at);
    void count(vd_counter_id which, long long amount = 1) { counters_[which] += amount; }

    const int id_;
    const uint16_t vendor_;
    const uint16_t product_;
    std::atomic<bool> plugged_{true};

    mutable std::mutex mutex_;
    Ft232hBridge bridge_;
    SensorFirmware firmware_;
    DeviceStream stream_;
    FaultBoard faults_;
    std::deque<InRequest*> queue_;   // bulk-IN transfers on the endpoint, oldest first
    Clock::time_point run_until_{};  // the chip has been run up to here
    int unplug_result_ = 0;          // what transfers in flight end with on an unplug
    const void* claim_holder_ = nullptr;
    std::array<long long, VD_COUNTER_COUNT> counters_{};
    Clock::duration held_off_{};  // VD_COUNTER_HELD_OFF_US
};

}  // namespace vd
