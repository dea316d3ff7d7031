// The vd_* functions: plain C over the registry and its devices.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "device_registry.h"
#include "export.h"
#include "timing_mode.h"
#include "virtual_device.h"

namespace {

using vd::DeviceRegistry;
using vd::PluggedDevice;

// The top of the range for both packet-size setters below, the largest value a 16-bit field holds;
// a size of 0 passes vd_set_max_packet_size, but vd_set_bridge_packet_size also has a lower bound.
constexpr int kMaxPacketSize = 0xFFFF;
// Each entry given to vd_set_chunk_sizes must lie from 0 to this value.
constexpr int kMaxChunkSize = 0xFFFF;

// Stands for the handle of a program in another process: no handle of this
// process has its address.
const char kOtherProcess = 0;

// Runs `action` on device `id`, or reports that there is no such device.
template <typename Action>
int with_device(int id, Action action) {
    // The shared_ptr copy keeps the device alive for the whole action, even if the registry lets
    // go of it meanwhile. Only an unknown id gives VD_ERROR_NO_SUCH_DEVICE. The action's own
    // return value, whether a count, a flag or an error, is passed back unchanged.
    const std::shared_ptr<PluggedDevice> device = DeviceRegistry::instance().find(id);
    if (!device) return VD_ERROR_NO_SUCH_DEVICE;
    return action(*device);
}

// Bounds are inclusive. A count of 0 is valid even with a null array. For example, {512, 70000}
// with high 0xFFFF fails on the second entry.
bool valid_list(const int* values, int count, int low, int high) {
    if (count < 0 || (count > 0 && values == nullptr)) return false;
    for (int i = 0; i < count; ++i)
        if (values[i] < low || values[i] > high) return false;
    return true;
}

// A zero length may come with a null pointer; a negative length is always refused.
bool valid_bytes(const unsigned char* bytes, int length) { return length >= 0 && (length == 0 || bytes != nullptr); }

// Nanoseconds from the steady clock's epoch, the same count to_ns reports, so a time read through
// vd_latency_timer_start or vd_packet can be given back as a start.
vd::Clock::time_point from_ns(long long ns) { return vd::Clock::time_point(std::chrono::nanoseconds(ns)); }

long long to_ns(vd::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Parts laid end to end in `bytes`, or nothing if the arrays do not make sense.
std::optional<std::vector<vd::TimedBytes>> timed_parts(const long long* delays_us, const int* lengths,
                                                       const unsigned char* bytes, int count) {
    // A count of 0 yields an empty list, not nullopt, even with null arrays. The caller's `bytes`
    // must hold at least the sum of the lengths; nothing here checks that total. For example,
    // lengths {3, 0, 2} take bytes [0,3), then nothing, then [3,5).
    if (count < 0 || (count > 0 && (delays_us == nullptr || lengths == nullptr))) return std::nullopt;
    std::vector<vd::TimedBytes> parts;
    for (int i = 0; i < count; ++i) {
        if (delays_us[i] < 0 || !valid_bytes(bytes, lengths[i])) return std::nullopt;
        parts.push_back(
            vd::TimedBytes{std::chrono::microseconds(delays_us[i]), std::vector<uint8_t>(bytes, bytes + lengths[i])});
        // Advancing after each part is what lays the parts end to end; a zero length leaves the
        // pointer where it is.
        bytes += lengths[i];
    }
    return parts;
}

}  // namespace

extern "C" {

// The reset also turns realistic timing back on, undoing any earlier vd_set_timing(0).
VD_EXPORT int vd_reset(void) {
    DeviceRegistry::instance().reset();
    vd::set_realistic_timing(true);
    return 0;
}

// Any nonzero value selects realistic timing.
VD_EXPORT int vd_set_timing(int realistic) {
    vd::set_realistic_timing(realistic != 0);
    return 0;
}

VD_EXPORT int vd_is_realistic(void) { return vd::realistic_timing() ? 1 : 0; }

// The fault number is checked to be a known kind before it is cast to vd_fault.
VD_EXPORT int vd_fault_default_arg(int fault, int* arg) {
    if (!vd::is_fault(fault) || arg == nullptr) return VD_ERROR_INVALID_ARGUMENT;
    *arg = vd::default_fault_arg(static_cast<vd_fault>(fault));
    return 0;
}

// Both ids must fit in 16 bits before the narrowing casts. Whatever the registry's plug returns is
// passed straight back.
VD_EXPORT int vd_plug(int vendor, int product) {
    if (vendor < 0 || vendor > 0xFFFF || product < 0 || product > 0xFFFF) return VD_ERROR_INVALID_ARGUMENT;
    return DeviceRegistry::instance().plug(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product));
}

VD_EXPORT int vd_unplug(int id) {
    // Only an unknown id is an error here; unplugging twice is left to the device.
    return with_device(id, [](PluggedDevice& device) {
        device.unplug();
        return 0;
    });
}

VD_EXPORT int vd_is_plugged(int id) {
    return with_device(id, [](PluggedDevice& device) { return device.plugged() ? 1 : 0; });
}

VD_EXPORT int vd_set_held_elsewhere(int id, int held) {
    return with_device(id, [held](PluggedDevice& device) {
        // Interface 0 is claimed or released under kOtherProcess's address, so the claim matches
        // no libusb handle in this process. Any refusal from the device, such as releasing a claim
        // it does not hold, becomes VD_ERROR_INVALID_ARGUMENT.
        const int result = held != 0 ? device.claim(&kOtherProcess, 0) : device.release(&kOtherProcess, 0);
        return result < 0 ? VD_ERROR_INVALID_ARGUMENT : 0;
    });
}

VD_EXPORT int vd_set_max_packet_size(int id, int size) {
    if (size < 0 || size > kMaxPacketSize) return VD_ERROR_OUT_OF_RANGE;
    return with_device(id, [size](PluggedDevice& device) {
        device.set_max_packet_size(size);
        return 0;
    });
}

VD_EXPORT int vd_set_bridge_packet_size(int id, int size) {
    // The lower bound comes from PluggedDevice, so sizes below its minimum bridge packet are out
    // of range rather than clamped.
    if (size < PluggedDevice::kMinBridgePacketSize || size > kMaxPacketSize) return VD_ERROR_OUT_OF_RANGE;
    return with_device(id, [size](PluggedDevice& device) {
        device.set_bridge_packet_size(size);
        return 0;
    });
}

VD_EXPORT int vd_set_send_immediate(int id, int enabled) {
    // Any nonzero value enables it.
    return with_device(id, [enabled](PluggedDevice& device) {
        device.set_send_immediate(enabled != 0);
        return 0;
    });
}

VD_EXPORT int vd_set_eeprom_fifo(int id, int fifo) {
    return with_device(id, [fifo](PluggedDevice& device) {
        device.set_eeprom_fifo(fifo != 0);
        return 0;
    });
}

// For example, {0, 512} is accepted, {0, 0} is refused, and a count of 0 with a null array passes
// on to the default below.
VD_EXPORT int vd_set_chunk_sizes(int id, const int* sizes, int count) {
    // Empty chunks are allowed, as long as some chunk carries data.
    if (!valid_list(sizes, count, 0, kMaxChunkSize) || (count > 0 && *std::max_element(sizes, sizes + count) == 0))
        return VD_ERROR_OUT_OF_RANGE;
    // Arguments are checked before the id, so bad sizes on a missing device report
    // VD_ERROR_OUT_OF_RANGE.
    return with_device(id, [&](PluggedDevice& device) {
        // An empty list restores the default.
        device.set_chunk_sizes(count > 0 ? std::vector<int>(sizes, sizes + count)
                                         : std::vector<int>{vd::SensorFirmware::kDefaultChunkSize});
        return 0;
    });
}

VD_EXPORT int vd_set_transfer_limits(int id, const int* limits, int count) {
    // Unlike chunk sizes, an empty list reaches the device as an empty vector, not as a default;
    // entries may be anything from 0 to INT_MAX.
    if (!valid_list(limits, count, 0, std::numeric_limits<int>::max())) return VD_ERROR_OUT_OF_RANGE;
    return with_device(id, [&](PluggedDevice& device) {
        device.set_transfer_limits(std::vector<int>(limits, limits + count));
        return 0;
    });
}

VD_EXPORT int vd_set_pattern(int id, int start) {
    return with_device(id, [start](PluggedDevice& device) {
        // Only the low 16 bits are kept; for example, 0x12345 becomes 0x2345.
        device.set_pattern(static_cast<uint16_t>(start & 0xFFFF));
        return 0;
    });
}

VD_EXPORT int vd_set_image(int id, unsigned int seed) {
    return with_device(id, [seed](PluggedDevice& device) {
        device.set_image(seed);
        return 0;
    });
}

VD_EXPORT int vd_set_link_rate(int id, long long bytes_per_second) {
    // A zero rate is refused; the rate reaches the device as a double.
    if (bytes_per_second <= 0) return VD_ERROR_OUT_OF_RANGE;
    return with_device(id, [bytes_per_second](PluggedDevice& device) {
        device.set_link_rate(static_cast<double>(bytes_per_second));
        return 0;
    });
}

VD_EXPORT int vd_set_answer_delay_us(int id, long long microseconds) {
    if (microseconds < 0) return VD_ERROR_OUT_OF_RANGE;
    return with_device(id, [microseconds](PluggedDevice& device) {
        device.set_answer_delay(std::chrono::microseconds(microseconds));
        return 0;
    });
}

VD_EXPORT int vd_inject(int id, int fault, int nth, int arg) {
    // Checks run in order: an unknown fault or nth below 1 gives VD_ERROR_INVALID_ARGUMENT, then a
    // bad arg gives VD_ERROR_OUT_OF_RANGE, and only then is the id looked up. nth counts from 1.
    if (!vd::is_fault(fault) || nth < 1) return VD_ERROR_INVALID_ARGUMENT;
    const auto kind = static_cast<vd_fault>(fault);
    if (!vd::valid_fault_arg(kind, arg)) return VD_ERROR_OUT_OF_RANGE;
    return with_device(id, [=](PluggedDevice& device) {
        device.inject(kind, nth, arg);
        return 0;
    });
}

VD_EXPORT int vd_push_reply(int id, const unsigned char* bytes, int length) {
    if (!valid_bytes(bytes, length)) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        // The bytes are copied into a vector during the call, so the caller may reuse its buffer
        // once this returns.
        device.push_reply(std::vector<uint8_t>(bytes, bytes + length));
        return 0;
    });
}

VD_EXPORT int vd_push_bytes(int id, const unsigned char* bytes, int length) {
    if (!valid_bytes(bytes, length)) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        // This is a single part with no delay, the same as vd_schedule_bytes with one part and a
        // zero delay.
        device.schedule_bytes(
            {vd::TimedBytes{vd::Clock::duration::zero(), std::vector<uint8_t>(bytes, bytes + length)}});
        return 0;
    });
}

VD_EXPORT int vd_schedule_bytes(int id, const long long* delays_us, const int* lengths, const unsigned char* bytes,
                                int count) {
    // The arrays are checked and copied before the device lookup; any bad part refuses the whole
    // call, and nothing is scheduled.
    const auto parts = timed_parts(delays_us, lengths, bytes, count);
    if (!parts) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [&](PluggedDevice& device) {
        device.schedule_bytes(*parts);
        return 0;
    });
}

VD_EXPORT int vd_schedule_bytes_from(int id, long long start_ns, const long long* delays_us, const int* lengths,
                                     const unsigned char* bytes, int count) {
    const auto parts = timed_parts(delays_us, lengths, bytes, count);
    if (!parts) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [&](PluggedDevice& device) {
        // start_ns is read as from_ns reads it: nanoseconds on the steady clock, not wall time.
        device.schedule_bytes(*parts, from_ns(start_ns));
        return 0;
    });
}

VD_EXPORT int vd_push_scheduled_reply(int id, const long long* delays_us, const int* lengths,
                                      const unsigned char* bytes, int count) {
    const auto parts = timed_parts(delays_us, lengths, bytes, count);
    if (!parts) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [&](PluggedDevice& device) {
        device.push_scheduled_reply(*parts);
        return 0;
    });
}

VD_EXPORT int vd_pending(int id, long long* bytes) {
    if (bytes == nullptr) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [bytes](PluggedDevice& device) {
        *bytes = static_cast<long long>(device.pending());
        return 0;
    });
}

VD_EXPORT int vd_command_count(int id) {
    // The count is narrowed to int, the type every vd_* function returns.
    return with_device(id, [](PluggedDevice& device) { return static_cast<int>(device.command_count()); });
}

VD_EXPORT int vd_command(int id, int index, int* code, int* sequence, int* value, int* flags) {
    if (!code || !sequence || !value || !flags) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        // A negative index is refused here without asking the device; an index past the log gives
        // nullopt from the device. Both report VD_ERROR_OUT_OF_RANGE.
        const auto logged = index < 0 ? std::nullopt : device.logged_command(static_cast<size_t>(index));
        if (!logged) return VD_ERROR_OUT_OF_RANGE;
        const vd::CommandRecord& command = *logged;
        *code = command.code;
        *sequence = command.sequence;
        *value = command.value;
        *flags = (command.tag_ok ? VD_COMMAND_TAG_OK : 0) | (command.value_size_ok ? VD_COMMAND_VALUE_SIZE_OK : 0) |
                 (command.known ? VD_COMMAND_KNOWN : 0);
        return 0;
    });
}

VD_EXPORT int vd_control_count(int id) {
    return with_device(id, [](PluggedDevice& device) { return static_cast<int>(device.control_count()); });
}

VD_EXPORT int vd_control(int id, int index, int* request_type, int* request, int* value, int* windex) {
    if (!request_type || !request || !value || !windex) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        // A negative index is turned away as in vd_command, before the cast to size_t could wrap
        // it into a huge index.
        const auto logged = index < 0 ? std::nullopt : device.logged_control(static_cast<size_t>(index));
        if (!logged) return VD_ERROR_OUT_OF_RANGE;
        const vd::ControlRecord& control = *logged;
        *request_type = control.request_type;
        *request = control.request;
        *value = control.value;
        *windex = control.index;
        return 0;
    });
}

VD_EXPORT int vd_counter(int id, int counter, long long* value) {
    // The counter number is checked against VD_COUNTER_COUNT before it is cast to the enum.
    if (counter < 0 || counter >= VD_COUNTER_COUNT || value == nullptr) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        *value = device.counter(static_cast<vd_counter_id>(counter));
        return 0;
    });
}

VD_EXPORT int vd_record_data(int id, int enabled) {
    return with_device(id, [enabled](PluggedDevice& device) {
        device.record_data(enabled != 0);
        return 0;
    });
}

VD_EXPORT int vd_sent_data(int id, unsigned char* buffer, long long capacity, long long* size) {
    // A capacity of 0 with a null buffer is allowed, which lets a caller ask only for the size.
    if (size == nullptr || capacity < 0 || (capacity > 0 && buffer == nullptr)) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        const std::vector<uint8_t> data = device.sent_data();
        // Only what fits is copied, but *size reports the full length so a caller can spot
        // truncation. For example, 100 bytes sent with capacity 64 copies 64 and sets *size to
        // 100.
        const size_t copied = std::min(data.size(), static_cast<size_t>(capacity));
        std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(copied), buffer);
        *size = static_cast<long long>(data.size());
        return 0;
    });
}

VD_EXPORT int vd_clear_logs(int id) {
    return with_device(id, [](PluggedDevice& device) {
        device.clear_logs();
        return 0;
    });
}

VD_EXPORT int vd_firmware_state(int id, int* timer_word, int* pixel_count) {
    if (!timer_word || !pixel_count) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        device.firmware_state(timer_word, pixel_count);
        return 0;
    });
}

VD_EXPORT int vd_line_period_ns(int id, long long* nanoseconds) {
    if (!nanoseconds) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        *nanoseconds = device.line_period_ns();
        return 0;
    });
}

VD_EXPORT int vd_bridge_state(int id, int* bitmode, int* bitmask, int* latency_ms) {
    if (!bitmode || !bitmask || !latency_ms) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        device.bridge_state(bitmode, bitmask, latency_ms);
        return 0;
    });
}

VD_EXPORT int vd_latency_timer_start(int id, long long* ns) {
    if (ns == nullptr) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [ns](PluggedDevice& device) {
        *ns = to_ns(device.latency_timer_start());
        return 0;
    });
}

VD_EXPORT int vd_record_packets(int id, int enabled) {
    return with_device(id, [enabled](PluggedDevice& device) {
        device.record_packets(enabled != 0);
        return 0;
    });
}

VD_EXPORT int vd_packet_count(int id) {
    return with_device(id, [](PluggedDevice& device) { return static_cast<int>(device.packet_count()); });
}

VD_EXPORT int vd_packet(int id, int index, long long* sent_ns, int* size, int* transfer) {
    if (!sent_ns || !size || !transfer) return VD_ERROR_INVALID_ARGUMENT;
    return with_device(id, [=](PluggedDevice& device) {
        // A negative index is refused before the cast, as with commands and controls.
        const auto logged = index < 0 ? std::nullopt : device.logged_packet(static_cast<size_t>(index));
        if (!logged) return VD_ERROR_OUT_OF_RANGE;
        *sent_ns = to_ns(logged->sent);
        *size = static_cast<int>(logged->size);
        *transfer = static_cast<int>(logged->transfer);
        return 0;
    });
}

}  // extern "C"
