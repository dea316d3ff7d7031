// The libusb-1.0 API, answered from a trace (VIRTUAL_DEVICE_REPLAY names it):
// the recorded devices, the recorded answer to each call, and each transfer
// as ReplayEngine decides. Completions reach the program as in libusb: inside
// event handling, which synchronous transfers run too, and waits end early
// with LIBUSB_ERROR_INTERRUPTED when a signal comes.
#include <errno.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "descriptors.h"
#include "replay_engine.h"
#include "replay_report.h"

#define VD_REPLAY_EXPORT __attribute__((visibility("default")))

using vd::trace::DeviceFacts;
using vd::trace::HostTransfer;
using vd::trace::kNever;
using vd::trace::kNone;
using vd::trace::OwnedConfig;
using vd::trace::RecordedCall;
using vd::trace::ReplayEngine;
using vd::trace::TraceModel;

struct libusb_context {
    int references = 1;
    std::deque<libusb_transfer*> ended;  // waiting for this context's event handling
    std::map<std::uint32_t, std::unique_ptr<libusb_device>> devices;
};

struct libusb_device {
    std::atomic<int> references{1};
    libusb_context* context;
    const DeviceFacts* facts;
};

struct libusb_device_handle {
    libusb_device* device;
};

namespace {

constexpr const char* kTraceVariable = "VIRTUAL_DEVICE_REPLAY";
constexpr const char* kSpeedVariable = "VIRTUAL_DEVICE_REPLAY_SPEED";
constexpr const char* kReportVariable = "VIRTUAL_DEVICE_REPLAY_REPORT";
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kNsPerUs = 1'000;
// libusb_handle_events() and synchronous transfers wait this long at a time.
constexpr std::uint64_t kLongWaitNs = 60 * kNsPerSecond;

std::uint64_t steady_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(now.tv_nsec);
}

// Everything the replay keeps, guarded by one lock; callbacks run outside it.
class Replay {
public:
    Replay() : origin_(steady_ns()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { load(); }

    std::mutex mutex;
    std::unique_ptr<TraceModel> model;  // null: no trace (or this is not the process it is for)
    std::unique_ptr<ReplayEngine> engine;
    std::map<std::tuple<std::string, std::uint32_t, std::int64_t>, std::size_t> answered;
    std::size_t lists_given = 0;
    std::set<std::string> unrecorded_calls;
    std::unordered_map<libusb_transfer*, std::unique_ptr<HostTransfer>> in_flight;
    std::unordered_map<const HostTransfer*, libusb_transfer*> owners;
    std::map<const libusb_config_descriptor*, std::unique_ptr<OwnedConfig>> configs;
    bool told_difference = false;

    std::uint64_t now() const { return steady_ns() - origin_; }
    std::uint64_t origin() const { return origin_; }
    int wake_fd() const { return wake_; }
    void wake() const {
        const std::uint64_t one = 1;
        static_cast<void>(::write(wake_, &one, sizeof one));
    }
    void report(bool finished) {
        if (engine && !report_path_.empty()) vd::trace::write_report(report_path_, *engine, unrecorded_calls, finished);
    }

private:
    void load() {
        const char* path = std::getenv(kTraceVariable);
        const char* report = std::getenv(kReportVariable);
        if (path == nullptr || *path == '\0') return;
        report_path_ = report != nullptr ? report : "";
        // A trace replays to one process: the first of the command's to use libusb.
        if (!report_path_.empty()) {
            const int claim =
                ::open((report_path_ + ".claimed").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (claim < 0) {
                report_path_.clear();
                return;
            }
            ::close(claim);
        }
        const char* speed = std::getenv(kSpeedVariable);
        try {
            model = std::make_unique<TraceModel>(path);
            engine = std::make_unique<ReplayEngine>(*model, speed != nullptr ? std::strtod(speed, nullptr) : 1.0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "virtual-device replay: %s\n", error.what());
            std::_Exit(2);
        }
    }

    std::uint64_t origin_;
    int wake_;
    std::string report_path_;
};

std::atomic<Replay*> started{nullptr};

Replay& replay() {
    // Never destroyed: the program may use libusb from its own exit handlers.
    static Replay* instance = started = new Replay;
    return *instance;
}

libusb_context* default_context = nullptr;

libusb_context& context_of(libusb_context* context) {
    if (context != nullptr) return *context;
    if (default_context == nullptr) default_context = new libusb_context;
    return *default_context;
}

libusb_device* device_in(libusb_context& context, const DeviceFacts& facts) {
    auto& device = context.devices[facts.id];
    if (!device) device.reset(new libusb_device{{1}, &context, &facts});
    return device.get();
}

std::uint32_t device_id(const libusb_device_handle* handle) {
    return handle != nullptr ? handle->device->facts->id : kNone;
}

// The next recorded answer to a call (the last one again once they run out);
// nullptr, noted for the report, when the recording never made this call.
const RecordedCall* answer(Replay& r, const std::string& function, std::uint32_t device,
                           const std::vector<std::int64_t>& arguments) {
    if (!r.model) return nullptr;
    const auto key = vd::trace::answer_key(function, device, arguments);
    const auto found = r.model->answers.find(key);
    if (found == r.model->answers.end()) {
        r.unrecorded_calls.insert(function);
        return nullptr;
    }
    std::size_t& given = r.answered[key];
    const RecordedCall& call = found->second[std::min(given, found->second.size() - 1)];
    ++given;
    return &call;
}

int answered_result(const std::string& function, libusb_device_handle* handle, std::vector<std::int64_t> arguments,
                    int unrecorded = LIBUSB_SUCCESS) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, function, device_id(handle), arguments);
    return call != nullptr ? static_cast<int>(call->result) : unrecorded;
}

int status_result(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        default: return LIBUSB_ERROR_IO;
    }
}

// Moves the transfers that have ended to their contexts. Under the lock.
void collect(Replay& r) {
    if (!r.engine) return;
    for (HostTransfer* host : r.engine->advance(r.now())) {
        libusb_transfer* transfer = r.owners.at(host);
        const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
        unsigned char* data = transfer->buffer + (control ? LIBUSB_CONTROL_SETUP_SIZE : 0);
        const std::size_t room = static_cast<std::size_t>(std::max(host->length, 0));
        std::copy_n(host->received.begin(), std::min(host->received.size(), room), data);
        transfer->status = static_cast<libusb_transfer_status>(host->status);
        transfer->actual_length = host->actual_length;
        context_of(transfer->dev_handle->device->context).ended.push_back(transfer);
        r.owners.erase(host);
        r.in_flight.erase(transfer);
    }
}

void tell_difference(Replay& r) {
    if (r.told_difference || !r.engine || !r.engine->difference()) return;
    r.told_difference = true;
    r.report(false);
    std::fprintf(stderr,
                 "virtual-device replay: the program's requests part from the recording here; "
                 "its device is gone from now on\n");
}

// One round of event handling, as libusb's: waits up to wait_ns for
// something to end, runs the callbacks of what has, and returns.
int handle_events(libusb_context* context, std::uint64_t wait_ns, int* completed) {
    Replay& r = replay();
    libusb_context& events = context_of(context);
    if (completed != nullptr && *completed) return LIBUSB_SUCCESS;
    const std::uint64_t deadline = r.now() + wait_ns;
    for (;;) {
        std::deque<libusb_transfer*> ended;
        std::uint64_t next = kNever;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            collect(r);
            ended.swap(events.ended);
            if (r.engine) next = r.engine->next_event(r.now());
        }
        if (!ended.empty()) {
            for (libusb_transfer* transfer : ended) {
                const bool free_it = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
                if (transfer->callback != nullptr) transfer->callback(transfer);
                if (free_it) libusb_free_transfer(transfer);
            }
            return LIBUSB_SUCCESS;
        }
        const std::uint64_t now = r.now();
        if (now >= deadline) return LIBUSB_SUCCESS;
        const std::uint64_t until = std::min(deadline, next);
        const std::uint64_t wait = until > now ? until - now : 0;
        const timespec timeout{static_cast<time_t>(wait / kNsPerSecond), static_cast<long>(wait % kNsPerSecond)};
        pollfd wake{r.wake_fd(), POLLIN, 0};
        if (ppoll(&wake, 1, &timeout, nullptr) < 0 && errno == EINTR) return LIBUSB_ERROR_INTERRUPTED;
        std::uint64_t drained = 0;
        static_cast<void>(::read(r.wake_fd(), &drained, sizeof drained));
    }
}

std::uint64_t wait_of(const timeval* tv) {
    if (tv == nullptr) return kLongWaitNs;
    return static_cast<std::uint64_t>(tv->tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(tv->tv_usec) * kNsPerUs;
}

void LIBUSB_CALL mark_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// A synchronous transfer, as libusb's sync.c makes one: submitted, then
// event handling until it ends; a signal does not end the wait.
int sync_transfer(libusb_device_handle* handle, std::uint8_t endpoint, std::uint8_t type, unsigned char* buffer,
                  int length, int* transferred, unsigned int timeout) {
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
    int done = 0;
    libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer, length, mark_done, &done, timeout);
    transfer->type = type;
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted < 0) {
        libusb_free_transfer(transfer);
        return submitted;
    }
    while (!done) handle_events(handle->device->context, kLongWaitNs, &done);
    if (transferred != nullptr) *transferred = transfer->actual_length;
    const int result = status_result(transfer->status);
    libusb_free_transfer(transfer);
    return result;
}

// Writes the final report when the program's process ends.
__attribute__((destructor)) void finish_replay() {
    if (started == nullptr) return;
    Replay& r = *started;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.engine) return;
    r.engine->finish();
    r.report(true);
}

}  // namespace

extern "C" {

// A trace's description as JSON into `text` (at most `capacity` bytes, with
// its NUL). Returns the description's length, or -1 with the reason in
// `text` when the trace cannot be read. For `virtual-device`, through ctypes.
VD_REPLAY_EXPORT int vd_replay_describe(const char* path, char* text, int capacity) {
    std::string out;
    int result = 0;
    try {
        out = vd::trace::describe(TraceModel(path));
        result = static_cast<int>(out.size());
    } catch (const std::exception& error) {
        out = error.what();
        result = -1;
    }
    if (capacity > 0) {
        const std::size_t size = std::min(out.size(), static_cast<std::size_t>(capacity - 1));
        std::memcpy(text, out.data(), size);
        text[size] = '\0';
    }
    return result;
}

VD_REPLAY_EXPORT int libusb_init(libusb_context** context) {
    replay();
    if (context != nullptr) {
        *context = new libusb_context;
    } else if (default_context != nullptr) {
        ++default_context->references;
    } else {
        context_of(nullptr);
    }
    return LIBUSB_SUCCESS;
}

VD_REPLAY_EXPORT void libusb_exit(libusb_context* context) {
    libusb_context* gone = context != nullptr ? context : default_context;
    if (gone == nullptr || --gone->references > 0) return;
    if (gone == default_context) default_context = nullptr;
    delete gone;
}

VD_REPLAY_EXPORT ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    libusb_context& owner = context_of(context);
    std::vector<std::uint32_t> ids;
    if (r.model && !r.model->device_lists.empty()) {
        ids = r.model->device_lists[std::min(r.lists_given++, r.model->device_lists.size() - 1)];
    } else if (r.model) {
        for (const DeviceFacts& facts : r.model->devices) ids.push_back(facts.id);
    }
    auto* devices = new libusb_device*[ids.size() + 1];
    for (std::size_t i = 0; i < ids.size(); ++i)
        devices[i] = libusb_ref_device(device_in(owner, *r.model->device(ids[i])));
    devices[ids.size()] = nullptr;
    *list = devices;
    return static_cast<ssize_t>(ids.size());
}

VD_REPLAY_EXPORT void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    if (unref_devices)
        for (libusb_device** device = list; *device != nullptr; ++device) libusb_unref_device(*device);
    delete[] list;
}

// Devices live as long as their context: a reference count of zero keeps them.
VD_REPLAY_EXPORT libusb_device* libusb_ref_device(libusb_device* device) {
    ++device->references;
    return device;
}

VD_REPLAY_EXPORT void libusb_unref_device(libusb_device* device) {
    if (device != nullptr) --device->references;
}

VD_REPLAY_EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    if (!device->facts->described) return LIBUSB_ERROR_IO;
    *descriptor = device->facts->descriptor;
    return LIBUSB_SUCCESS;
}

VD_REPLAY_EXPORT int libusb_get_config_descriptor(libusb_device* device, uint8_t index,
                                                  libusb_config_descriptor** config) {
    const auto& configs = device->facts->configs;
    if (index >= configs.size()) return LIBUSB_ERROR_NOT_FOUND;
    if (configs[index].first < 0) return configs[index].first;
    Replay& r = replay();
    const vd::trace::Decoder context(nullptr, 0, "a configuration in " + r.model->path);
    auto owned = std::make_unique<OwnedConfig>(configs[index].second, context);
    *config = owned->get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.configs.emplace(*config, std::move(owned));
    return LIBUSB_SUCCESS;
}

VD_REPLAY_EXPORT int libusb_get_config_descriptor_by_value(libusb_device* device, uint8_t value,
                                                           libusb_config_descriptor** config) {
    const auto& configs = device->facts->configs;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        // The value is byte 5 of a configuration descriptor.
        if (configs[i].first == 0 && configs[i].second.size() > 5 && configs[i].second[5] == value)
            return libusb_get_config_descriptor(device, static_cast<uint8_t>(i), config);
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

VD_REPLAY_EXPORT int libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(device, 0, config);
}

VD_REPLAY_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.configs.erase(config);
}

VD_REPLAY_EXPORT uint8_t libusb_get_bus_number(libusb_device* device) { return device->facts->bus; }

VD_REPLAY_EXPORT uint8_t libusb_get_device_address(libusb_device* device) { return device->facts->address; }

VD_REPLAY_EXPORT int libusb_get_device_speed(libusb_device* device) { return device->facts->speed; }

VD_REPLAY_EXPORT uint8_t libusb_get_port_number(libusb_device* device) {
    const auto& ports = device->facts->ports;
    return ports.empty() ? 0 : ports.back();
}

VD_REPLAY_EXPORT int libusb_get_port_numbers(libusb_device* device, uint8_t* numbers, int length) {
    const auto& ports = device->facts->ports;
    if (length <= 0 || static_cast<std::size_t>(length) < ports.size()) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), numbers);
    return static_cast<int>(ports.size());
}

VD_REPLAY_EXPORT int libusb_get_port_path(libusb_context*, libusb_device* device, uint8_t* path, uint8_t length) {
    return libusb_get_port_numbers(device, path, length);
}

VD_REPLAY_EXPORT libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }

VD_REPLAY_EXPORT int libusb_get_max_packet_size(libusb_device* device, unsigned char endpoint) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0) return LIBUSB_ERROR_NOT_FOUND;
    int size = LIBUSB_ERROR_NOT_FOUND;
    for (int i = 0; i < config->bNumInterfaces; ++i)
        for (int s = 0; s < config->interface[i].num_altsetting; ++s) {
            const libusb_interface_descriptor& setting = config->interface[i].altsetting[s];
            for (int e = 0; e < setting.bNumEndpoints; ++e)
                if (setting.endpoint[e].bEndpointAddress == endpoint && size < 0)
                    size = setting.endpoint[e].wMaxPacketSize & 0x07FF;
        }
    libusb_free_config_descriptor(config);
    return size;
}

VD_REPLAY_EXPORT int libusb_get_max_iso_packet_size(libusb_device* device, unsigned char endpoint) {
    return libusb_get_max_packet_size(device, endpoint);
}

VD_REPLAY_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    Replay& r = replay();
    std::unique_lock<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "open", device->facts->id, {});
    lock.unlock();
    const int result = call != nullptr ? static_cast<int>(call->result) : LIBUSB_SUCCESS;
    if (result < 0) return result;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

VD_REPLAY_EXPORT libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                       uint16_t product) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        const DeviceFacts& facts = *list[i]->facts;
        if (facts.descriptor.idVendor == vendor && facts.descriptor.idProduct == product) {
            if (libusb_open(list[i], &handle) != 0) handle = nullptr;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return handle;
}

VD_REPLAY_EXPORT void libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    answered_result("close", handle, {});
    libusb_unref_device(handle->device);
    delete handle;
}

VD_REPLAY_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }

VD_REPLAY_EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "get_configuration", device_id(handle), {});
    if (call == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
    if (call->result == 0 && call->output.size() >= 4)
        *configuration = static_cast<int>(call->output[0] | call->output[1] << 8 | call->output[2] << 16 |
                                          static_cast<unsigned>(call->output[3]) << 24);
    return static_cast<int>(call->result);
}

VD_REPLAY_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    return answered_result("set_configuration", handle, {configuration});
}

VD_REPLAY_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface) {
    return answered_result("claim_interface", handle, {interface});
}

VD_REPLAY_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface) {
    return answered_result("release_interface", handle, {interface});
}

VD_REPLAY_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface, int setting) {
    return answered_result("set_interface_alt_setting", handle, {interface, setting});
}

VD_REPLAY_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    return answered_result("clear_halt", handle, {endpoint});
}

VD_REPLAY_EXPORT int libusb_reset_device(libusb_device_handle* handle) {
    return answered_result("reset_device", handle, {});
}

VD_REPLAY_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
    return answered_result("kernel_driver_active", handle, {interface});
}

VD_REPLAY_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface) {
    return answered_result("detach_kernel_driver", handle, {interface});
}

VD_REPLAY_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface) {
    return answered_result("attach_kernel_driver", handle, {interface});
}

VD_REPLAY_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    return answered_result("set_auto_detach_kernel_driver", handle, {enable});
}

VD_REPLAY_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                        unsigned char* data, int length) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "get_string_descriptor_ascii", device_id(handle), {index});
    if (call == nullptr) return LIBUSB_ERROR_PIPE;  // what a device says of a string it does not have
    if (call->result < 0) return static_cast<int>(call->result);
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const std::size_t size = std::min(call->output.size(), static_cast<std::size_t>(length - 1));
    std::copy_n(call->output.begin(), size, data);
    data[size] = '\0';
    return static_cast<int>(size);
}

VD_REPLAY_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    const std::size_t size =
        sizeof(libusb_transfer) + static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (transfer != nullptr) transfer->num_iso_packets = iso_packets;
    return transfer;
}

VD_REPLAY_EXPORT void libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

VD_REPLAY_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
    if (transfer->dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
    if (!control && transfer->type != LIBUSB_TRANSFER_TYPE_BULK && transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return LIBUSB_ERROR_NOT_SUPPORTED;  // a trace holds no isochronous or stream transfers
    if (transfer->length < (control ? static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE) : 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    auto host = std::make_unique<HostTransfer>();
    host->device = device_id(transfer->dev_handle);
    host->type = transfer->type;
    host->timeout_ms = transfer->timeout;
    if (control) {
        const unsigned char* setup = transfer->buffer;
        const int data_length = setup[6] | setup[7] << 8;
        host->endpoint = setup[0] & LIBUSB_ENDPOINT_IN;
        host->length = data_length;
        const bool in = host->endpoint != 0;
        host->sent.assign(setup, setup + LIBUSB_CONTROL_SETUP_SIZE + (in ? 0 : data_length));
    } else {
        host->endpoint = transfer->endpoint;
        host->length = transfer->length;
        if ((transfer->endpoint & LIBUSB_ENDPOINT_IN) == 0)
            host->sent.assign(transfer->buffer, transfer->buffer + transfer->length);
    }
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.engine) return LIBUSB_ERROR_NO_DEVICE;
    if (r.in_flight.count(transfer) != 0) return LIBUSB_ERROR_BUSY;
    const int result = r.engine->submit(*host, r.now());
    if (result < 0) {
        tell_difference(r);
        return result;
    }
    r.owners[host.get()] = transfer;
    r.in_flight[transfer] = std::move(host);
    r.wake();
    return LIBUSB_SUCCESS;
}

VD_REPLAY_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.in_flight.find(transfer);
    if (found == r.in_flight.end()) return LIBUSB_ERROR_NOT_FOUND;
    const int result = r.engine->cancel(*found->second, r.now());
    r.wake();
    return result;
}

VD_REPLAY_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                             uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                             unsigned int timeout) {
    std::vector<unsigned char> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
    libusb_fill_control_setup(buffer.data(), request_type, request, value, index, length);
    const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    if (!in && length > 0) std::copy_n(data, length, buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    int transferred = 0;
    const int result = sync_transfer(handle, 0, LIBUSB_TRANSFER_TYPE_CONTROL, buffer.data(),
                                     static_cast<int>(buffer.size()), &transferred, timeout);
    if (result < 0) return result;
    if (in) std::copy_n(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, transferred, data);
    return transferred;
}

VD_REPLAY_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
    return sync_transfer(handle, endpoint, LIBUSB_TRANSFER_TYPE_BULK, data, length, transferred, timeout);
}

VD_REPLAY_EXPORT int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                               unsigned char* data, int length, int* transferred,
                                               unsigned int timeout) {
    return sync_transfer(handle, endpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, data, length, transferred, timeout);
}

VD_REPLAY_EXPORT int libusb_handle_events_timeout_completed(libusb_context* context, struct timeval* tv,
                                                            int* completed) {
    return handle_events(context, wait_of(tv), completed);
}

VD_REPLAY_EXPORT int libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return handle_events(context, wait_of(tv), nullptr);
}

VD_REPLAY_EXPORT int libusb_handle_events(libusb_context* context) {
    return handle_events(context, kLongWaitNs, nullptr);
}

VD_REPLAY_EXPORT int libusb_handle_events_completed(libusb_context* context, int* completed) {
    return handle_events(context, kLongWaitNs, completed);
}

VD_REPLAY_EXPORT int libusb_handle_events_locked(libusb_context* context, struct timeval* tv) {
    return handle_events(context, wait_of(tv), nullptr);
}

VD_REPLAY_EXPORT int libusb_wait_for_event(libusb_context* context, struct timeval* tv) {
    return handle_events(context, wait_of(tv), nullptr);
}

// One thread handles events at a time in libusb; here every thread may, so the locks have nothing to guard.
VD_REPLAY_EXPORT int libusb_try_lock_events(libusb_context*) { return 0; }
VD_REPLAY_EXPORT void libusb_lock_events(libusb_context*) {}
VD_REPLAY_EXPORT void libusb_unlock_events(libusb_context*) {}
VD_REPLAY_EXPORT int libusb_event_handling_ok(libusb_context*) { return 1; }
VD_REPLAY_EXPORT int libusb_event_handler_active(libusb_context*) { return 0; }
VD_REPLAY_EXPORT void libusb_interrupt_event_handler(libusb_context*) { replay().wake(); }
VD_REPLAY_EXPORT void libusb_lock_event_waiters(libusb_context*) {}
VD_REPLAY_EXPORT void libusb_unlock_event_waiters(libusb_context*) {}
VD_REPLAY_EXPORT int libusb_pollfds_handle_timeouts(libusb_context*) { return 1; }

VD_REPLAY_EXPORT int libusb_get_next_timeout(libusb_context*, struct timeval*) { return 0; }

// No file descriptors: a program that polls them itself cannot be replayed.
VD_REPLAY_EXPORT const libusb_pollfd** libusb_get_pollfds(libusb_context*) {
    return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}

VD_REPLAY_EXPORT void libusb_free_pollfds(const libusb_pollfd** pollfds) { std::free(pollfds); }

VD_REPLAY_EXPORT void libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb,
                                                  void*) {}

VD_REPLAY_EXPORT int libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int,
                                                      libusb_hotplug_callback_fn, void*,
                                                      libusb_hotplug_callback_handle*) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

VD_REPLAY_EXPORT void libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}

VD_REPLAY_EXPORT void* libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }

VD_REPLAY_EXPORT int libusb_has_capability(uint32_t capability) { return capability == LIBUSB_CAP_HAS_CAPABILITY; }

VD_REPLAY_EXPORT const libusb_version* libusb_get_version() {
    static constexpr libusb_version kVersion = {1, 0, 26, 0, "", "replayed from a trace"};
    return &kVersion;
}

VD_REPLAY_EXPORT int libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }

VD_REPLAY_EXPORT const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

// libusb's own English texts.
VD_REPLAY_EXPORT const char* libusb_strerror(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "Success";
        case LIBUSB_ERROR_IO: return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
        case LIBUSB_ERROR_BUSY: return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW: return "Overflow";
        case LIBUSB_ERROR_PIPE: return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
        default: return "Other error";
    }
}

VD_REPLAY_EXPORT void libusb_set_debug(libusb_context*, int) {}
VD_REPLAY_EXPORT void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
VD_REPLAY_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_SUCCESS; }

// What the trace cannot hold.
VD_REPLAY_EXPORT int libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT int libusb_get_bos_descriptor(libusb_device_handle*, libusb_bos_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT void libusb_free_bos_descriptor(libusb_bos_descriptor*) {}
VD_REPLAY_EXPORT int libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const libusb_endpoint_descriptor*,
                                                                 libusb_ss_endpoint_companion_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT void libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor*) {}
VD_REPLAY_EXPORT int libusb_get_usb_2_0_extension_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                             libusb_usb_2_0_extension_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT void libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor*) {}
VD_REPLAY_EXPORT int libusb_get_ss_usb_device_capability_descriptor(libusb_context*,
                                                                    libusb_bos_dev_capability_descriptor*,
                                                                    libusb_ss_usb_device_capability_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT void libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor*) {}
VD_REPLAY_EXPORT int libusb_get_container_id_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                        libusb_container_id_descriptor**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT void libusb_free_container_id_descriptor(libusb_container_id_descriptor*) {}
VD_REPLAY_EXPORT int libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT int libusb_free_streams(libusb_device_handle*, unsigned char*, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT unsigned char* libusb_dev_mem_alloc(libusb_device_handle*, size_t) { return nullptr; }
VD_REPLAY_EXPORT int libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
VD_REPLAY_EXPORT void libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}
VD_REPLAY_EXPORT uint32_t libusb_transfer_get_stream_id(libusb_transfer*) { return 0; }

}  // extern "C"
