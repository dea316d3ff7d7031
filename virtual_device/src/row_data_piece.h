// The data that follows the answer to a read-rows command: the frame's payload
// cut into "#DAT" chunks (tag, u16 LE length, payload), generated as it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device_stream.h"
#include "signal_generator.h"

namespace vd {

// Deliberate damage to one frame; -1 means none.
struct FrameFaults {
    int64_t bad_tag_chunk = -1;  // this chunk's tag is wrong
    int64_t long_chunk = -1;     // this chunk claims (and carries) the rest of the frame + 1 byte
    int64_t short_after = -1;    // payload bytes sent before the frame stops
};

class RowDataPiece : public StreamPiece {
public:
    // chunk_sizes is cycled and must not be empty; record, if set, gets every payload byte sent.
    RowDataPiece(std::shared_ptr<const RowSource> rows, int pixel_count, uint64_t row_count,
                 std::vector<int> chunk_sizes, FrameFaults faults, std::shared_ptr<std::vector<uint8_t>> record);

    uint64_t remaining() const override { return remaining_; }
    void take(uint8_t* out, size_t count) override;

private:
    static constexpr uint64_t kHeaderSize = 6;

    struct Chunk {
        uint64_t index = 0;
        uint64_t payload_start = 0;  // frame offset of the first payload byte
        uint32_t declared = 0;       // the length field
        uint32_t sent = 0;           // payload bytes actually sent (< declared when cut short)
        bool bad_tag = false;
        uint64_t size() const { return kHeaderSize + sent; }
    };

    // The chunk starting at frame offset `start`, or false when the frame is over.
    bool plan_chunk(uint64_t index, uint64_t start, Chunk& chunk) const;
    void copy_payload(uint64_t offset, uint8_t* out, size_t count);
    void header_bytes(uint8_t* out) const;

    std::shared_ptr<const RowSource> rows_;
    uint64_t row_bytes_;
    uint64_t payload_bytes_;
    std::vector<int> chunk_sizes_;
    FrameFaults faults_;
    std::shared_ptr<std::vector<uint8_t>> record_;

    uint64_t remaining_ = 0;
    bool in_chunk_ = false;
    Chunk chunk_;
    uint64_t position_ = 0;  // within the current chunk, header included
    std::vector<uint8_t> row_;
    uint64_t cached_row_ = UINT64_MAX;
};

}  // namespace vd
