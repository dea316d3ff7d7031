#include "packet_protocol.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "interruption.h"

namespace usbdev {
namespace {

// Milliseconds on a monotonic clock, for read deadlines.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

wire::AnswerPacket PacketProtocol::send_command(wire::Command code, std::int32_t value) {
    const wire::CommandPacket command(code, next_sequence_, value);
    ++next_sequence_;
    link_.write(command.bytes.data(), static_cast<int>(command.bytes.size()));

    wire::AnswerPacket answer;
    read_exact(answer.bytes.data(), static_cast<std::int32_t>(answer.bytes.size()));
    if (!answer.has_magic()) throw std::runtime_error("Received bad #ANS magic from device");
    return answer;
}

void PacketProtocol::read_data(std::uint8_t* destination, std::uint64_t total) {
    std::uint64_t received = 0;
    std::optional<std::int64_t> empty_since;
    while (received < total) {
        wire::DataChunkHeader header;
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
}

void PacketProtocol::read_exact(std::uint8_t* destination, std::int32_t count) {
    // libftdi's own read keeps making USB transfers for as long as each brings
    // a byte, so a trickling device could hold it past any deadline. Asking for
    // at most one byte more than libftdi already holds makes every call do at
    // most one transfer, and the deadline and the host's interruption check
    // run between transfers. No transfer starts after the deadline; bytes that
    // arrived before it may still complete the request.
    const std::int64_t start = now_ms();
    std::int32_t received = 0;
    bool may_transfer = true;
    while (received != count) {
        const std::int32_t missing = count - received;
        const std::int32_t held = link_.buffered();
        if (held == 0 && !may_transfer) throw std::runtime_error("Device read timeout");
        const std::int32_t asked = held >= missing ? missing : held + (may_transfer ? 1 : 0);
        received += link_.read(destination + received, asked);
        if (asked > held) check_interruption();
        if (received != count && now_ms() - start > timeout_ms_) may_transfer = false;
    }
}

}  // namespace usbdev
