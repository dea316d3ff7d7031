#include "packet_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>

#include "interruption.h"

namespace usbdev {
namespace {

// The settle period is never shorter than this many latency periods: an
// idle bridge ends a transfer each one, so quiet is seen several times over.
constexpr std::int64_t kLatencyPeriodsOfQuiet = 4;
// What the link carries at most, in data bytes a millisecond: the FT232H's
// 40 MB/s at high speed (512-byte packets); at full speed (64-byte packets)
// 19 packets a 1 ms frame, each with 62 data bytes.
constexpr std::uint64_t kHighSpeedBytesPerMs = 40'000;
constexpr std::uint64_t kFullSpeedBytesPerMs = 19 * 62;
constexpr unsigned kFullSpeedPacketSize = 64;
// A settle waits for at least this long beyond its period for a backlog,
// whatever was asked for before (after an open, nothing was).
constexpr std::int64_t kLeastBacklogMs = 100;
// Asks the reader for every transfer it has, so a backlog drains at the
// link's pace; far below where the reader's arithmetic would wrap.
constexpr std::uint64_t kDrainAll = std::uint64_t{1} << 40;

// Milliseconds on a monotonic clock, for read deadlines.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PacketProtocol::settle_at_open() { settle(Settling::kOnlyIfSending); }

wire::AnswerPacket PacketProtocol::send_command(wire::Command code, std::int32_t value, std::uint64_t following,
                                                ExchangeTimes* times) {
    if (!in_step_) settle(Settling::kAfterFailure);
    const wire::CommandPacket command(code, next_sequence_, value);
    ++next_sequence_;
    in_step_ = false;
    largest_reply_ = std::max<std::uint64_t>(largest_reply_, wire::AnswerPacket::kSize + following);
    link_.write(command.bytes.data(), static_cast<int>(command.bytes.size()));
    if (times != nullptr) times->written = std::chrono::steady_clock::now();

    wire::AnswerPacket answer;
    link_.input().expect(answer.bytes.size() + following);
    read_exact(answer.bytes.data(), static_cast<std::int32_t>(answer.bytes.size()));
    if (times != nullptr) times->answered = std::chrono::steady_clock::now();
    if (!answer.has_magic()) throw std::runtime_error("Received bad #ANS magic from device");
    in_step_ = following == 0;
    return answer;
}

void PacketProtocol::read_data(std::uint8_t* destination, std::uint64_t total) {
    std::uint64_t received = 0;
    std::optional<std::int64_t> empty_since;
    while (received < total) {
        wire::DataChunkHeader header;
        // At least the rest of the frame is coming: keep transfers in flight for it.
        link_.input().expect(total - received + header.bytes.size());
        read_exact(header.bytes.data(), static_cast<std::int32_t>(header.bytes.size()));
        if (!header.has_magic()) throw std::runtime_error("Received bad #DAT magic from device");
        const std::uint16_t length = header.length();
        if (length > total - received) throw std::overflow_error("Trying to read more data than expected");
        if (length == 0) {
            // Empty chunks are accepted, but a device that sends nothing else
            // must not hold the caller forever: the run shares one deadline.
            const std::int64_t now = now_ms();
            if (!empty_since)
                empty_since = now;
            else if (now - *empty_since > timeout_ms_)
                throw std::runtime_error("Device read timeout");
            continue;
        }
        empty_since.reset();
        read_exact(destination + received, length);
        received += length;
    }
    in_step_ = true;
}

void PacketProtocol::read_exact(std::uint8_t* destination, std::int32_t count) {
    // Transfers in flight belong to the host controller; between two of them
    // ending, the deadline and the host's interruption check run. No transfer
    // is handed over after the deadline, but those in flight may still bring
    // the bytes that complete the request.
    BulkReader& input = link_.input();
    const auto wanted = static_cast<std::size_t>(count);
    const std::int64_t start = now_ms();
    std::size_t received = input.take(destination, wanted);
    bool may_submit = true;
    while (received != wanted) {
        if (may_submit)
            input.submit(wanted - received);
        else if (!input.in_flight())
            throw std::runtime_error("Device read timeout");
        input.await();
        received += input.take(destination + received, wanted - received);
        check_interruption();
        if (received != wanted && now_ms() - start > timeout_ms_) may_submit = false;
    }
}

std::int64_t PacketProtocol::settle_period_ms() const {
    return std::max<std::int64_t>(timeout_ms_, kLatencyPeriodsOfQuiet * link_.latency_ms());
}

std::int64_t PacketProtocol::settle_limit_ms() const {
    const std::uint64_t per_ms =
        link_.input().packet_size() == kFullSpeedPacketSize ? kFullSpeedBytesPerMs : kHighSpeedBytesPerMs;
    // A quarter more for the chunk headers and the host's own pace.
    const std::uint64_t backlog_ms = (largest_reply_ + largest_reply_ / 4) / per_ms + 1;
    return settle_period_ms() + std::max<std::int64_t>(kLeastBacklogMs, static_cast<std::int64_t>(backlog_ms));
}

void PacketProtocol::settle(Settling settling) {
    BulkReader& input = link_.input();
    // A closed link reads nothing: the write that follows reports it.
    if (!input.attached()) return;
    in_step_ = false;
    const std::int64_t quiet_ms = settle_period_ms();
    const std::int64_t limit_ms = settle_limit_ms();
    const std::int64_t start = now_ms();
    std::int64_t last_data = start;
    bool sent_anything = false;
    input.expect(0);
    try {
        for (;;) {
            const bool ended = input.await();
            const bool brought = input.take(nullptr, std::numeric_limits<std::size_t>::max()) > 0;
            const std::int64_t now = now_ms();
            const std::int64_t waited = now - start;
            if (brought) {
                // A device still sending past the limit is given up on.
                if (waited > limit_ms) throw std::runtime_error("Device read timeout");
                last_data = now;
                sent_anything = true;
            }
            // Quiet is proven only by a transfer that ends now showing the
            // bridge idle: those before it have brought all that came before
            // its turn. A slow stream of full packets may keep one transfer
            // going for long, and the transfers queued behind it end empty at
            // their own timeout without having had their turn.
            const bool idle_now = ended && !brought && input.showed_idle();
            const bool probed_quiet = settling == Settling::kOnlyIfSending && !sent_anything;
            if (idle_now && (probed_quiet || now - last_data >= quiet_ms)) break;
            // A device that fell silent while a transfer hangs (a stalled
            // endpoint) is waited for until that transfer ends, within the
            // USB timeout.
            if (waited > limit_ms + quiet_ms + 2 * static_cast<std::int64_t>(input.timeout_ms()))
                throw std::runtime_error("Device read timeout");
            check_interruption();
            // A probe asks for one packet: the chip answers at once when idle.
            input.submit(probed_quiet ? 1 : kDrainAll);
        }
    } catch (const DeviceGone&) {
        // An unplugged device has nothing more to send; the write that
        // follows reports it as it would have without the settle.
        return;
    }
    in_step_ = true;
}

}  // namespace usbdev
