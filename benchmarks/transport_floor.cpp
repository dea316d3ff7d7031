// The transport floor of the benchmarks: the sensor's protocol through
// libftdipp1 and nothing more. Each frame's pixel bytes land in one buffer
// that every frame reuses, unconverted, so what remains is the cost of the
// link itself. A C interface lets the benchmark load it with ctypes.

#include <ftdi.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#define FLOOR_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::int32_t kPixelCount = 4102;
constexpr unsigned char kSyncFifo = 0x40;
constexpr int kUsbTimeoutMs = 300;
constexpr std::int32_t kStartupTimerWord = 1000;
constexpr std::uint8_t kCommandStart = 1;
constexpr std::uint8_t kCommandSetTimer = 2;
constexpr std::uint8_t kCommandReadRows = 5;
constexpr std::uint8_t kCommandSetPixelCount = 12;
constexpr std::size_t kAnswerSize = 10;
constexpr std::size_t kChunkHeaderSize = 6;
// The module reads in transfers of 32 packets, 16 KiB at high speed (also
// the most libftdi allows on Linux); the floor uses the same.
constexpr unsigned kReadChunkBytes = 16 * 1024;

int checked(int result, const char* failure) {
    if (result < 0) throw std::runtime_error(failure);
    return result;
}

class FloorReader {
public:
    FloorReader(int vendor, int product, std::int64_t timeout_ms) : timeout_(timeout_ms) {
        context_.set_read_chunk_size(kReadChunkBytes);
        checked(context_.open(vendor, product), "open failed");
        checked(context_.set_bitmode(kSyncFifo, kSyncFifo), "set_bitmode failed");
        context_.set_usb_read_timeout(kUsbTimeoutMs);
        context_.set_usb_write_timeout(kUsbTimeoutMs);
        command(kCommandStart, 0);
        command(kCommandSetTimer, kStartupTimerWord);
        command(kCommandSetPixelCount, kPixelCount);
    }

    FloorReader(const FloorReader&) = delete;
    FloorReader& operator=(const FloorReader&) = delete;

    const std::uint8_t* read_frame(std::int32_t rows) {
        if (rows < 0) throw std::invalid_argument("negative row count");
        const std::size_t total = static_cast<std::size_t>(rows) * kPixelCount * 2;
        if (buffer_.size() < total) buffer_.resize(total);
        command(kCommandReadRows, rows);
        std::size_t received = 0;
        while (received < total) {
            std::uint8_t header[kChunkHeaderSize];
            read_exact(header, sizeof header);
            if (std::memcmp(header, "#DAT", 4) != 0) throw std::runtime_error("bad #DAT tag");
            const std::size_t length = header[4] | (header[5] << 8);
            if (length > total - received) throw std::runtime_error("a chunk runs past the frame");
            read_exact(buffer_.data() + received, length);
            received += length;
        }
        return buffer_.data();
    }

private:
    void command(std::uint8_t code, std::int32_t value) {
        std::uint8_t packet[12] = {'#', 'C', 'M', 'D', code, 4};
        packet[6] = static_cast<std::uint8_t>(sequence_);
        packet[7] = static_cast<std::uint8_t>(sequence_ >> 8);
        const auto word = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(word >> (8 * i));
        ++sequence_;
        if (checked(context_.write(packet, sizeof packet), "write failed") != static_cast<int>(sizeof packet))
            throw std::runtime_error("short write of a command");
        std::uint8_t answer[kAnswerSize];
        read_exact(answer, sizeof answer);
        if (std::memcmp(answer, "#ANS", 4) != 0) throw std::runtime_error("bad #ANS tag");
    }

    // ftdi_read_data returns 0 while nothing is pending, so wait up to a deadline.
    void read_exact(std::uint8_t* destination, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
        std::size_t received = 0;
        while (received < count) {
            received += static_cast<std::size_t>(
                checked(context_.read(destination + received, static_cast<int>(count - received)), "read failed"));
            if (received < count && std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("read deadline passed");
        }
    }

    std::int64_t timeout_;
    std::uint16_t sequence_ = 1;
    Ftdi::Context context_;
    // Never empty, so data() is never null, which the C interface uses for failure.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(std::size_t{kPixelCount} * 2);
};

void report(const std::exception& error, char* text, int capacity) {
    if (text != nullptr && capacity > 0) std::snprintf(text, static_cast<std::size_t>(capacity), "%s", error.what());
}

}  // namespace

// Each function returns null on failure, with the reason in text.
FLOOR_API FloorReader* floor_open(int vendor, int product, int timeout_ms, char* text, int capacity) {
    try {
        return new FloorReader(vendor, product, timeout_ms);
    } catch (const std::exception& error) {
        report(error, text, capacity);
        return nullptr;
    }
}

// The frame's rows x 4102 x 2 pixel bytes, valid until the next call.
FLOOR_API const std::uint8_t* floor_read_frame(FloorReader* reader, int rows, char* text, int capacity) {
    try {
        return reader->read_frame(rows);
    } catch (const std::exception& error) {
        report(error, text, capacity);
        return nullptr;
    }
}

FLOOR_API void floor_close(FloorReader* reader) { delete reader; }
