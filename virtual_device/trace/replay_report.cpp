/*
 * Builds JSON text by hand with string streams: `quoted` escapes strings, `hex` encodes bytes, and
 * `device` and `request` render one device's facts and one request. `write_report` puts the match
 * counts, the engine's first difference, its tallies and the names of calls the recording lacked
 * into one object. It writes that object to a ".partial" file and renames it over the target.
 * `describe` summarizes a TraceModel: its header fields, totals summed over all delivery streams,
 * its devices and its named figures.
 */
#include "replay_report.h"

#include <libusb-1.0/libusb.h>
#include <stdio.h>

#include <cstdio>
#include <sstream>

namespace vd::trace {
namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Each byte gives two lowercase digits, high nibble first, so 0x1F becomes "1f". An empty vector
// yields "".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return quoted(out);
}

// Any type not listed here, such as isochronous, is reported as "other".
const char* kind(std::uint8_t type) {
    switch (type) {
        case LIBUSB_TRANSFER_TYPE_CONTROL: return "control";
        case LIBUSB_TRANSFER_TYPE_BULK: return "bulk";
        case LIBUSB_TRANSFER_TYPE_INTERRUPT: return "interrupt";
        default: return "other";
    }
}

// Gives "null" when the model has no facts for `id`. `int{}` makes the uint8_t bus and address
// print as numbers, not as characters.
std::string device(const TraceModel& model, std::uint32_t id) {
    const DeviceFacts* facts = model.device(id);
    if (facts == nullptr) return "null";
    std::ostringstream out;
    out << "{\"bus\": " << int{facts->bus} << ", \"address\": " << int{facts->address}
        << ", \"vendor\": " << facts->descriptor.idVendor << ", \"product\": " << facts->descriptor.idProduct << "}";
    return out.str();
}

std::string request(const TraceModel& model, std::uint32_t device_id, std::uint8_t type, std::uint8_t endpoint,
                    std::int32_t length, const std::vector<std::uint8_t>& sent, std::uint64_t at) {
    std::ostringstream out;
    // The endpoint is widened to int for the same reason. `at` is the request's submission time in
    // nanoseconds.
    out << "{\"kind\": \"" << kind(type) << "\", \"endpoint\": " << int{endpoint}
        << ", \"device\": " << device(model, device_id) << ", \"length\": " << length << ", \"sent\": " << hex(sent)
        << ", \"at_ns\": " << at << "}";
    return out.str();
}

}  // namespace

bool write_report(const std::string& path, const ReplayEngine& engine, const std::set<std::string>& unrecorded_calls,
                  bool finished) {
    const TraceModel& model = engine.model();
    const ReplayFigures& f = engine.figures();
    std::ostringstream out;
    out << "{\"finished\": " << (finished ? "true" : "false") << ", \"recorded_requests\": " << model.requests.size()
        << ", \"matched_requests\": " << f.matched << ", \"difference\": ";
    // The difference is optional, and each of its two sides may also be absent; any missing part
    // prints as null.
    if (const auto& difference = engine.difference()) {
        out << "{\"index\": " << difference->index << ", \"recorded\": ";
        if (const Request* r = difference->recorded)
            out << request(model, r->device, r->type, r->endpoint, r->length, r->sent, r->submitted);
        else
            out << "null";
        out << ", \"program\": ";
        if (const auto& p = difference->program)
            out << request(model, p->device, p->type, p->endpoint, p->length, p->sent, p->submitted);
        else
            out << "null";
        out << "}";
    } else {
        out << "null";
    }
    out << ", \"deliveries\": " << f.deliveries << ", \"splits\": " << f.splits
        << ", \"unrecorded_timeouts\": " << f.unrecorded_timeouts << ", \"idle_answers\": " << f.idle_answers
        << ", \"beyond_recording\": " << f.beyond_recording << ", \"unread_deliveries\": " << f.unread_deliveries
        << ", \"unread_bytes\": " << f.unread_bytes << ", \"unrecorded_calls\": [";
    // The separator starts empty, so the first entry gets no leading comma. A std::set gives the
    // names sorted and without duplicates.
    const char* separator = "";
    for (const std::string& name : unrecorded_calls) {
        out << separator << quoted(name);
        separator = ", ";
    }
    out << "]}\n";
    // Writing to the ".partial" file and then renaming it replaces `path` in one step. The rename
    // runs only if the write and the close both succeeded.
    const std::string partial = path + ".partial";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr) return false;
    const std::string text = out.str();
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in this chain, so the file is closed even when the write came up short.
    return std::fclose(file) == 0 && written && std::rename(partial.c_str(), path.c_str()) == 0;
}

// `in_transfers` counts every delivery in every stream, and `in_bytes` sums their actual_length in
// 64 bits.
std::string describe(const TraceModel& model) {
    std::ostringstream out;
    std::size_t deliveries = 0;
    std::uint64_t in_bytes = 0;
    for (const auto& [key, stream] : model.streams) {
        deliveries += stream.size();
        for (const Delivery& delivery : stream) in_bytes += static_cast<std::uint64_t>(delivery.actual_length);
    }
    out << "{\"wall_clock_ns\": " << model.wall_clock_ns << ", \"command\": " << quoted(model.command)
        << ", \"library\": " << quoted(model.library) << ", \"system\": " << quoted(model.system)
        << ", \"keep_bytes\": " << model.keep_bytes
        << ", \"closed_by_recorder\": " << (model.closed_by_recorder ? "true" : "false")
        << ", \"duration_ns\": " << model.duration_ns << ", \"requests\": " << model.requests.size()
        << ", \"in_transfers\": " << deliveries << ", \"in_bytes\": " << in_bytes << ", \"devices\": [";
    const char* separator = "";
    for (const DeviceFacts& facts : model.devices) {
        out << separator << device(model, facts.id);
        separator = ", ";
    }
    out << "], \"figures\": {";
    separator = "";
    // Figure values go out bare, with no quotes, and their names are escaped as keys.
    for (const auto& [name, value] : model.figures) {
        out << separator << quoted(name) << ": " << value;
        separator = ", ";
    }
    out << "}}";
    return out.str();
}

}  // namespace vd::trace
