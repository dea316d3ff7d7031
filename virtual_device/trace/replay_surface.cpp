// The libusb-1.0 API, answered from a trace (VIRTUAL_DEVICE_REPLAY names it):
// the recorded devices, the recorded answer to each call, and each transfer
// as ReplayEngine decides. Completions reach the program as in libusb: inside
// event handling, which synchronous transfers run too, and waits end early
// with LIBUSB_ERROR_INTERRUPTED when a signal comes.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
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
#include "export.h"
#include "host_wait.h"
#include "libusb_errors.h"
#include "replay_engine.h"
#include "replay_report.h"
#include "surface_hooks.h"

using vd::trace::DeviceFacts;
using vd::trace::HostTransfer;
using vd::trace::kNever;
using vd::trace::kNone;
using vd::trace::OwnedConfig;
using vd::trace::RecordedCall;
using vd::trace::ReplayEngine;
using vd::trace::TraceModel;

struct libusb_context final : vd::usb::EventContext {
    int references = 1;
    std::deque<libusb_transfer*> ended;  // waiting for this context's event handling, under the replay's lock
    std::map<std::uint32_t, std::unique_ptr<libusb_device>> devices;

    // Asks the replay what has ended by `now`.
    std::vector<libusb_transfer*> take_ended(vd::Clock::time_point now, vd::Clock::time_point* wake) override;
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

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(vd::Clock::now().time_since_epoch()).count());
}

// Everything the replay keeps, guarded by one lock; callbacks run outside it.
class Replay {
public:
    Replay() : origin_(steady_ns()) { load(); }

    std::mutex mutex;
    std::unique_ptr<TraceModel> model;  // null: no trace (or this is not the process it is for)
    std::unique_ptr<ReplayEngine> engine;
    std::map<std::tuple<std::string, std::uint32_t, std::int64_t>, std::size_t> answered;
    std::size_t lists_given = 0;
    std::set<std::string> unrecorded_calls;
    std::unordered_map<libusb_transfer*, std::unique_ptr<HostTransfer>> in_flight;
    std::unordered_map<const HostTransfer*, libusb_transfer*> owners;  // nullptr: its handle was closed
    // Transfers whose handle was closed in flight, kept until the engine is through with them.
    std::unordered_map<const HostTransfer*, std::unique_ptr<HostTransfer>> unlinked;
    std::map<const libusb_config_descriptor*, std::unique_ptr<OwnedConfig>> configs;
    bool told_difference = false;

    std::uint64_t now() const { return steady_ns() - origin_; }
    std::uint64_t origin() const { return origin_; }
    // The moment on the steady clock of a time since the replay started.
    vd::Clock::time_point moment(std::uint64_t since_start) const {
        if (since_start == kNever) return vd::Clock::time_point::max();
        return vd::Clock::time_point(std::chrono::nanoseconds(origin_ + since_start));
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

// Moves the transfers that have ended to their contexts. Under the lock.
void collect(Replay& r) {
    if (!r.engine) return;
    for (HostTransfer* host : r.engine->advance(r.now())) {
        libusb_transfer* transfer = r.owners.at(host);
        r.owners.erase(host);
        if (transfer == nullptr) {
            r.unlinked.erase(host);
            continue;
        }
        const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
        unsigned char* data = transfer->buffer + (control ? LIBUSB_CONTROL_SETUP_SIZE : 0);
        const std::size_t room = static_cast<std::size_t>(std::max(host->length, 0));
        std::copy_n(host->received.begin(), std::min(host->received.size(), room), data);
        vd::usb::set_status(*transfer, host->status);
        transfer->actual_length = host->actual_length;
        context_of(transfer->dev_handle->device->context).ended.push_back(transfer);
        r.in_flight.erase(transfer);
    }
}

// As libusb_close does: the handle's transfers still in flight, or ended and
// not yet given back, are unlinked and their dev_handle cleared; their
// callbacks never come. Each one in flight is cancelled, so that it leaves
// its endpoint's queue to the transfers of a handle opened again. Under the lock.
void unlink_transfers(Replay& r, libusb_device_handle* handle) {
    for (auto it = r.in_flight.begin(); it != r.in_flight.end();) {
        if (it->first->dev_handle != handle) {
            ++it;
            continue;
        }
        it->first->dev_handle = nullptr;
        HostTransfer* host = it->second.get();
        r.engine->cancel(*host, r.now());
        r.owners[host] = nullptr;
        r.unlinked.emplace(host, std::move(it->second));
        it = r.in_flight.erase(it);
    }
    std::deque<libusb_transfer*>& ended = context_of(handle->device->context).ended;
    for (auto it = ended.begin(); it != ended.end();) {
        if ((*it)->dev_handle != handle) {
            ++it;
            continue;
        }
        (*it)->dev_handle = nullptr;
        it = ended.erase(it);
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

libusb_context* vd::usb::context_of(libusb_device_handle* handle) { return handle->device->context; }

vd::usb::EventContext& vd::usb::events_of(libusb_context* context) { return ::context_of(context); }

// The replay keeps its own time, since its start.
std::vector<libusb_transfer*> libusb_context::take_ended(vd::Clock::time_point, vd::Clock::time_point* wake) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    collect(r);
    std::vector<libusb_transfer*> taken(ended.begin(), ended.end());
    ended.clear();
    *wake = r.engine ? r.moment(r.engine->next_event(r.now())) : vd::Clock::time_point::max();
    return taken;
}

extern "C" {

// A trace's description as JSON into `text` (at most `capacity` bytes, with
// its NUL). Returns the description's length, or -1 with the reason in
// `text` when the trace cannot be read. For `virtual-device`, through ctypes.
VD_EXPORT int vd_replay_describe(const char* path, char* text, int capacity) {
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

VD_EXPORT int libusb_init(libusb_context** context) {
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

VD_EXPORT void libusb_exit(libusb_context* context) {
    libusb_context* gone = context != nullptr ? context : default_context;
    if (gone == nullptr || --gone->references > 0) return;
    if (gone == default_context) default_context = nullptr;
    delete gone;
}

VD_EXPORT ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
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

// Devices live as long as their context: a reference count of zero keeps them.
VD_EXPORT libusb_device* libusb_ref_device(libusb_device* device) {
    ++device->references;
    return device;
}

VD_EXPORT void libusb_unref_device(libusb_device* device) {
    if (device != nullptr) --device->references;
}

VD_EXPORT int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    if (!device->facts->described) return LIBUSB_ERROR_IO;
    *descriptor = device->facts->descriptor;
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config) {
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

VD_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.configs.erase(config);
}

VD_EXPORT uint8_t libusb_get_bus_number(libusb_device* device) { return device->facts->bus; }

VD_EXPORT uint8_t libusb_get_device_address(libusb_device* device) { return device->facts->address; }

VD_EXPORT int libusb_get_device_speed(libusb_device* device) { return device->facts->speed; }

VD_EXPORT uint8_t libusb_get_port_number(libusb_device* device) {
    const auto& ports = device->facts->ports;
    return ports.empty() ? 0 : ports.back();
}

VD_EXPORT int libusb_get_port_numbers(libusb_device* device, uint8_t* numbers, int length) {
    const auto& ports = device->facts->ports;
    if (length <= 0 || static_cast<std::size_t>(length) < ports.size()) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), numbers);
    return static_cast<int>(ports.size());
}

VD_EXPORT libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }

VD_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    Replay& r = replay();
    std::unique_lock<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "open", device->facts->id, {});
    lock.unlock();
    const int result = call != nullptr ? static_cast<int>(call->result) : LIBUSB_SUCCESS;
    if (result < 0) return result;
    *handle = new libusb_device_handle{libusb_ref_device(device)};
    return LIBUSB_SUCCESS;
}

VD_EXPORT void libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    answered_result("close", handle, {});
    {
        Replay& r = replay();
        std::lock_guard<std::mutex> lock(r.mutex);
        unlink_transfers(r, handle);
    }
    libusb_unref_device(handle->device);
    delete handle;
}

VD_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }

VD_EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "get_configuration", device_id(handle), {});
    if (call == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
    if (call->result == 0 && call->output.size() >= 4)
        *configuration = static_cast<int>(call->output[0] | call->output[1] << 8 | call->output[2] << 16 |
                                          static_cast<unsigned>(call->output[3]) << 24);
    return static_cast<int>(call->result);
}

VD_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    return answered_result("set_configuration", handle, {configuration});
}

VD_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface) {
    return answered_result("claim_interface", handle, {interface});
}

VD_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface) {
    return answered_result("release_interface", handle, {interface});
}

VD_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface, int setting) {
    return answered_result("set_interface_alt_setting", handle, {interface, setting});
}

VD_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    return answered_result("clear_halt", handle, {endpoint});
}

VD_EXPORT int libusb_reset_device(libusb_device_handle* handle) { return answered_result("reset_device", handle, {}); }

VD_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
    return answered_result("kernel_driver_active", handle, {interface});
}

VD_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface) {
    return answered_result("detach_kernel_driver", handle, {interface});
}

VD_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface) {
    return answered_result("attach_kernel_driver", handle, {interface});
}

VD_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    return answered_result("set_auto_detach_kernel_driver", handle, {enable});
}

VD_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                 int length) {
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

VD_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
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
    vd::notify_change();
    return LIBUSB_SUCCESS;
}

VD_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.in_flight.find(transfer);
    if (found == r.in_flight.end()) return LIBUSB_ERROR_NOT_FOUND;
    const int result = r.engine->cancel(*found->second, r.now());
    vd::notify_change();
    return result;
}

}  // extern "C"
