#pragma once

#include <cstdint>

#include "ftdi_link.h"
#include "wire_format.h"

namespace usbdev {

// The packet protocol over the link: one "#CMD" out, one "#ANS" back,
// bulk data in "#DAT" chunks, every fixed-size read under its own deadline.
class PacketProtocol {
public:
    explicit PacketProtocol(std::int64_t timeout_ms) : timeout_ms_(timeout_ms) {}

    FtdiLink& link() { return link_; }

    // `following`: bytes the device sends after the answer (a frame's
    // payload, without its chunk headers), for transfers in flight.
    wire::AnswerPacket send_command(wire::Command code, std::int32_t value, std::uint64_t following = 0);
    // Reads the payloads of "#DAT" chunks straight into `destination` until
    // `total` bytes have come.
    void read_data(std::uint8_t* destination, std::uint64_t total);

private:
    void read_exact(std::uint8_t* destination, std::int32_t count);

    FtdiLink link_;
    std::int64_t timeout_ms_;
    std::uint16_t next_sequence_ = 1;
};

}  // namespace usbdev
