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

wire::AnswerPacket PacketProtocol::send_command(wire::Command code, std::int32_t value, std::uint64_t following) {
    const wire::CommandPacket command(code, next_sequence_, value);
    ++next_sequence_;
    link_.write(command.bytes.data(), static_cast<int>(command.bytes.size()));

    wire::AnswerPacket answer;
    link_.input().expect(answer.bytes.size() + following);
    read_exact(answer.bytes.data(), static_cast<std::int32_t>(answer.bytes.size()));
    if (!answer.has_magic()) throw std::runtime_error("Received bad #ANS magic from device");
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

}  // namespace usbdev
