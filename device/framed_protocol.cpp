// The framed command protocol: one "#CMD" out, one "#ANS" back, bulk data in
// "#DAT" chunks, every fixed-size read under its own deadline.

#include <chrono>
#include <optional>
#include <stdexcept>

#include "usb_device.hpp"

std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

AnswerPacket UsbDevice::send_command(std::uint8_t code, std::int32_t value)
{
    const CommandPacket command(code, next_sequence, value);
    ++next_sequence;
    link.write(command.bytes.data(), static_cast<int>(command.bytes.size()));

    AnswerPacket answer;
    read_exact(answer.bytes.data(), static_cast<std::int32_t>(answer.bytes.size()));
    if (!answer.has_magic())
        throw std::runtime_error("Received bad #ANS magic from device");
    return answer;
}

void UsbDevice::read_data(PixelWordStream& destination, std::uint64_t total)
{
    std::uint64_t received = 0;
    std::optional<std::int64_t> empty_since;
    while (received < total) {
        DataChunkHeader header;
        read_exact(header.bytes.data(), static_cast<std::int32_t>(header.bytes.size()));
        if (!header.has_magic())
            throw std::runtime_error("Received bad #DAT magic from device");
        const std::uint16_t length = header.length();
        if (length > total - received)
            throw std::overflow_error("Trying to read more data than expected");
        if (length == 0) {
            // Empty chunks are accepted, but a device that sends nothing else
            // must not hold the caller forever: the run shares one deadline.
            const std::int64_t now = now_ms();
            if (!empty_since)
                empty_since = now;
            else if (now - *empty_since > timeout_ms)
                throw std::runtime_error("Device read timeout");
            continue;
        }
        empty_since.reset();
        read_exact(destination.space(), length);
        destination.received(length);
        received += length;
    }
}

void UsbDevice::read_exact(std::uint8_t* destination, std::int32_t count)
{
    const std::int64_t start = now_ms();
    std::int32_t received = 0;
    while (received != count) {
        received += link.read(destination + received, count - received);
        // A request that is complete has succeeded, however late its last bytes came.
        if (received != count && now_ms() - start > timeout_ms)
            throw std::runtime_error("Device read timeout");
    }
}
