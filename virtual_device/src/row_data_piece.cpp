/*
 * Streams one read-rows frame as chunks, each a 6-byte header followed by payload, and makes the
 * bytes only as the stream takes them. The constructor plans every chunk once to learn the total,
 * then plans the first chunk again. take walks the current chunk's header and then its payload,
 * and plans the next chunk when one is used up. Payload comes from the row source one row at a
 * time, with the last row kept.
 */
#include "row_data_piece.h"

#include <algorithm>
#include <cstring>

namespace vd {

namespace {
// Caps the length a long-chunk fault declares at the most the 16-bit length field holds.
constexpr uint64_t kMaxChunkLength = 0xFFFF;
}

RowDataPiece::RowDataPiece(std::shared_ptr<const RowSource> rows, int pixel_count, uint64_t row_count,
                           std::vector<int> chunk_sizes, FrameFaults faults,
                           std::shared_ptr<std::vector<uint8_t>> record)
    : rows_(std::move(rows)),
      row_bytes_(2 * static_cast<uint64_t>(pixel_count)),
      payload_bytes_(row_bytes_ * row_count),
      chunk_sizes_(std::move(chunk_sizes)),
      faults_(faults),
      record_(std::move(record)),
      row_(row_bytes_) {
    // The total is needed up front to schedule the frame on the link.
    Chunk chunk;
    // Example: one row of 4102 pixels is 8204 payload bytes; with chunk size 4096 the chunks send
    // 4096, 4096 and 12 bytes, so remaining_ is 3 × 6 + 8204 = 8222.
    for (uint64_t index = 0, start = 0; plan_chunk(index, start, chunk); ++index) {
        remaining_ += chunk.size();
        start += chunk.sent;
    }
    in_chunk_ = plan_chunk(0, 0, chunk_);
}

bool RowDataPiece::plan_chunk(uint64_t index, uint64_t start, Chunk& chunk) const {
    if (start >= payload_bytes_) return false;
    // A short-data fault ends the frame at that payload offset, even partway through a chunk; the
    // cut below shortens sent but keeps the chunk's declared length.
    if (faults_.short_after >= 0 && start >= static_cast<uint64_t>(faults_.short_after)) return false;
    const uint64_t rest = payload_bytes_ - start;
    uint64_t declared = std::min<uint64_t>(chunk_sizes_[index % chunk_sizes_.size()], rest);
    if (static_cast<int64_t>(index) == faults_.long_chunk) declared = std::min(rest + 1, kMaxChunkLength);
    uint64_t sent = declared;
    if (faults_.short_after >= 0) sent = std::min(sent, static_cast<uint64_t>(faults_.short_after) - start);
    chunk.index = index;
    chunk.payload_start = start;
    chunk.declared = static_cast<uint32_t>(declared);
    chunk.sent = static_cast<uint32_t>(sent);
    chunk.bad_tag = static_cast<int64_t>(index) == faults_.bad_tag_chunk;
    return true;
}

void RowDataPiece::header_bytes(uint8_t* out) const {
    std::memcpy(out, chunk_.bad_tag ? "#DAZ" : "#DAT", 4);
    out[4] = static_cast<uint8_t>(chunk_.declared & 0xFF);
    out[5] = static_cast<uint8_t>((chunk_.declared >> 8) & 0xFF);
}

void RowDataPiece::copy_payload(uint64_t offset, uint8_t* out, size_t count) {
    while (count > 0) {
        const uint64_t row = offset / row_bytes_;
        const uint64_t in_row = offset % row_bytes_;
        // Only one row is held, so a row read across several takes is generated once. Example:
        // with 8204-byte rows, offset 9000 is row 1, byte 796.
        if (row != cached_row_) {
            rows_->fill_row(row, row_.data());
            cached_row_ = row;
        }
        const size_t here = static_cast<size_t>(std::min<uint64_t>(count, row_bytes_ - in_row));
        std::memcpy(out, row_.data() + in_row, here);
        if (record_) record_->insert(record_->end(), out, out + here);
        out += here;
        offset += here;
        count -= here;
    }
}

void RowDataPiece::take(uint8_t* out, size_t count) {
    // remaining_ drops by the full count, so callers must take no more than remaining(). With no
    // destination, position_ still advances, but nothing is copied or recorded.
    remaining_ -= count;
    while (count > 0 && in_chunk_) {
        const bool in_header = position_ < kHeaderSize;
        const uint64_t part_end = in_header ? kHeaderSize : chunk_.size();
        const size_t here = static_cast<size_t>(std::min<uint64_t>(count, part_end - position_));
        // Without a destination the bytes are dropped (the chip's reset).
        if (out != nullptr) {
            if (in_header) {
                uint8_t header[kHeaderSize];
                header_bytes(header);
                std::memcpy(out, header + position_, here);
            } else {
                copy_payload(chunk_.payload_start + (position_ - kHeaderSize), out, here);
            }
            out += here;
        }
        count -= here;
        position_ += here;
        if (position_ == chunk_.size()) {
            position_ = 0;
            in_chunk_ = plan_chunk(chunk_.index + 1, chunk_.payload_start + chunk_.sent, chunk_);
        }
    }
}

}  // namespace vd
