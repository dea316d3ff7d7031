// A trace read whole into what a replay needs: the devices, the program's
// requests in order, what each IN endpoint delivered in order, and the
// answers to every other call. virtual_device/TRACES.md gives the rules.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "trace_format.h"

namespace vd::trace {

constexpr std::uint64_t kNever = ~std::uint64_t{0};

struct DeviceFacts {
    std::uint32_t id = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint8_t speed = 0;
    std::vector<std::uint8_t> ports;
    bool described = false;  // the device descriptor could be read
    libusb_device_descriptor descriptor{};
    std::vector<std::pair<int, std::vector<std::uint8_t>>> configs;  // result, bytes
};

struct RecordedCall {
    std::string function;
    std::uint32_t device = kNone;
    std::vector<std::int64_t> arguments;
    std::int64_t result = 0;
    std::vector<std::uint8_t> output;
};

// A control transfer, or a bulk or interrupt OUT: what the program asks of
// the device, matched one for one on replay.
struct Request {
    std::uint32_t transfer = 0;
    std::uint32_t device = kNone;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;  // for control: the direction bit of bmRequestType
    std::int32_t length = 0;
    std::vector<std::uint8_t> sent;  // the setup packet and OUT data, or the OUT data
    std::uint64_t submitted = 0;
    std::uint64_t ended = kNever;  // kNever: still in flight when the recording ended
    Ending how = Ending::kCallback;
    std::int32_t result = 0;
    std::int32_t status = 0;
    std::int32_t actual_length = 0;
    std::vector<std::uint8_t> received;  // a control IN's data
};

// A moment of the device's, timed from the program's last request before it.
struct Moment {
    std::uint64_t at = 0;            // as recorded
    long anchor = -1;                // the last request that ended before it; -1: none
    std::uint64_t after_anchor = 0;  // ns from that request's end, or from the start
};

// What one bulk or interrupt IN transfer brought from the device.
struct Delivery {
    std::uint32_t transfer = 0;
    Moment ended;
    std::int32_t status = 0;
    std::int32_t actual_length = 0;
    std::vector<std::uint8_t> data;  // the first bytes (all unless the recording kept fewer)
};

using StreamKey = std::pair<std::uint32_t, std::uint8_t>;  // device, endpoint

class TraceModel {
public:
    // Throws TraceError for a trace that is damaged, cut short or of another version.
    explicit TraceModel(const std::string& path);

    std::string path;
    std::uint64_t wall_clock_ns = 0;  // when the recording started
    std::string command;              // the recorded program's arguments, separated by NULs
    std::string library;              // the libusb it ran on
    std::string system;
    std::int64_t keep_bytes = -1;
    bool closed_by_recorder = true;
    std::uint64_t duration_ns = 0;
    std::map<std::string, std::int64_t> figures;

    std::vector<DeviceFacts> devices;  // by id - 1
    std::vector<std::vector<std::uint32_t>> device_lists;
    std::vector<Request> requests;  // in order of submission
    std::map<StreamKey, std::vector<Delivery>> streams;
    // When each device that went away did: its first transfer that ended
    // LIBUSB_TRANSFER_NO_DEVICE or was refused with LIBUSB_ERROR_NO_DEVICE.
    std::map<std::uint32_t, Moment> gone;
    // The answers to each call, by function, device and first argument, in order.
    std::map<std::tuple<std::string, std::uint32_t, std::int64_t>, std::vector<RecordedCall>> answers;

    const DeviceFacts* device(std::uint32_t id) const;
};

// The key of a call's answers.
std::tuple<std::string, std::uint32_t, std::int64_t> answer_key(const std::string& function, std::uint32_t device,
                                                                const std::vector<std::int64_t>& arguments);

}  // namespace vd::trace
