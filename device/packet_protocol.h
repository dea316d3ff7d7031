#pragma once

#include <chrono>
#include <cstdint>

#include "ftdi_link.h"
#include "wire_format.h"

namespace usbdev {

// The packet protocol over the link: one "#CMD" out, one "#ANS" back,
// bulk data in "#DAT" chunks, every fixed-size read under its own deadline.
//
// In step: every byte the device sent for the commands so far has been taken.
// A call that fails once its command may have reached the device leaves the
// device out of step; the next command first discards what the link delivers
// until the device has been quiet for the settle period (the deadline, and
// at least a few of the bridge's latency periods). A device in step pays
// nothing for this.
// When a command's exchange passed its steps, on the monotonic clock.
struct ExchangeTimes {
    std::chrono::steady_clock::time_point written;   // the command had gone to the link
    std::chrono::steady_clock::time_point answered;  // its answer, the reply's first bytes, had come in
};

class PacketProtocol {
public:
    explicit PacketProtocol(std::int64_t timeout_ms) : timeout_ms_(timeout_ms) {}

    FtdiLink& link() { return link_; }

    // Before the first command on a newly opened link: a device still sending
    // (an earlier frame, from before the open) is taken as out of step and
    // settled as after a failure. Costs one bulk-IN transfer when it is quiet.
    // Throws what settle() throws.
    void settle_at_open();

    // Sends one command and reads its answer. `following`: bytes the device
    // sends after the answer (a frame's payload, without its chunk headers),
    // for transfers in flight; until read_data has them all, the device stays
    // out of step.
    //
    // Throws, before anything is written, what settle() throws; the sequence
    // number is then unchanged. After that it advances by one, whatever
    // follows: "Device write error", "Device read error", "Device read
    // timeout", "Received bad #ANS magic from device", or what the host's
    // interruption check throws, each leaving the device out of step.
    // `times`, when given, is filled as the steps pass.
    wire::AnswerPacket send_command(wire::Command code, std::int32_t value, std::uint64_t following = 0,
                                    ExchangeTimes* times = nullptr);
    // Reads the payloads of "#DAT" chunks straight into `destination` until
    // `total` bytes have come; then the device is in step. Throws "Device read
    // error", "Device read timeout", "Received bad #DAT magic from device",
    // std::overflow_error "Trying to read more data than expected", or what
    // the interruption check throws; bytes received stay in `destination`.
    void read_data(std::uint8_t* destination, std::uint64_t total);

private:
    enum class Settling { kAfterFailure, kOnlyIfSending };

    // Discards what the link delivers until it has been quiet for the settle
    // period; then the device is in step. Gives up with "Device read timeout"
    // as soon as data comes later than the settle period plus the time the
    // link needs for the largest reply asked for (settle_limit_ms) after the
    // settle began; a device that falls silent by then is waited for until
    // it has been quiet for the settle period, and one that fell silent with
    // a transfer hanging until the transfer ends. "Device read error" for a failed or stalled USB read; the
    // interruption check's exception. Each leaves the device out of step. A
    // closed link, or a device that is gone, is left to the write that
    // follows.
    void settle(Settling settling);
    std::int64_t settle_period_ms() const;
    std::int64_t settle_limit_ms() const;
    void read_exact(std::uint8_t* destination, std::int32_t count);

    FtdiLink link_;
    std::int64_t timeout_ms_;
    std::uint16_t next_sequence_ = 1;
    bool in_step_ = true;
    std::uint64_t largest_reply_ = 0;  // answer and data of the largest reply asked for so far
};

}  // namespace usbdev
