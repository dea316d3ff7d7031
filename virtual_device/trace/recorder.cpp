// The recording layer's libusb-1.0 functions that record: each control, bulk
// and interrupt transfer and each call that asks a device something, passed
// on to the library after this one in the search order (the real libusb, or
// the virtual device preloaded after this layer) and written to the trace.
// recorder_forwards.cpp passes on the rest.
//
// libusb calls its own API functions through the same symbols (a synchronous
// transfer submits one), and those inner calls must not be recorded twice:
// only a call the program makes, at the outermost level on its thread, is.
// The program's own transfer callbacks run at the outermost level again.
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "below.h"
#include "descriptors.h"
#include "recording.h"
#include "submission_checks.h"

namespace vd::trace {

// Count of calls through this layer still running on this thread. Inside raises it on entry and
// lowers it on exit, so a value of 0 on entry means the call comes straight from the program.
// transfer_ended sets it to 0 while the program's callback runs.
thread_local int depth = 0;

// Looks `name` up only in the objects after this one in the search order. Without that symbol the
// layer has nothing to pass calls to, so it prints the missing name and aborts.
void* find_below(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "virtual-device record: no library after the recorder defines %s\n", name);
        std::abort();
    }
    return found;
}

// Returns `name` from the libraries below only when it lives in the same loaded object as the
// libusb_init found below. The two dli_fbase load addresses are compared. Anything else gives
// null, and callers then fall back to defaults.
void* own_below(const char* name) {
    Dl_info library{};
    Dl_info function{};
    void* found = dlsym(RTLD_NEXT, name);
    // Fails soft (null) when the name is missing or dladdr cannot place either address. find_below
    // still aborts if libusb_init itself is absent.
    if (found == nullptr || dladdr(find_below("libusb_init"), &library) == 0 || dladdr(found, &function) == 0)
        return nullptr;
    return library.dli_fbase == function.dli_fbase ? found : nullptr;
}

// Names the library that answers below: the file holding libusb_init, or "?" when none is found.
// If libusb_get_version resolves, its version is appended; fields 1, 0, 26 append " 1.0.26".
std::string library_below() {
    Dl_info info{};
    void* init = dlsym(RTLD_NEXT, "libusb_init");
    std::string name = init != nullptr && dladdr(init, &info) != 0 && info.dli_fname ? info.dli_fname : "?";
    using GetVersion = const libusb_version* (*)();
    // Plain RTLD_NEXT lookup rather than own_below, so the version comes from the first later
    // object that defines it.
    const auto get_version = reinterpret_cast<GetVersion>(dlsym(RTLD_NEXT, "libusb_get_version"));
    if (get_version != nullptr) {
        const libusb_version* version = get_version();
        name += " " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                std::to_string(version->micro);
    }
    return name;
}

}  // namespace vd::trace

namespace {

using vd::trace::Call;
using vd::trace::cast_function;
using vd::trace::Completion;
using vd::trace::depth;
using vd::trace::Encoder;
using vd::trace::Ending;
using vd::trace::kNone;
using vd::trace::own_below;
using vd::trace::Recording;
using vd::trace::Submission;
using vd::trace::Watched;

// Marks a call through this layer; the outermost one on a thread is the program's.
class Inside {
public:
    // Post-increment: only the call that finds depth at 0 asks Recording::get(). Every nested call
    // keeps a null recording and simply forwards.
    Inside() : recording_(depth++ == 0 ? Recording::get() : nullptr) {}
    // Decrements whether or not the call was recorded, so depth returns to its value before the
    // call on every path, including early returns.
    ~Inside() { --depth; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    // The recording, if this call is to be recorded.
    Recording* recording() const { return recording_; }

private:
    Recording* recording_;
};

// Monotonic wall time in nanoseconds, kept apart from recording->now(). It measures the layer's
// own cost for add_overhead. For example, tv_sec 2 and tv_nsec 5 give 2000000005.
std::uint64_t steady_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Fixed facts of a device for its device record, through the library below.
void describe(libusb_device* device, Encoder& e) {
    using GetSpeed = decltype(&libusb_get_device_speed);
    using GetPorts = decltype(&libusb_get_port_numbers);
    // Speed and port lookups go through own_below, so they come only from the object that defines
    // libusb_init below. When either is missing, the record holds LIBUSB_SPEED_UNKNOWN and an
    // empty port list.
    const auto get_speed = cast_function<GetSpeed>(own_below("libusb_get_device_speed"));
    const auto get_ports = cast_function<GetPorts>(own_below("libusb_get_port_numbers"));
    e.u8(static_cast<std::uint8_t>(get_speed ? get_speed(device) : LIBUSB_SPEED_UNKNOWN));
    std::uint8_t ports[8] = {};
    // libusb_get_port_numbers returns a count or a negative error, for example when eight ports
    // are too few. A negative value writes zero port bytes.
    const int port_count = get_ports ? get_ports(device, ports, sizeof ports) : 0;
    e.bytes(ports, port_count > 0 ? static_cast<std::size_t>(port_count) : 0);
    libusb_device_descriptor descriptor{};
    // If the device descriptor cannot be read, the record gets empty descriptor bytes and a
    // configuration count of 0, so the loop below is skipped.
    const int described = BELOW(libusb_get_device_descriptor)(device, &descriptor);
    const std::vector<std::uint8_t> device_bytes =
        described == 0 ? vd::trace::device_descriptor_bytes(descriptor) : std::vector<std::uint8_t>();
    e.bytes(device_bytes.data(), device_bytes.size());
    const int configs = described == 0 ? descriptor.bNumConfigurations : 0;
    e.u8(static_cast<std::uint8_t>(configs));
    // One entry per configuration index: the i32 result, then the bytes. A failed index keeps its
    // error code with empty bytes, and later indexes are still tried.
    for (int i = 0; i < configs; ++i) {
        libusb_config_descriptor* config = nullptr;
        const int result = BELOW(libusb_get_config_descriptor)(device, static_cast<std::uint8_t>(i), &config);
        std::vector<std::uint8_t> bytes;
        if (result == 0) {
            bytes = vd::trace::config_descriptor_bytes(*config);
            // Freed only after config_descriptor_bytes has copied the configuration into `bytes`,
            // and only on success, when libusb allocated it.
            BELOW(libusb_free_config_descriptor)(config);
        }
        e.i32(result);
        e.bytes(bytes.data(), bytes.size());
    }
}

// Bus number and address are read through the library below and handed to Recording::device
// together with a callback that writes describe's facts. The returned id is what calls and handles
// refer to.
std::uint32_t device_id(Recording& recording, libusb_device* device) {
    const std::uint8_t bus = BELOW(libusb_get_bus_number)(device);
    const std::uint8_t address = BELOW(libusb_get_device_address)(device);
    return recording.device(bus, address, [device](Encoder& e) { describe(device, e); });
}

// Runs `forward` (a call about `handle`) and records it with its result and
// what output(result) returns.
template <typename Forward, typename Output>
int recorded_call(const char* function, libusb_device_handle* handle, std::vector<std::int64_t> arguments,
                  Forward forward, Output output) {
    // Only the outermost call on the thread gets a recording. A nested one runs `forward` with
    // nothing recorded.
    const Inside inside;
    Recording* recording = inside.recording();
    if (recording == nullptr) return forward();
    Call call;
    call.function = function;
    // start and end bracket only the forwarded call, not the bookkeeping around it.
    call.start = recording->now();
    const int result = forward();
    call.end = recording->now();
    // The handle is mapped after `forward` has run. libusb_close relies on this: the recording
    // still knows the handle here and forgets it only afterwards.
    std::tie(call.handle, call.device) = recording->handle(handle);
    call.arguments = std::move(arguments);
    call.result = result;
    // `output` receives the result so it can decide whether the out-parameters were filled. The
    // getters below return bytes only on success.
    call.output = output(result);
    recording->call(call);
    return result;
}

// For calls with no out-parameters: the recorded output is empty.
template <typename Forward>
int recorded_call(const char* function, libusb_device_handle* handle, std::vector<std::int64_t> arguments,
                  Forward forward) {
    return recorded_call(function, handle, std::move(arguments), forward,
                         [](int) { return std::vector<std::uint8_t>(); });
}

// Concatenates one Encoder::u32 encoding per value, in order. An empty list gives no bytes.
std::vector<std::uint8_t> u32_bytes(const std::vector<std::uint32_t>& values) {
    std::vector<std::uint8_t> out;
    Encoder e(out);
    for (const std::uint32_t value : values) e.u32(value);
    return out;
}

// How a synchronous call's result reads as an asynchronous transfer's status.
int status_of(int result) {
    switch (result) {
        case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
        default: return result < 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
    }
}

// Writes the five fields in the order of a USB setup packet: request type, request, value, index,
// length.
std::vector<std::uint8_t> setup_packet(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                       std::uint16_t index, std::uint16_t length) {
    std::vector<std::uint8_t> setup;
    Encoder e(setup);
    e.u8(type);
    e.u8(request);
    e.u16(value);
    e.u16(index);
    e.u16(length);
    return setup;
}

// Records a synchronous transfer around `forward`, which returns libusb's
// result and sets `actual`.
template <typename Forward>
int recorded_sync(Recording& recording, libusb_device_handle* handle, std::uint8_t type, std::uint8_t endpoint,
                  std::vector<std::uint8_t> sent, const std::uint8_t* received, int length, unsigned timeout,
                  Forward forward) {
    // Overhead is the time before the forwarded call plus the time after it, excluding the call
    // itself. With entered 100, before 130, after 1130 and an end of 1170, it is 30 + 40 = 70 ns.
    const std::uint64_t entered = steady_ns();
    Submission s;
    std::tie(s.handle, s.device) = recording.handle(handle);
    s.type = type;
    s.endpoint = endpoint;
    s.synchronous = true;
    s.length = length;
    s.timeout = timeout;
    // Points into `sent`, which this function owns until it returns, so the pointer outlives the
    // submit below.
    s.data = sent.data();
    s.data_size = sent.size();
    int actual = 0;
    const std::uint64_t before = steady_ns();
    // The submission's time is taken before `forward`, but recording.submit is only called after
    // it returns. The transfer's id and its completion are therefore produced together, while both
    // timestamps still bracket the call.
    s.time = recording.now();
    const int result = forward(&actual);
    Completion c;
    c.time = recording.now();
    const std::uint64_t after = steady_ns();
    c.transfer = recording.submit(s);
    c.how = Ending::kReturned;
    c.result = result;
    c.status = status_of(result);
    c.actual_length = actual;
    // For control calls `endpoint` is just the request type's direction bit, so the same test
    // works for every type.
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    // Received bytes come from the caller's buffer, and only for IN transfers. Only `actual` bytes
    // are recorded, and none when actual is 0 or below. OUT data is already in the submission.
    c.data = in ? received : nullptr;
    c.data_size = in && actual > 0 ? static_cast<std::size_t>(actual) : 0;
    // bulk_in marks bulk and interrupt IN transfers. Control IN does not count.
    c.bulk_in = in && type != LIBUSB_TRANSFER_TYPE_CONTROL;
    recording.complete(c);
    recording.add_overhead(before - entered + steady_ns() - after);
    return result;
}

// Shared by bulk and interrupt. The caller's `transferred` may be null; the call below always gets
// a valid int* through `actual`.
template <typename Forward>
int sync_data_transfer(std::uint8_t type, libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                       int length, int* transferred, unsigned timeout, Forward forward) {
    const Inside inside;
    Recording* recording = inside.recording();
    // A nested call passes the caller's own pointer straight through.
    if (recording == nullptr) return forward(transferred);
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    std::vector<std::uint8_t> sent;
    // OUT data is copied before the call. The copy is skipped when data is null or length is 0 or
    // less, giving an empty submission.
    if (!in && data != nullptr && length > 0) sent.assign(data, data + length);
    return recorded_sync(*recording, handle, type, endpoint, std::move(sent), data, length, timeout, [&](int* actual) {
        const int result = forward(actual);
        // The count libusb wrote into `actual` is copied out only when the caller asked for it.
        if (transferred != nullptr) *transferred = *actual;
        return result;
    });
}

// Stands in for the callback of each recorded asynchronous transfer.
void LIBUSB_CALL transfer_ended(libusb_transfer* transfer) {
    // Only transfers watched by libusb_submit_transfer get this callback. The watch found here
    // supplies the program's callback, the transfer id and the bulk_in flag.
    const std::uint64_t entered = steady_ns();
    Recording* recording = Recording::started();
    const Watched watched = recording->unwatch(transfer);
    // The program's callback is put back before it runs. If the program resubmits the transfer
    // from its callback, the transfer is no longer watched, so it is recorded as a new submission.
    transfer->callback = watched.callback;
    Completion c;
    c.time = recording->now();
    c.transfer = watched.id;
    c.status = transfer->status;
    c.actual_length = transfer->actual_length;
    const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
    // For control transfers the direction is bit 7 of the setup packet's first byte, at the start
    // of the buffer. Other types use the endpoint address.
    const bool in =
        control ? (transfer->buffer[0] & LIBUSB_ENDPOINT_IN) != 0 : (transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (in && transfer->actual_length > 0) {
        // Control IN data follows the 8-byte setup. With actual_length 18, the 18 bytes start at
        // buffer + 8.
        c.data = transfer->buffer + (control ? LIBUSB_CONTROL_SETUP_SIZE : 0);
        c.data_size = static_cast<std::size_t>(transfer->actual_length);
    }
    c.bulk_in = watched.bulk_in;
    recording->complete(c);
    // Overhead is counted before the program's callback runs, so the callback's own time is
    // excluded.
    recording->add_overhead(steady_ns() - entered);
    // The program's callback may submit and cancel: those are its own calls.
    const int saved = depth;
    // This callback can run inside a call through the layer, such as event handling during a
    // synchronous transfer, where depth is above 0. Resetting it lets the program's submits and
    // cancels from its callback be recorded. The saved value is restored for the enclosing call.
    depth = 0;
    if (watched.callback != nullptr) watched.callback(transfer);
    depth = saved;
}

// Only control, bulk and interrupt transfers are recorded. Isochronous and other types pass
// straight through.
bool recorded_type(std::uint8_t type) {
    return type == LIBUSB_TRANSFER_TYPE_CONTROL || type == LIBUSB_TRANSFER_TYPE_BULK ||
           type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
}

// Closes the trace when the process exits; the layer is preloaded, so this
// runs after the program's own exit handlers and libraries' destructors.
__attribute__((destructor)) void close_trace() {
    // Does nothing if no recording was ever started in this process.
    if (Recording* recording = Recording::started()) recording->finish();
}

}  // namespace

extern "C" {

// Where a call to `name` made in this process ends up: the library after
// this layer when the name resolves to this layer. The virtual device's
// Python package asks, to know that it is loaded behind the recorder.
VD_RECORD_EXPORT void* vd_record_forwards(const char* name) {
    // Resolves `name` as the program would. When that lands in this layer's object (same load base
    // as this function), the caller gets the next definition instead. Otherwise, including when
    // nothing is found, it gets the plain result.
    void* resolved = dlsym(RTLD_DEFAULT, name);
    Dl_info mine{};
    Dl_info theirs{};
    if (resolved == nullptr || dladdr(reinterpret_cast<void*>(&vd_record_forwards), &mine) == 0 ||
        dladdr(resolved, &theirs) == 0 || mine.dli_fbase != theirs.dli_fbase)
        return resolved;
    return dlsym(RTLD_NEXT, name);
}

// Calls that ask the device something or change what the program sees.

VD_RECORD_EXPORT int libusb_init(libusb_context** context) {
    // Recorded with no handle and no arguments.
    return recorded_call("init", nullptr, {}, [&] { return BELOW(libusb_init)(context); });
}

VD_RECORD_EXPORT void libusb_exit(libusb_context* context) {
    // libusb_exit returns nothing, so the lambda yields 0 and the recorded result is always 0.
    recorded_call("exit", nullptr, {}, [&] {
        BELOW(libusb_exit)(context);
        return 0;
    });
}

VD_RECORD_EXPORT ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    const Inside inside;
    Recording* recording = inside.recording();
    if (recording == nullptr) return BELOW(libusb_get_device_list)(context, list);
    Call call;
    call.function = "get_device_list";
    call.start = recording->now();
    // The end time is taken before the devices are described, so describing them does not lengthen
    // the recorded call.
    const ssize_t count = BELOW(libusb_get_device_list)(context, list);
    call.end = recording->now();
    std::vector<std::uint32_t> ids;
    // One device id per entry, in list order, recorded as the output. A negative count records no
    // ids and keeps the error as the result.
    for (ssize_t i = 0; i < count; ++i) ids.push_back(device_id(*recording, (*list)[i]));
    call.result = count;
    call.output = u32_bytes(ids);
    recording->call(call);
    return count;
}

VD_RECORD_EXPORT int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    const Inside inside;
    Recording* recording = inside.recording();
    if (recording == nullptr) return BELOW(libusb_open)(device, handle);
    Call call;
    call.function = "open";
    // The device is described before timing starts, so describing it falls outside the call's
    // start and end.
    call.device = device_id(*recording, device);
    call.start = recording->now();
    const int result = BELOW(libusb_open)(device, handle);
    call.end = recording->now();
    // A handle is registered with the recording only when the open succeeds. A failed open is
    // recorded with no handle.
    if (result == 0) {
        recording->open_handle(*handle, call.device);
        call.handle = recording->handle(*handle).first;
    }
    call.result = result;
    recording->call(call);
    return result;
}

VD_RECORD_EXPORT libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                       uint16_t product) {
    const Inside inside;
    Recording* recording = inside.recording();
    if (recording == nullptr) return BELOW(libusb_open_device_with_vid_pid)(context, vendor, product);
    // Recorded as the open it comes to, so a replay answers it the same way.
    Call call;
    call.function = "open";
    call.start = recording->now();
    libusb_device_handle* handle = BELOW(libusb_open_device_with_vid_pid)(context, vendor, product);
    call.end = recording->now();
    // A null result returns before anything is recorded, so only opens that succeed reach the
    // trace through this function.
    if (handle == nullptr) return nullptr;
    // BELOW bypasses this layer's own libusb_get_device.
    call.device = device_id(*recording, BELOW(libusb_get_device)(handle));
    recording->open_handle(handle, call.device);
    call.handle = recording->handle(handle).first;
    recording->call(call);
    return handle;
}

VD_RECORD_EXPORT void libusb_close(libusb_device_handle* handle) {
    // Recorded before close_handle, so recorded_call can still map the handle after the real
    // close.
    recorded_call("close", handle, {}, [&] {
        BELOW(libusb_close)(handle);
        return 0;
    });
    // Runs whether or not this close was the outermost call, so the recording forgets the handle
    // either way.
    if (Recording* recording = Recording::started()) recording->close_handle(handle);
}

VD_RECORD_EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    return recorded_call(
        "get_configuration", handle, {}, [&] { return BELOW(libusb_get_configuration)(handle, configuration); },
        [&](int result) {
            // On success the configuration value is recorded as one u32. On failure the output is
            // empty, because `configuration` may not be set.
            return result == 0 ? u32_bytes({static_cast<std::uint32_t>(*configuration)}) : std::vector<std::uint8_t>();
        });
}

VD_RECORD_EXPORT int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    // Arguments are stored as int64 values in parameter order. This holds for each of the simple
    // calls below.
    return recorded_call("set_configuration", handle, {configuration},
                         [&] { return BELOW(libusb_set_configuration)(handle, configuration); });
}

VD_RECORD_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int interface) {
    return recorded_call("claim_interface", handle, {interface},
                         [&] { return BELOW(libusb_claim_interface)(handle, interface); });
}

VD_RECORD_EXPORT int libusb_release_interface(libusb_device_handle* handle, int interface) {
    return recorded_call("release_interface", handle, {interface},
                         [&] { return BELOW(libusb_release_interface)(handle, interface); });
}

VD_RECORD_EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface, int setting) {
    return recorded_call("set_interface_alt_setting", handle, {interface, setting},
                         [&] { return BELOW(libusb_set_interface_alt_setting)(handle, interface, setting); });
}

VD_RECORD_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    // The endpoint address is widened from unsigned char and recorded as is, direction bit
    // included.
    return recorded_call("clear_halt", handle, {endpoint}, [&] { return BELOW(libusb_clear_halt)(handle, endpoint); });
}

VD_RECORD_EXPORT int libusb_reset_device(libusb_device_handle* handle) {
    return recorded_call("reset_device", handle, {}, [&] { return BELOW(libusb_reset_device)(handle); });
}

VD_RECORD_EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
    // The result carries the answer (0 or 1) or an error code, so there is no separate output.
    return recorded_call("kernel_driver_active", handle, {interface},
                         [&] { return BELOW(libusb_kernel_driver_active)(handle, interface); });
}

VD_RECORD_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface) {
    return recorded_call("detach_kernel_driver", handle, {interface},
                         [&] { return BELOW(libusb_detach_kernel_driver)(handle, interface); });
}

VD_RECORD_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface) {
    return recorded_call("attach_kernel_driver", handle, {interface},
                         [&] { return BELOW(libusb_attach_kernel_driver)(handle, interface); });
}

VD_RECORD_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    return recorded_call("set_auto_detach_kernel_driver", handle, {enable},
                         [&] { return BELOW(libusb_set_auto_detach_kernel_driver)(handle, enable); });
}

VD_RECORD_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                        unsigned char* data, int length) {
    return recorded_call(
        "get_string_descriptor_ascii", handle, {index, length},
        [&] { return BELOW(libusb_get_string_descriptor_ascii)(handle, index, data, length); },
        [&](int result) {
            // A positive result is the number of characters written, and exactly that many bytes
            // of `data` are recorded.
            return result > 0 ? std::vector<std::uint8_t>(data, data + result) : std::vector<std::uint8_t>();
        });
}

// Transfers.

VD_RECORD_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                             uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                             unsigned int timeout) {
    // Built first so a nested call can forward without any recording work.
    const auto forward = [&] {
        return BELOW(libusb_control_transfer)(handle, request_type, request, value, index, data, length, timeout);
    };
    const Inside inside;
    Recording* recording = inside.recording();
    if (recording == nullptr) return forward();
    // The recorded bytes are the setup fields, followed for OUT by the data stage. A null `data`
    // records the setup alone.
    std::vector<std::uint8_t> sent = setup_packet(request_type, request, value, index, length);
    const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    if (!in && data != nullptr) sent.insert(sent.end(), data, data + length);
    // Only the direction bit is passed as the endpoint: 0x80 for IN, 0 for OUT.
    return recorded_sync(*recording, handle, LIBUSB_TRANSFER_TYPE_CONTROL, request_type & LIBUSB_ENDPOINT_IN,
                         std::move(sent), data, length, timeout, [&](int* actual) {
                             // A control transfer returns its byte count. Errors leave actual at
                             // 0, so with LIBUSB_ERROR_PIPE the record shows 0 bytes and a stall
                             // status.
                             const int result = forward();
                             *actual = result > 0 ? result : 0;
                             return result;
                         });
}

VD_RECORD_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
    return sync_data_transfer(
        LIBUSB_TRANSFER_TYPE_BULK, handle, endpoint, data, length, transferred, timeout,
        [&](int* actual) { return BELOW(libusb_bulk_transfer)(handle, endpoint, data, length, actual, timeout); });
}

VD_RECORD_EXPORT int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                               unsigned char* data, int length, int* transferred,
                                               unsigned int timeout) {
    return sync_data_transfer(
        LIBUSB_TRANSFER_TYPE_INTERRUPT, handle, endpoint, data, length, transferred, timeout,
        [&](int* actual) { return BELOW(libusb_interrupt_transfer)(handle, endpoint, data, length, actual, timeout); });
}

VD_RECORD_EXPORT int libusb_submit_transfer(libusb_transfer* transfer) {
    const Inside inside;
    Recording* recording = inside.recording();
    // One still in flight is refused below (LIBUSB_ERROR_BUSY) and keeps its
    // watch; one libusb refuses by its fields alone a replay refuses too.
    std::uint32_t in_flight = 0;
    // Nested calls, unrecorded types and transfers already in flight are passed through. So are
    // transfers that vd::usb::refusal_by_libusb rejects, judged by their fields alone. `in_flight`
    // receives the watched id but is not used further.
    if (recording == nullptr || !recorded_type(transfer->type) || recording->watched(transfer, &in_flight) ||
        vd::usb::refusal_by_libusb(*transfer) != 0)
        return BELOW(libusb_submit_transfer)(transfer);
    const std::uint64_t entered = steady_ns();
    const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
    Submission s;
    std::tie(s.handle, s.device) = recording->handle(transfer->dev_handle);
    s.type = transfer->type;
    // For control transfers the endpoint is taken from the setup packet below. A buffer shorter
    // than the 8-byte setup leaves it 0 and records no data.
    s.endpoint = control ? 0 : transfer->endpoint;
    s.length = transfer->length;
    s.timeout = transfer->timeout;
    std::size_t sent = 0;
    if (control && transfer->length >= static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) {
        const bool in = (transfer->buffer[0] & LIBUSB_ENDPOINT_IN) != 0;
        s.endpoint = transfer->buffer[0] & LIBUSB_ENDPOINT_IN;
        // Control IN records only the setup. Control OUT records the whole buffer, setup plus
        // data.
        sent = in ? LIBUSB_CONTROL_SETUP_SIZE : static_cast<std::size_t>(transfer->length);
    } else if (!control && (transfer->endpoint & LIBUSB_ENDPOINT_IN) == 0 && transfer->length > 0) {
        sent = static_cast<std::size_t>(transfer->length);
    }
    s.data = transfer->buffer;
    s.data_size = sent;
    s.time = recording->now();
    Watched watched;
    watched.callback = transfer->callback;
    // The id is taken and the watch installed before the real submit. Once submitted, the transfer
    // can complete and reach transfer_ended, which needs the watch.
    watched.id = recording->submit(s);
    watched.bulk_in = !control && (transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    recording->watch(transfer, watched);
    transfer->callback = transfer_ended;
    const std::uint64_t before = steady_ns();
    const int result = BELOW(libusb_submit_transfer)(transfer);
    const std::uint64_t after = steady_ns();
    // On a refusal no callback will come. The program's callback is restored and the transfer is
    // closed here as kRefused with an error status.
    if (result < 0) {
        transfer->callback = recording->unwatch(transfer).callback;
        Completion c;
        c.time = recording->now();
        c.transfer = watched.id;
        c.how = Ending::kRefused;
        c.result = result;
        c.status = LIBUSB_TRANSFER_ERROR;
        recording->complete(c);
    }
    // Excludes the time spent in the real submit, as in recorded_sync.
    recording->add_overhead(before - entered + steady_ns() - after);
    return result;
}

VD_RECORD_EXPORT int libusb_cancel_transfer(libusb_transfer* transfer) {
    const Inside inside;
    Recording* recording = inside.recording();
    std::uint32_t id = 0;
    // Only transfers this layer is watching are recorded. Any other transfer, and any nested
    // cancel, is forwarded unrecorded.
    if (recording == nullptr || !recording->watched(transfer, &id)) return BELOW(libusb_cancel_transfer)(transfer);
    // The time is taken before forwarding. Only the recording->cancel step after the call counts
    // as overhead.
    const std::uint64_t time = recording->now();
    const int result = BELOW(libusb_cancel_transfer)(transfer);
    const std::uint64_t after = steady_ns();
    recording->cancel(time, id, result);
    recording->add_overhead(steady_ns() - after);
    return result;
}

}  // extern "C"
