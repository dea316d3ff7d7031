// One process's recording: the ids it gives devices, handles and transfers,
// the records it appends, and what recording cost the program. Started by
// the first libusb call when VIRTUAL_DEVICE_RECORD_DIR names a folder.
#pragma once

#include <libusb-1.0/libusb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_writer.h"

namespace vd::trace {

struct Submission {
    std::uint64_t time = 0;
    std::uint32_t handle = kNone;
    std::uint32_t device = kNone;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    bool synchronous = false;
    std::int32_t length = 0;
    std::uint32_t timeout = 0;
    const std::uint8_t* data = nullptr;  // what goes to the device: OUT data; the setup packet and OUT data
    std::size_t data_size = 0;
};

struct Completion {
    std::uint64_t time = 0;
    std::uint32_t transfer = 0;
    Ending how = Ending::kCallback;
    std::int32_t result = 0;
    std::int32_t status = 0;
    std::int32_t actual_length = 0;
    const std::uint8_t* data = nullptr;  // what came from the device
    std::size_t data_size = 0;
    bool bulk_in = false;  // data subject to the kept-bytes limit
};

struct Call {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const char* function = "";
    std::uint32_t device = kNone;
    std::uint32_t handle = kNone;
    std::vector<std::int64_t> arguments;
    std::int64_t result = 0;
    std::vector<std::uint8_t> output;
};

// An asynchronous transfer in flight whose callback this layer stands in for.
struct Watched {
    libusb_transfer_cb_fn callback = nullptr;
    std::uint32_t id = 0;
    bool bulk_in = false;
};

// What the end record sums up, besides the writer's own figures.
struct Figures {
    std::uint64_t setup_ns = 0;  // starting the recording, on the first call
    std::uint64_t calls = 0;
    std::uint64_t transfers = 0;
    std::uint64_t cancels = 0;
    std::uint64_t out_bytes = 0;
    std::uint64_t bulk_in_bytes = 0;
    std::uint64_t bulk_in_bytes_kept = 0;
    std::uint64_t overhead_ns = 0;  // this layer's time on the program's threads, for transfers
    std::uint64_t overhead_events = 0;
    std::uint64_t largest_overhead_ns = 0;
    // Events by their overhead: bucket i counts those under 2^(i + 7) ns (the last, all longer).
    std::array<std::uint64_t, 20> overhead_buckets{};
};

class Recording {
public:
    // The process's recording, started on first use; nullptr when this
    // process records nothing (no folder named, or the trace could not be
    // created, which is said once on stderr). In a forked child it appends
    // nothing: the child shares the trace but not its writing thread.
    static Recording* get();
    // The recording if one was started, without starting one.
    static Recording* started();

    // Nanoseconds since the recording started (the steady clock).
    std::uint64_t now() const;

    // The id of the device at bus/address; on first sight, a device record
    // whose fields after the id describe(encoder) writes.
    std::uint32_t device(std::uint8_t bus, std::uint8_t address, const std::function<void(Encoder&)>& describe);
    void open_handle(const libusb_device_handle* handle, std::uint32_t device);
    // (handle id, device id), kNone for a handle this recording did not see opened.
    std::pair<std::uint32_t, std::uint32_t> handle(const libusb_device_handle* handle);
    void close_handle(const libusb_device_handle* handle);

    void call(const Call& call);
    std::uint32_t submit(const Submission& submission);  // the new transfer's id
    void complete(const Completion& completion);
    void cancel(std::uint64_t time, std::uint32_t transfer, int result);

    void watch(const libusb_transfer* transfer, const Watched& watched);
    // The entry for a transfer in flight (removed), or one with no callback.
    Watched unwatch(const libusb_transfer* transfer);
    bool watched(const libusb_transfer* transfer, std::uint32_t* id);

    // Time this layer spent on the program's threads for one transfer event.
    void add_overhead(std::uint64_t nanoseconds);

    // Writes the end record and closes the trace (at the process's exit).
    void finish();

private:
    Recording(const std::string& folder, std::int64_t keep_bytes);
    void write_session();

    std::uint64_t origin_ns_;
    std::int64_t keep_bytes_;  // -1: every byte
    std::unique_ptr<BlockWriter> writer_;
    std::mutex mutex_;  // guards everything below
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint32_t> devices_;
    std::unordered_map<const libusb_device_handle*, std::pair<std::uint32_t, std::uint32_t>> handles_;
    std::unordered_map<const libusb_transfer*, Watched> watched_;
    std::uint32_t next_handle_ = 1;
    std::uint32_t next_transfer_ = 1;
    Figures figures_;
};

}  // namespace vd::trace
