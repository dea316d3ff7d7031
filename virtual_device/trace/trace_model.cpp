/*
 * Builds a TraceModel by reading a whole trace once through TraceFile::read and sorting each
 * record into the structures a replay uses. Device records fill devices by id, and call records
 * fill answers keyed by function, device and first argument. Each submit waits in a local
 * in-flight map until its complete record arrives: control and OUT transfers become requests,
 * while bulk and interrupt INs become deliveries in streams per device and endpoint. After
 * reading, requests are sorted by submission time, and each delivery and device-gone moment is
 * anchored to the last request that ended at or before it.
 */
#include "trace_model.h"

#include <algorithm>
#include <unordered_map>

#include "descriptors.h"
#include "trace_file.h"

namespace vd::trace {
namespace {

// A submitted transfer waiting for its complete record; in decides whether it becomes a request or
// a delivery.
struct InFlight {
    Request request;
    bool in = false;  // a bulk or interrupt IN: its data goes to the endpoint's deliveries
};

// Control transfers always count as requests, even with the IN bit set, because their data returns
// with the request; a bulk transfer on 0x81 is IN, and a control transfer with 0x80 is not.
bool is_in(std::uint8_t type, std::uint8_t endpoint) {
    return type != LIBUSB_TRANSFER_TYPE_CONTROL && (endpoint & LIBUSB_ENDPOINT_IN) != 0;
}

}  // namespace

// Only the first argument is part of the key, and a call with no arguments uses 0, so calls that
// differ only in later arguments share one list.
std::tuple<std::string, std::uint32_t, std::int64_t> answer_key(const std::string& function, std::uint32_t device,
                                                                const std::vector<std::int64_t>& arguments) {
    return {function, device, arguments.empty() ? 0 : arguments.front()};
}

// Ids are 1-based: 0, kNone or any id past the last device record give nullptr.
const DeviceFacts* TraceModel::device(std::uint32_t id) const {
    return id >= 1 && id <= devices.size() ? &devices[id - 1] : nullptr;
}

TraceModel::TraceModel(const std::string& trace_path) : path(trace_path) {
    std::unordered_map<std::uint32_t, InFlight> in_flight;
    std::vector<Request> requests_in_file_order;
    // kNone means no device and passes; any other id must already have a device record earlier in
    // the file.
    const auto check_device = [this](std::uint32_t id, Decoder& d) {
        if (id != kNone && device(id) == nullptr) d.fail("it names a device the trace does not describe");
    };
    const auto visit = [&](RecordKind kind, Decoder& d) {
        switch (kind) {
            case RecordKind::kSession: {
                wall_clock_ns = d.u64();
                d.u32();  // the recorded process's id
                keep_bytes = d.i64();
                command = d.text();
                library = d.text();
                system = d.text();
                break;
            }
            case RecordKind::kDevice: {
                DeviceFacts facts;
                facts.id = d.u32();
                // Ids must run 1, 2, 3 in file order, which keeps devices[id - 1] holding id.
                if (facts.id != devices.size() + 1) d.fail("device ids are not in sequence");
                facts.bus = d.u8();
                facts.address = d.u8();
                facts.speed = d.u8();
                facts.ports = d.bytes().copy();
                const ByteView descriptor = d.bytes();
                // An empty descriptor marks one that could not be read; descriptor then stays
                // zero-filled.
                facts.described = descriptor.size > 0;
                if (facts.described) facts.descriptor = parse_device_descriptor(descriptor, d);
                const int configs = d.u8();
                for (int i = 0; i < configs; ++i) {
                    const int result = d.i32();
                    std::vector<std::uint8_t> bytes = d.bytes().copy();
                    // Only successful configurations are passed to OwnedConfig, which is built and
                    // discarded at once; the result and raw bytes are stored either way.
                    if (result == 0) OwnedConfig check(bytes, d);
                    facts.configs.emplace_back(result, std::move(bytes));
                }
                devices.push_back(std::move(facts));
                break;
            }
            case RecordKind::kCall: {
                RecordedCall call;
                d.u64();  // start
                d.u64();  // end
                call.function = d.text();
                call.device = d.u32();
                check_device(call.device, d);
                d.u32();  // handle
                const int count = d.u8();
                for (int i = 0; i < count; ++i) call.arguments.push_back(d.i64());
                call.result = d.i64();
                call.output = d.bytes().copy();
                // The output is a packed array of u32 device ids; bytes past a multiple of four
                // are ignored, and each id is checked with the call's decoder so an error names
                // this record.
                if (call.function == "get_device_list") {
                    Decoder ids(call.output.data(), call.output.size(), "a device list");
                    std::vector<std::uint32_t> list;
                    for (std::size_t i = 0; i < call.output.size() / 4; ++i) {
                        list.push_back(ids.u32());
                        check_device(list.back(), d);
                    }
                    device_lists.push_back(std::move(list));
                }
                // Appended in file order, so repeated calls with one key are answered in the order
                // they were recorded.
                answers[answer_key(call.function, call.device, call.arguments)].push_back(std::move(call));
                break;
            }
            case RecordKind::kSubmit: {
                InFlight entry;
                Request& r = entry.request;
                r.submitted = d.u64();
                r.transfer = d.u32();
                d.u32();  // handle
                r.device = d.u32();
                check_device(r.device, d);
                r.type = d.u8();
                r.endpoint = d.u8();
                d.u8();  // synchronous
                r.length = d.i32();
                d.u32();  // timeout
                r.sent = d.bytes().copy();
                entry.in = is_in(r.type, r.endpoint);
                // Ids need only be unique among transfers in flight; a completed transfer is
                // erased, so its id may appear again.
                if (!in_flight.emplace(r.transfer, std::move(entry)).second) d.fail("a transfer id is used twice");
                break;
            }
            case RecordKind::kComplete: {
                const std::uint64_t time = d.u64();
                const auto found = in_flight.find(d.u32());
                if (found == in_flight.end()) d.fail("it ends a transfer that was not submitted");
                Request r = std::move(found->second.request);
                const bool in = found->second.in;
                in_flight.erase(found);
                r.ended = time;
                r.how = static_cast<Ending>(d.u8());
                r.result = d.i32();
                r.status = d.i32();
                r.actual_length = d.i32();
                r.received = d.bytes().copy();
                // try_emplace keeps the first moment and min keeps the earliest, so ends at 500
                // and then 300 leave 300.
                if (r.status == LIBUSB_TRANSFER_NO_DEVICE || r.result == LIBUSB_ERROR_NO_DEVICE) {
                    Moment& moment = gone.try_emplace(r.device, Moment{r.ended}).first->second;
                    moment.at = std::min(moment.at, r.ended);
                }
                // Fewer received bytes than actual_length is allowed, because the recording may
                // keep only the first bytes.
                if (r.actual_length < 0 || r.received.size() > static_cast<std::size_t>(r.actual_length))
                    d.fail("it holds more bytes than it says it brought");
                // Control and OUT transfers become requests even when refused; IN transfers that
                // were refused, or cancelled with nothing, are dropped.
                if (!in) {
                    requests_in_file_order.push_back(std::move(r));
                } else if (r.how != Ending::kRefused &&
                           !(r.status == LIBUSB_TRANSFER_CANCELLED && r.actual_length == 0)) {
                    // A transfer cancelled empty brought nothing from the device.
                    Delivery delivery;
                    delivery.transfer = r.transfer;
                    delivery.ended.at = r.ended;
                    delivery.status = r.status;
                    delivery.actual_length = r.actual_length;
                    delivery.data = std::move(r.received);
                    streams[{r.device, r.endpoint}].push_back(std::move(delivery));
                }
                break;
            }
            case RecordKind::kCancel: {
                // Cancel records are read through and dropped.
                d.u64();
                d.u32();
                d.i32();
                break;
            }
            case RecordKind::kEnd: {
                duration_ns = d.u64();
                closed_by_recorder = d.u8() != 0;
                const std::uint32_t count = d.u32();
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::string name = d.text();
                    // A repeated name overwrites the earlier figure.
                    figures[name] = d.i64();
                }
                break;
            }
        }
    };
    TraceFile(trace_path).read(visit);
    // Control and OUT transfers still in flight at the end are kept with ended kNever; IN ones are
    // dropped.
    for (auto& [id, entry] : in_flight)
        if (!entry.in) requests_in_file_order.push_back(std::move(entry.request));
    requests = std::move(requests_in_file_order);
    // The stable sort keeps ties in the order requests were collected: completion order, then the
    // leftovers.
    std::stable_sort(requests.begin(), requests.end(),
                     [](const Request& a, const Request& b) { return a.submitted < b.submitted; });
    // Each moment of the device's is timed from the last request that ended before it.
    std::vector<std::pair<std::uint64_t, long>> ends;
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].ended != kNever) ends.emplace_back(requests[i].ended, static_cast<long>(i));
    std::stable_sort(ends.begin(), ends.end());
    const auto time = [&ends](Moment& moment) {
        // upper_bound finds the first end strictly later than the moment. With ends (100, 0) and
        // (250, 2), a moment at 300 gets anchor 2 and after_anchor 50, while one at 80 gets anchor
        // -1 and after_anchor 80.
        const auto after = std::upper_bound(ends.begin(), ends.end(), moment.at,
                                            [](std::uint64_t at, const auto& end) { return at < end.first; });
        moment.anchor = after == ends.begin() ? -1 : std::prev(after)->second;
        moment.after_anchor = moment.at - (after == ends.begin() ? 0 : std::prev(after)->first);
    };
    for (auto& [key, deliveries] : streams) {
        // Deliveries on each endpoint are put in order of their end, with ties kept in file order.
        std::stable_sort(deliveries.begin(), deliveries.end(),
                         [](const Delivery& a, const Delivery& b) { return a.ended.at < b.ended.at; });
        for (Delivery& delivery : deliveries) time(delivery.ended);
    }
    // Device-gone moments are anchored the same way as deliveries.
    for (auto& [device, moment] : gone) time(moment);
}

}  // namespace vd::trace
