// One virtual device as plugged: FT232H bridge, sensor firmware, the stream
// between them, faults, logs and counters, all under one mutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "device_stream.h"
#include "fault_board.h"
#include "ft232h_bridge.h"
#include "sensor_firmware.h"
#include "virtual_device.h"

namespace vd {

class PluggedDevice {
public:
    static constexpr int kMinBridgePacketSize = 3;  // status bytes and one data byte

    PluggedDevice(int id, uint16_t vendor, uint16_t product) : id_(id), vendor_(vendor), product_(product) {}

    int id() const { return id_; }
    uint16_t vendor() const { return vendor_; }
    uint16_t product() const { return product_; }
    bool plugged() const { return plugged_.load(); }
    void unplug();

    // The libusb side. `holder` identifies the device handle holding the claim.
    int max_packet_size();
    int open();
    void close(const void* holder);
    int claim(const void* holder, int interface_number);
    int release(const void* holder, int interface_number);
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
    int bulk_out(const uint8_t* data, int length, int* transferred);
    // From `submitted` on, when libusb's timeout starts too, until it ends or
    // `cancelled` (LIBUSB_ERROR_INTERRUPTED then, with what arrived before).
    int bulk_in(uint8_t* data, int length, unsigned int timeout_ms, Clock::time_point submitted,
                Clock::time_point cancelled, int* transferred);

    // The control API side.
    // The descriptor's wMaxPacketSize; the bridge cuts packets at it too when
    // it can carry data (kMinBridgePacketSize and up).
    void set_max_packet_size(int size);
    void set_bridge_packet_size(int size);
    void set_send_immediate(bool enabled);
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
    // Each part reaches the bridge no earlier than its delay from now.
    void schedule_bytes(std::vector<TimedBytes> parts);
    uint64_t pending();
    // Log entries are read one at a time: copying a whole long log per entry
    // made reading it back quadratic.
    size_t command_count();
    std::optional<CommandRecord> logged_command(size_t index);
    size_t control_count();
    std::optional<ControlRecord> logged_control(size_t index);
    long long counter(vd_counter_id which);
    void record_data(bool enabled);
    std::vector<uint8_t> sent_data();
    void clear_logs();
    void firmware_state(int* timer_word, int* pixel_count);
    void bridge_state(int* bitmode, int* bitmask, int* latency_ms);

private:
    using Lock = std::unique_lock<std::mutex>;

    // Blocks (releasing the lock) until `deadline`, or earlier if the device
    // goes away or, with `until_changed`, when anything changes.
    void stall_until(Lock& lock, Clock::time_point deadline, bool until_changed);
    void count(vd_counter_id which, long long amount = 1) { counters_[which] += amount; }

    const int id_;
    const uint16_t vendor_;
    const uint16_t product_;
    std::atomic<bool> plugged_{true};

    std::mutex mutex_;
    std::condition_variable changed_;  // stream grew, or the device was unplugged
    Ft232hBridge bridge_;
    SensorFirmware firmware_;
    DeviceStream stream_;
    FaultBoard faults_;
    const void* claim_holder_ = nullptr;
    std::array<long long, VD_COUNTER_COUNT> counters_{};
};

}  // namespace vd
