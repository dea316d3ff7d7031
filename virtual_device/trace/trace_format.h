// The trace file's layout, version 1 (virtual_device/TRACES.md describes it
// for readers): an 8-byte magic and the version, then blocks, each a zstd
// frame of whole records. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::trace {

constexpr char kMagic[8] = {'V', 'D', 'T', 'R', 'A', 'C', 'E', '\n'};
constexpr std::uint16_t kVersionMajor = 1;  // a reader refuses another major version
constexpr std::uint16_t kVersionMinor = 0;  // and skips the record kinds and trailing fields it does not know
constexpr std::size_t kFileHeaderSize = sizeof kMagic + 2 * sizeof(std::uint16_t);
// Block header: raw size, packed size (u32 each), then the packed bytes.
constexpr std::size_t kBlockHeaderSize = 2 * sizeof(std::uint32_t);
// A block is closed once its records reach this size (one larger record makes a block of its own).
constexpr std::size_t kBlockTarget = std::size_t{1} << 20;
// Larger sizes in a block header can only come from damage.
constexpr std::uint32_t kLargestBlock = std::uint32_t{1} << 30;
// Record header: kind (u8), body length (u32).
constexpr std::size_t kRecordHeaderSize = 1 + sizeof(std::uint32_t);
constexpr std::uint32_t kNone = 0xFFFFFFFF;  // no device, no handle

enum class RecordKind : std::uint8_t {
    kSession = 1,   // who recorded what, when: the first record
    kDevice = 2,    // a device's fixed facts, when the program first saw it
    kCall = 3,      // a libusb call other than a transfer, with its result and output
    kSubmit = 4,    // a transfer handed to libusb (synchronous calls too)
    kComplete = 5,  // a transfer's end, with what it brought
    kCancel = 6,    // libusb_cancel_transfer on a recorded transfer
    kEnd = 7,       // the summary: the last record
};

// How a recorded transfer ended (kComplete's "how").
enum class Ending : std::uint8_t {
    kCallback = 0,  // its callback ran
    kReturned = 1,  // the synchronous call returned
    kRefused = 2,   // libusb_submit_transfer refused it
};

}  // namespace vd::trace
