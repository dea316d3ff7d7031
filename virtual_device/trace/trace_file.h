// Blocks of a trace file: written by the recorder, read back by the replay
// and by `virtual-device record` when it closes a trace its program left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zstd.h>

#include "trace_format.h"
#include "wire.h"

namespace vd::trace {

// A record is built in place: begin_record() leaves room for its header and
// returns where it starts; the body follows; end_record() fills the header in.
std::size_t begin_record(std::vector<std::uint8_t>& out);
void end_record(std::vector<std::uint8_t>& out, std::size_t start, RecordKind kind);

// The file header. Throws std::system_error when it cannot be written.
void write_file_header(int fd);
// Writes blocks, keeping its compression state and buffer from one to the next.
class BlockEncoder {
public:
    BlockEncoder();
    ~BlockEncoder();
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;
    // Compresses `records` (whole records) into one block and writes it;
    // returns the bytes written. Throws std::system_error when the block
    // cannot be written; the file then ends with a partial block.
    std::size_t write(int fd, const std::vector<std::uint8_t>& records);

private:
    ZSTD_CCtx* context_;
    std::vector<std::uint8_t> block_;
};

// A whole trace file in memory, checked block by block as it is read.
class TraceFile {
public:
    // Reads the file and checks its header. Throws TraceError for anything
    // that is not a trace of a version this code reads (or cannot be read).
    explicit TraceFile(const std::string& path);

    // Calls visit(kind, body) for each record, in order. Throws TraceError at
    // the first damage or at a missing end record; records before it have
    // been visited. `after_block(offset)` is told where each whole block ends.
    void read(const std::function<void(RecordKind, Decoder&)>& visit,
              const std::function<void(std::size_t)>& after_block = nullptr) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace vd::trace
