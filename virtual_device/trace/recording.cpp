/*
 * Writes one process's libusb activity to a trace file, one record per event, so it can be
 * replayed later. Recording::get creates a single Recording the first time it is called, and only
 * when the folder variable names a folder. The constructor creates a new file named after the
 * start time and the process id, and writes the session record before anything else. The device,
 * handle, call and transfer methods hand out ids and append records through the BlockWriter under
 * one mutex, while Figures gathers the totals that finish writes into the end record. A forked
 * child still hands out ids but appends nothing.
 */
#include "recording.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vd::trace {

// The library below this layer, for the session record (defined by the layer).
std::string library_below();

namespace {

constexpr const char* kFolderVariable = "VIRTUAL_DEVICE_RECORD_DIR";
constexpr const char* kKeepVariable = "VIRTUAL_DEVICE_RECORD_KEEP_BYTES";
// Bucket bounds double from this value: bucket 0 counts events under 128 ns, bucket 1 under 256
// ns, and so on.
constexpr std::uint64_t kFirstBucketNs = 128;

// A forked child shares the parent's trace but not its writing thread: it records nothing.
std::atomic<bool> forked_child{false};
// Set at most once, inside the call_once of get(); started() only reads it, so it can ask without
// starting a recording.
std::atomic<Recording*> current{nullptr};

std::uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    // Folds seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string command_line() {
    // Read in binary mode so the NULs between the arguments survive.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;  // the arguments, each ended by a NUL but the last
}

std::string system_name() {
    utsname name{};
    // When uname fails, the session record carries an empty system text instead of failing the
    // recording.
    if (uname(&name) != 0) return "";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace

Recording* Recording::get() {
    static std::once_flag started;
    std::call_once(started, [] {
        const char* folder = std::getenv(kFolderVariable);
        // An empty folder value counts as unset, and this process then records nothing for the
        // rest of its life, because the once flag is spent.
        if (folder == nullptr || *folder == '\0' || forked_child) return;
        const char* keep = std::getenv(kKeepVariable);
        // Unset or empty means -1, which keeps every byte. The value is read as decimal, so "4096"
        // keeps at most 4096 bytes of each bulk IN completion, and text with no digits gives 0.
        const std::int64_t keep_bytes = keep != nullptr && *keep != '\0' ? std::strtoll(keep, nullptr, 10) : -1;
        try {
            current = new Recording(folder, keep_bytes);
            // The fork handler is registered only once the recording exists. It flips the flag in
            // the child, so every append there returns early.
            pthread_atfork(nullptr, nullptr, [] { forked_child = true; });
        } catch (const std::exception& error) {
            std::fprintf(stderr, "virtual-device record: cannot record this process: %s\n", error.what());
        }
    });
    return current.load();
}

Recording* Recording::started() { return current.load(); }

Recording::Recording(const std::string& folder, std::int64_t keep_bytes)
    : origin_ns_(clock_ns(CLOCK_MONOTONIC)), keep_bytes_(keep_bytes) {
    const std::string path =
        folder + "/" + std::to_string(origin_ns_) + "-" + std::to_string(static_cast<long>(getpid())) + ".trace";
    // O_EXCL makes open fail if the name already exists rather than overwrite it. The failure
    // becomes a system_error that get() reports.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    writer_ = std::make_unique<BlockWriter>(fd);
    // The session record has to be the trace's first record, before any device or call record.
    write_session();
    // now() counts from origin_ns_, so this is the time spent opening the file and writing the
    // session record.
    figures_.setup_ns = now();
}

std::uint64_t Recording::now() const { return clock_ns(CLOCK_MONOTONIC) - origin_ns_; }

void Recording::write_session() {
    // Subtracting the time since the origin from the wall clock gives the wall-clock time of the
    // origin itself, which matches the steady-clock times in later records.
    const std::uint64_t wall = clock_ns(CLOCK_REALTIME) - now();
    const std::string command = command_line();
    const std::string below = library_below();
    const std::string system = system_name();
    writer_->append(RecordKind::kSession, [&](Encoder& e) {
        e.u64(wall);
        e.u32(static_cast<std::uint32_t>(getpid()));
        e.i64(keep_bytes_);
        e.text(command);
        e.text(below);
        e.text(system);
    });
}

std::uint32_t Recording::device(std::uint8_t bus, std::uint8_t address, const std::function<void(Encoder&)>& describe) {
    // Ids follow the order of first sight, 1, 2, 3, keyed by (bus, address). A pair seen again
    // returns its id without calling describe or writing a record.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = devices_.find({bus, address});
    if (known != devices_.end()) return known->second;
    const auto id = static_cast<std::uint32_t>(devices_.size() + 1);
    devices_.emplace(std::make_pair(bus, address), id);
    // A forked child still keeps the map and ids consistent but writes nothing.
    if (forked_child) return id;
    writer_->append(RecordKind::kDevice, [&](Encoder& e) {
        e.u32(id);
        e.u8(bus);
        e.u8(address);
        describe(e);
    });
    return id;
}

void Recording::open_handle(const libusb_device_handle* handle, std::uint32_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handle ids count up from 1. Seeing the same handle pointer again replaces its entry with a
    // new id.
    handles_[handle] = {next_handle_++, device};
}

std::pair<std::uint32_t, std::uint32_t> Recording::handle(const libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(handle);
    return found == handles_.end() ? std::make_pair(kNone, kNone) : found->second;
}

void Recording::close_handle(const libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.erase(handle);
}

void Recording::call(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is taken only when the record is written, so calls in a forked child are not
    // counted.
    if (forked_child) return;
    ++figures_.calls;
    writer_->append(RecordKind::kCall, [&](Encoder& e) {
        e.u64(call.start);
        e.u64(call.end);
        e.text(call.function);
        e.u32(call.device);
        e.u32(call.handle);
        e.u8(static_cast<std::uint8_t>(call.arguments.size()));
        for (const std::int64_t argument : call.arguments) e.i64(argument);
        e.i64(call.result);
        e.bytes(call.output.data(), call.output.size());
    });
}

std::uint32_t Recording::submit(const Submission& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is consumed even in a forked child, so ids stay unique across both processes'
    // numbering.
    const std::uint32_t id = next_transfer_++;
    if (forked_child) return id;
    ++figures_.transfers;
    // out_bytes counts the data of every submission whose endpoint lacks the IN bit.
    if ((s.endpoint & LIBUSB_ENDPOINT_IN) == 0) figures_.out_bytes += s.data_size;
    writer_->append(RecordKind::kSubmit, [&](Encoder& e) {
        e.u64(s.time);
        e.u32(id);
        e.u32(s.handle);
        e.u32(s.device);
        e.u8(s.type);
        e.u8(s.endpoint);
        e.u8(s.synchronous ? 1 : 0);
        e.i32(s.length);
        e.u32(s.timeout);
        e.bytes(s.data, s.data_size);
    });
    return id;
}

void Recording::complete(const Completion& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forked_child) return;
    std::size_t kept = c.data_size;
    if (c.bulk_in) {
        // Only bulk IN data is trimmed. With keep 64 and 512 bytes received, 64 bytes are written,
        // bulk_in_bytes grows by 512 and bulk_in_bytes_kept by 64. A keep of -1 writes all 512.
        if (keep_bytes_ >= 0) kept = std::min(kept, static_cast<std::size_t>(keep_bytes_));
        figures_.bulk_in_bytes += c.data_size;
        figures_.bulk_in_bytes_kept += kept;
    }
    writer_->append(RecordKind::kComplete, [&](Encoder& e) {
        e.u64(c.time);
        e.u32(c.transfer);
        e.u8(static_cast<std::uint8_t>(c.how));
        e.i32(c.result);
        e.i32(c.status);
        e.i32(c.actual_length);
        e.bytes(c.data, kept);
    });
}

void Recording::cancel(std::uint64_t time, std::uint32_t transfer, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forked_child) return;
    ++figures_.cancels;
    writer_->append(RecordKind::kCancel, [&](Encoder& e) {
        e.u64(time);
        e.u32(transfer);
        e.i32(result);
    });
}

void Recording::watch(const libusb_transfer* transfer, const Watched& watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_[transfer] = watched;
}

Watched Recording::unwatch(const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = watched_.find(transfer);
    // An unknown transfer gives a default entry whose callback is nullptr, which callers can test
    // for.
    if (found == watched_.end()) return {};
    const Watched watched = found->second;
    watched_.erase(found);
    return watched;
}

bool Recording::watched(const libusb_transfer* transfer, std::uint32_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = watched_.find(transfer);
    if (found == watched_.end()) return false;
    *id = found->second.id;
    return true;
}

void Recording::add_overhead(std::uint64_t nanoseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.overhead_ns += nanoseconds;
    ++figures_.overhead_events;
    figures_.largest_overhead_ns = std::max(figures_.largest_overhead_ns, nanoseconds);
    std::size_t bucket = 0;
    while (bucket + 1 < figures_.overhead_buckets.size() && nanoseconds >= (kFirstBucketNs << bucket)) ++bucket;
    ++figures_.overhead_buckets[bucket];
}

namespace {

// The bound of the bucket that holds the event at `fraction` of all, by overhead.
std::uint64_t overhead_quantile(const Figures& figures, double fraction) {
    // The rank of the wanted event, rounded down: 10 events at 0.5 give rank 5.
    const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(figures.overhead_events));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < figures.overhead_buckets.size(); ++i) {
        seen += figures.overhead_buckets[i];
        // Returns the bound of the first bucket whose running total passes the rank. With buckets
        // 3 and 4 and rank 5, the totals are 3 and then 7 > 5, so it returns 256.
        if (seen > wanted) return kFirstBucketNs << i;
    }
    // Reached only when the totals never pass the rank, as with no events, which returns 0.
    return figures.largest_overhead_ns;
}

}  // namespace

void Recording::finish() {
    // A forked child leaves the trace to the parent and writes no end record.
    if (forked_child) return;
    std::map<std::string, std::uint64_t> figures;
    {
        // The figures are copied under the lock, and the writer is finished outside it.
        // duration_ns is fixed at this moment.
        std::lock_guard<std::mutex> lock(mutex_);
        const Figures& f = figures_;
        figures = {{"setup_ns", f.setup_ns},
                   {"calls", f.calls},
                   {"transfers", f.transfers},
                   {"cancels", f.cancels},
                   {"out_bytes", f.out_bytes},
                   {"bulk_in_bytes", f.bulk_in_bytes},
                   {"bulk_in_bytes_kept", f.bulk_in_bytes_kept},
                   {"overhead_ns", f.overhead_ns},
                   {"overhead_events", f.overhead_events},
                   {"largest_overhead_ns", f.largest_overhead_ns},
                   {"median_overhead_ns", overhead_quantile(f, 0.5)},
                   {"p99_overhead_ns", overhead_quantile(f, 0.99)},
                   {"duration_ns", now()}};
    }
    // The writer passes its own figures into the callback, and they join the same map. Because the
    // map is ordered, names are encoded in sorted order, and the count written includes the
    // writer's four entries.
    const std::string failure = writer_->finish([&](Encoder& e, const WriterFigures& written) {
        figures["writer_cpu_ns"] = written.cpu_ns;
        figures["writer_wait_ns"] = written.wait_ns;
        figures["raw_bytes"] = written.raw_bytes;
        figures["packed_bytes"] = written.packed_bytes;
        e.u64(figures["duration_ns"]);
        e.u8(1);  // closed by the recorder, not sealed afterwards
        e.u32(static_cast<std::uint32_t>(figures.size()));
        for (const auto& [name, value] : figures) {
            e.text(name);
            e.i64(static_cast<std::int64_t>(value));
        }
    });
    // A non-empty text means the end record or the trace's tail may not have been written.
    if (!failure.empty()) std::fprintf(stderr, "virtual-device record: the trace is incomplete: %s\n", failure.c_str());
}

}  // namespace vd::trace
