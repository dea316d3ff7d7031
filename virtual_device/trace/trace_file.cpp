/*
 * Writes and reads the trace container: a file header of magic and version, then blocks that each
 * hold one zstd frame of whole records, where every record is a kind byte and a u32 length
 * followed by its body. A writer calls write_file_header once, builds records in a vector with
 * begin_record and end_record, and passes that vector to BlockEncoder::write, which puts it behind
 * an 8-byte header of raw and packed size. A reader constructs TraceFile, which loads the whole
 * file and checks magic and major version. TraceFile::read then walks blocks and records in order,
 * handing each body to a callback and throwing TraceError at the first inconsistency.
 */
#include "trace_file.h"

#include <errno.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>

namespace vd::trace {
namespace {

// Fast enough that a core compresses far more than the link's 40 MB/s.
constexpr int kCompressionLevel = 1;

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    // Loops because write may accept fewer bytes than asked. A call interrupted by a signal
    // (EINTR) is retried; any other error becomes std::system_error carrying errno.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing the trace");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Builds a little-endian u32 byte by byte, so neither host byte order nor alignment matters; bytes
// 10 00 00 00 give 16. The caller must make sure four bytes remain.
std::uint32_t load_u32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Places in error messages count blocks from 1 and give the byte offset from the start of the
// file.
std::string at(std::size_t block, std::size_t offset) {
    return "block " + std::to_string(block) + " (byte " + std::to_string(offset) + ")";
}

}  // namespace

// Returns an index rather than a pointer because later appends may reallocate the vector. The
// reserved header bytes start as zeros until end_record fills them.
std::size_t begin_record(std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + kRecordHeaderSize);
    return start;
}

void end_record(std::vector<std::uint8_t>& out, std::size_t start, RecordKind kind) {
    // The body length is everything appended since the header; with start 100 and out.size() 120
    // it is 120 - 100 - 5 = 15.
    const auto size = static_cast<std::uint32_t>(out.size() - start - kRecordHeaderSize);
    out[start] = static_cast<std::uint8_t>(kind);
    // The length follows the kind byte, low byte first.
    for (int i = 0; i < 4; ++i) out[start + 1 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

void write_file_header(int fd) {
    // Magic followed by major and minor as u16 gives kFileHeaderSize bytes, sent in a single
    // write_all.
    std::vector<std::uint8_t> header(std::begin(kMagic), std::end(kMagic));
    Encoder encoder(header);
    encoder.u16(kVersionMajor);
    encoder.u16(kVersionMinor);
    write_all(fd, header.data(), header.size());
}

// One compression context is created per encoder and reused for every block; a failed allocation
// is reported as std::bad_alloc.
BlockEncoder::BlockEncoder() : context_(ZSTD_createCCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
    // Each block carries a checksum of its records, so damage is found, not replayed.
    ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, kCompressionLevel);
    ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
}

BlockEncoder::~BlockEncoder() { ZSTD_freeCCtx(context_); }

std::size_t BlockEncoder::write(int fd, const std::vector<std::uint8_t>& records) {
    // Sizes the buffer for the header plus zstd's worst-case output so compression cannot run out
    // of room; block_ is reused, so its capacity carries over between blocks.
    block_.resize(kBlockHeaderSize + ZSTD_compressBound(records.size()));
    const std::size_t packed = ZSTD_compress2(context_, block_.data() + kBlockHeaderSize,
                                              block_.size() - kBlockHeaderSize, records.data(), records.size());
    if (ZSTD_isError(packed)) throw std::system_error(ENOMEM, std::generic_category(), ZSTD_getErrorName(packed));
    std::vector<std::uint8_t> header;
    Encoder encoder(header);
    // Raw size, then packed size: the two fields read checks against kLargestBlock before
    // decompressing.
    encoder.u32(static_cast<std::uint32_t>(records.size()));
    encoder.u32(static_cast<std::uint32_t>(packed));
    std::memcpy(block_.data(), header.data(), kBlockHeaderSize);
    write_all(fd, block_.data(), kBlockHeaderSize + packed);
    return kBlockHeaderSize + packed;
}

TraceFile::TraceFile(const std::string& path) : path_(path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw TraceError("cannot read " + path + ": " + std::strerror(errno));
    bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (bytes_.size() < kFileHeaderSize || std::memcmp(bytes_.data(), kMagic, sizeof kMagic) != 0)
        throw TraceError(path + " is not a trace recorded by `virtual-device record` (it does not start as one)");
    Decoder version(bytes_.data() + sizeof kMagic, 4, "the file header");
    const unsigned major = version.u16();
    const unsigned minor = version.u16();
    // Only the major version must match; any minor version is accepted.
    if (major != kVersionMajor)
        throw TraceError(path + " is a trace of format version " + std::to_string(major) + "." + std::to_string(minor) +
                         "; this virtual-device reads version " + std::to_string(kVersionMajor) + ".x");
}

void TraceFile::read(const std::function<void(RecordKind, Decoder&)>& visit,
                     const std::function<void(std::size_t)>& after_block) const {
    // Blocks start right after the 12-byte file header.
    std::size_t offset = kFileHeaderSize;
    std::size_t records = 0;
    bool ended = false;
    std::vector<std::uint8_t> raw;
    for (std::size_t block = 1; offset < bytes_.size(); ++block) {
        // Fewer than 8 bytes left cannot hold a block header, so the file was cut off between or
        // inside blocks.
        if (bytes_.size() - offset < kBlockHeaderSize)
            throw TraceError("truncated trace: " + at(block, offset) + " is cut short, after " +
                             std::to_string(records) + " records");
        const std::uint32_t raw_size = load_u32(&bytes_[offset]);
        const std::uint32_t packed_size = load_u32(&bytes_[offset + 4]);
        // Checked before raw is resized, so a damaged header cannot make the reader allocate an
        // arbitrary amount.
        if (raw_size > kLargestBlock || packed_size > kLargestBlock)
            throw TraceError("corrupt trace: " + at(block, offset) + " has an impossible size");
        // The earlier check guarantees at least kBlockHeaderSize bytes remain, so this subtraction
        // cannot wrap.
        if (bytes_.size() - offset - kBlockHeaderSize < packed_size)
            throw TraceError("truncated trace: " + at(block, offset) + " is cut short, after " +
                             std::to_string(records) + " records");
        raw.resize(raw_size);
        const std::size_t unpacked =
            ZSTD_decompress(raw.data(), raw.size(), &bytes_[offset + kBlockHeaderSize], packed_size);
        // The output must fill raw exactly; the frame checksum the writer enables makes damaged
        // data show up here as a zstd error.
        if (ZSTD_isError(unpacked) || unpacked != raw_size)
            throw TraceError("corrupt trace: " + at(block, offset) + " does not decompress" +
                             (ZSTD_isError(unpacked) ? std::string(" (") + ZSTD_getErrorName(unpacked) + ")" : ""));
        for (std::size_t position = 0; position < raw.size();) {
            const std::string where = "record " + std::to_string(records + 1) + " in " + at(block, offset);
            // ended persists across blocks, so any record after the end record is rejected, even
            // one in a later block.
            if (ended) throw TraceError("corrupt trace: " + where + " follows the end record");
            Decoder header(&raw[position], raw.size() - position, where);
            const auto kind = static_cast<RecordKind>(header.u8());
            const std::uint32_t size = header.u32();
            position += kRecordHeaderSize;
            if (raw.size() - position < size) header.fail("it runs past its block");
            // The first record must be a session and no later one may be; kind kDevice as record 1
            // fails, and kSession as record 6 fails.
            if ((records == 0) != (kind == RecordKind::kSession))
                header.fail(records == 0 ? "the trace does not start with a session record"
                                         : "a second session record");
            // The body decoder is bounded to size; trailing bytes that visit leaves unread are
            // skipped by the advance below.
            Decoder body(&raw[position], size, where);
            visit(kind, body);
            ended = kind == RecordKind::kEnd;
            position += size;
            ++records;
        }
        offset += kBlockHeaderSize + packed_size;
        // offset is now the end of a fully checked block; a first block with 100 packed bytes
        // reports 12 + 8 + 100 = 120.
        if (after_block) after_block(offset);
    }
    // Also catches a file that holds only a header, and one that stops cleanly between blocks.
    if (!ended)
        throw TraceError("truncated trace: it has no end record after its " + std::to_string(records) +
                         " records (the recording was cut short)");
}

}  // namespace vd::trace
