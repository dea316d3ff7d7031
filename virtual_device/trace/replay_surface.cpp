// A trace (VIRTUAL_DEVICE_REPLAY names it) behind the virtual libusb: the
// recorded devices, the recorded answer to each call, and each transfer as
// ReplayEngine decides. libusb's own rules are libusb/'s, as for the chip.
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
#include "device_kind.h"
#include "export.h"
#include "host_wait.h"
#include "libusb_errors.h"
#include "libusb_objects.h"
#include "replay_engine.h"
#include "replay_report.h"

using vd::trace::DeviceFacts;
using vd::trace::HostTransfer;
using vd::trace::kNever;
using vd::trace::kNone;
using vd::trace::OwnedConfig;
using vd::trace::RecordedCall;
using vd::trace::ReplayEngine;
using vd::trace::TraceModel;

namespace {

constexpr const char* kTraceVariable = "VIRTUAL_DEVICE_REPLAY";
constexpr const char* kSpeedVariable = "VIRTUAL_DEVICE_REPLAY_SPEED";
constexpr const char* kReportVariable = "VIRTUAL_DEVICE_REPLAY_REPORT";

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(vd::Clock::now().time_since_epoch()).count());
}

class ReplayedDevice;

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
    std::map<std::uint32_t, std::shared_ptr<ReplayedDevice>> devices;  // as listed, by id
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

int answered_result(const std::string& function, libusb_device_handle* handle, std::vector<std::int64_t> arguments,
                    int unrecorded = LIBUSB_SUCCESS);

// A context's transfers that have ended, waiting for its event handling.
class ReplayEvents final : public vd::usb::EventContext {
public:
    std::deque<libusb_transfer*> ended;  // under the replay's lock

    // Asks the replay what has ended by `now`.
    std::vector<libusb_transfer*> take_ended(vd::Clock::time_point now, vd::Clock::time_point* wake) override;
};

ReplayEvents& events_of(libusb_device_handle* handle) {
    return static_cast<ReplayEvents&>(vd::usb::events_of(vd::usb::context_of(handle)));
}

// A recorded device: its facts, and the recorded answer to each call on it.
class ReplayedDevice final : public vd::usb::Device {
public:
    explicit ReplayedDevice(const DeviceFacts& facts) : facts(facts) {}
    const DeviceFacts& facts;

    // A trace keeps no unplug of its own: a device that went answers so.
    bool gone() override { return false; }
    int device_descriptor(libusb_device_descriptor* descriptor) override;
    int config_descriptor(uint8_t index, libusb_config_descriptor** config) override;
    void free_config_descriptor(libusb_config_descriptor* config) override;
    uint8_t bus_number() override { return facts.bus; }
    uint8_t address() override { return facts.address; }
    std::vector<uint8_t> port_numbers() override { return facts.ports; }
    int speed() override { return facts.speed; }

    int open() override;
    void close(libusb_device_handle* handle) override;
    int claim(libusb_device_handle* handle, int interface) override {
        return answered_result("claim_interface", handle, {interface});
    }
    int release(libusb_device_handle* handle, int interface) override {
        return answered_result("release_interface", handle, {interface});
    }
    int get_configuration(libusb_device_handle* handle, int* configuration) override;
    int set_configuration(libusb_device_handle* handle, int configuration) override {
        return answered_result("set_configuration", handle, {configuration});
    }
    int set_alt_setting(libusb_device_handle* handle, int interface, int setting) override {
        return answered_result("set_interface_alt_setting", handle, {interface, setting});
    }
    int clear_halt(libusb_device_handle* handle, unsigned char endpoint) override {
        return answered_result("clear_halt", handle, {endpoint});
    }
    int reset(libusb_device_handle* handle) override { return answered_result("reset_device", handle, {}); }
    int kernel_driver_active(libusb_device_handle* handle, int interface) override {
        return answered_result("kernel_driver_active", handle, {interface});
    }
    int detach_kernel_driver(libusb_device_handle* handle, int interface) override {
        return answered_result("detach_kernel_driver", handle, {interface});
    }
    int attach_kernel_driver(libusb_device_handle* handle, int interface) override {
        return answered_result("attach_kernel_driver", handle, {interface});
    }
    int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) override {
        return answered_result("set_auto_detach_kernel_driver", handle, {enable});
    }
    int string_descriptor(libusb_device_handle* handle, uint8_t index, std::vector<uint8_t>* text) override;

    bool in_flight(const libusb_transfer* transfer) override;
    int submit(libusb_transfer* transfer) override;
    int cancel(libusb_transfer* transfer) override;

private:
    std::mutex configs_mutex_;
    std::map<const libusb_config_descriptor*, std::unique_ptr<OwnedConfig>> configs_;
};

std::atomic<Replay*> started{nullptr};

Replay& replay() {
    // Never destroyed: the program may use libusb from its own exit handlers.
    static Replay* instance = started = new Replay;
    return *instance;
}

std::uint32_t device_id(libusb_device_handle* handle) {
    return handle != nullptr ? static_cast<ReplayedDevice&>(vd::usb::device_of(handle)).facts.id : kNone;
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
                    int unrecorded) {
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
        events_of(transfer->dev_handle).ended.push_back(transfer);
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
    std::deque<libusb_transfer*>& ended = events_of(handle).ended;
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

// The replay keeps its own time, since its start.
std::vector<libusb_transfer*> ReplayEvents::take_ended(vd::Clock::time_point, vd::Clock::time_point* wake) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    collect(r);
    std::vector<libusb_transfer*> taken(ended.begin(), ended.end());
    ended.clear();
    *wake = r.engine ? r.moment(r.engine->next_event(r.now())) : vd::Clock::time_point::max();
    return taken;
}

int ReplayedDevice::device_descriptor(libusb_device_descriptor* descriptor) {
    if (!facts.described) return LIBUSB_ERROR_IO;
    *descriptor = facts.descriptor;
    return LIBUSB_SUCCESS;
}

int ReplayedDevice::config_descriptor(uint8_t index, libusb_config_descriptor** config) {
    const auto& configs = facts.configs;
    if (index >= configs.size()) return LIBUSB_ERROR_NOT_FOUND;
    if (configs[index].first < 0) return configs[index].first;
    const vd::trace::Decoder context(nullptr, 0, "a configuration in " + replay().model->path);
    auto owned = std::make_unique<OwnedConfig>(configs[index].second, context);
    *config = owned->get();
    std::lock_guard<std::mutex> lock(configs_mutex_);
    configs_.emplace(*config, std::move(owned));
    return LIBUSB_SUCCESS;
}

void ReplayedDevice::free_config_descriptor(libusb_config_descriptor* config) {
    std::lock_guard<std::mutex> lock(configs_mutex_);
    configs_.erase(config);
}

int ReplayedDevice::open() {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "open", facts.id, {});
    return call != nullptr ? static_cast<int>(call->result) : LIBUSB_SUCCESS;
}

void ReplayedDevice::close(libusb_device_handle* handle) {
    answered_result("close", handle, {});
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    unlink_transfers(r, handle);
}

int ReplayedDevice::get_configuration(libusb_device_handle* handle, int* configuration) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "get_configuration", device_id(handle), {});
    if (call == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
    if (call->result == 0 && call->output.size() >= 4)
        *configuration = static_cast<int>(call->output[0] | call->output[1] << 8 | call->output[2] << 16 |
                                          static_cast<unsigned>(call->output[3]) << 24);
    return static_cast<int>(call->result);
}

int ReplayedDevice::string_descriptor(libusb_device_handle* handle, uint8_t index, std::vector<uint8_t>* text) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const RecordedCall* call = answer(r, "get_string_descriptor_ascii", device_id(handle), {index});
    if (call == nullptr) return LIBUSB_ERROR_PIPE;  // what a device says of a string it does not have
    if (call->result < 0) return static_cast<int>(call->result);
    *text = call->output;
    return LIBUSB_SUCCESS;
}

bool ReplayedDevice::in_flight(const libusb_transfer* transfer) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.in_flight.count(const_cast<libusb_transfer*>(transfer)) != 0;
}

int ReplayedDevice::submit(libusb_transfer* transfer) {
    const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
    if (!control && transfer->type != LIBUSB_TRANSFER_TYPE_BULK && transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return LIBUSB_ERROR_NOT_SUPPORTED;  // a trace holds no isochronous or stream transfers
    auto host = std::make_unique<HostTransfer>();
    host->device = facts.id;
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

int ReplayedDevice::cancel(libusb_transfer* transfer) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.in_flight.find(transfer);
    if (found == r.in_flight.end()) return LIBUSB_ERROR_NOT_FOUND;
    const int result = r.engine->cancel(*found->second, r.now());
    vd::notify_change();
    return result;
}

void vd::usb::start_kind() { replay(); }

std::unique_ptr<vd::usb::EventContext> vd::usb::new_events() { return std::make_unique<ReplayEvents>(); }

// The recording's device lists in turn (the last one again once they run
// out), or every recorded device if it listed none.
std::vector<std::shared_ptr<vd::usb::Device>> vd::usb::listed_devices() {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<vd::usb::Device>> listed;
    if (!r.model) return listed;
    std::vector<std::uint32_t> ids;
    if (!r.model->device_lists.empty()) {
        ids = r.model->device_lists[std::min(r.lists_given++, r.model->device_lists.size() - 1)];
    } else {
        for (const DeviceFacts& facts : r.model->devices) ids.push_back(facts.id);
    }
    for (const std::uint32_t id : ids) {
        auto& device = r.devices[id];
        if (!device) device = std::make_shared<ReplayedDevice>(*r.model->device(id));
        listed.push_back(device);
    }
    return listed;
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

}  // extern "C"
