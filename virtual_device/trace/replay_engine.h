// The replay's rules, apart from libusb's objects: which recorded request a
// transfer of the program's matches, which recorded IN data each IN transfer
// of the program gets, and when each ends. Times are nanoseconds since the
// replay started (the program's first libusb call), as recorded times are
// since the recording started. virtual_device/TRACES.md states the rules.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "trace_model.h"

namespace vd::trace {

// A transfer the program handed over, and, once done, how it ended.
struct HostTransfer {
    std::uint32_t device = kNone;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;  // for control: the direction bit of bmRequestType
    std::int32_t length = 0;    // room for data (a control transfer's data stage)
    std::uint32_t timeout_ms = 0;
    std::vector<std::uint8_t> sent;  // as Request::sent
    std::uint64_t submitted = 0;

    bool done = false;
    std::uint64_t done_at = 0;
    std::int32_t status = 0;
    std::int32_t actual_length = 0;
    std::vector<std::uint8_t> received;  // what came in: IN data, a control IN's data stage

    // The engine's own.
    const Request* recorded = nullptr;  // the request it matched
    std::uint64_t due = kNever;         // when a matched request ends
    std::uint64_t cancelled_at = kNever;
};

// The first place where the program's requests and the recording's part.
struct Difference {
    std::size_t index = 0;                // of the recorded request (0-based)
    const Request* recorded = nullptr;    // nullptr: the program asked for more than was recorded
    std::optional<HostTransfer> program;  // empty: the program ended without this request
};

struct ReplayFigures {
    std::size_t matched = 0;              // requests that matched
    std::size_t deliveries = 0;           // recorded IN transfers served
    std::size_t splits = 0;               // recorded IN transfers served in parts, to smaller transfers
    std::size_t unrecorded_timeouts = 0;  // IN transfers that ran out of time where the recording went on
    std::size_t idle_answers = 0;         // the device's idle answer, given where the recording had none
    std::size_t beyond_recording = 0;     // IN transfers answered after the recorded data ended
    std::size_t unread_deliveries = 0;    // recorded IN transfers no transfer took
    std::uint64_t unread_bytes = 0;
};

class ReplayEngine {
public:
    // speed: recorded intervals are divided by it; 0 serves everything as soon as causality allows.
    ReplayEngine(const TraceModel& model, double speed);

    // Takes a transfer the program submits at `now` (kept by pointer until
    // advance() returns it done). Returns 0, or the error the submission
    // meets: the recorded one, or LIBUSB_ERROR_NO_DEVICE once the program
    // has parted from the recording.
    int submit(HostTransfer& transfer, std::uint64_t now);
    // Returns 0, or LIBUSB_ERROR_NOT_FOUND when the transfer has already
    // ended (it is still reported by advance()).
    int cancel(HostTransfer& transfer, std::uint64_t now);
    // The transfers that ended by `now`, in the order they ended.
    std::vector<HostTransfer*> advance(std::uint64_t now);
    // When advance() will next have something to return; kNever if nothing
    // will end without the program's doing.
    std::uint64_t next_event(std::uint64_t now) const;
    // At the program's end: a recorded request it never made is a difference.
    void finish();

    const std::optional<Difference>& difference() const { return difference_; }
    const ReplayFigures& figures() const { return figures_; }
    const TraceModel& model() const { return model_; }

private:
    struct Stream {
        const std::vector<Delivery>* deliveries = nullptr;
        std::size_t next = 0;    // the delivery being served
        std::size_t offset = 0;  // its bytes already served
        std::uint64_t last_served = 0;
        std::deque<HostTransfer*> waiting;  // in submission order
        // The device's answer when it has nothing to send, and how often it
        // gives it (kNever: the recording shows none).
        std::vector<std::uint8_t> idle;
        std::uint64_t idle_period = kNever;
    };

    void open_stream(Stream& stream, const StreamKey& key) const;
    std::uint64_t idle_time(const Stream& stream, const HostTransfer& transfer, std::uint64_t due_at) const;
    void serve_idle(Stream& stream, HostTransfer& transfer, std::uint64_t at);

    void progress(std::uint64_t now);
    void serve_stream(Stream& stream, std::uint64_t now);
    void serve(Stream& stream, HostTransfer& transfer, std::uint64_t at, std::int32_t status);
    std::uint64_t due(const Stream& stream, const HostTransfer& transfer) const;
    // When a recorded moment comes on replay; kNever until its request has been made.
    std::uint64_t when(const Moment& moment) const;
    std::uint64_t gone_at(std::uint32_t device) const;
    void end(HostTransfer& transfer, std::uint64_t at, std::int32_t status);
    std::uint64_t scaled(std::uint64_t nanoseconds) const;
    static std::uint64_t deadline(const HostTransfer& transfer);
    void part(std::size_t index, const Request* recorded, const HostTransfer* program);

    const TraceModel& model_;
    double speed_;
    std::size_t next_request_ = 0;
    std::vector<std::uint64_t> request_end_;  // when each matched request ended on replay
    std::vector<HostTransfer*> requests_in_flight_;
    std::map<StreamKey, Stream> streams_;
    std::set<std::uint32_t> gone_;  // devices unplugged, as in the recording
    std::vector<HostTransfer*> done_;
    std::optional<Difference> difference_;
    ReplayFigures figures_;
};

}  // namespace vd::trace
