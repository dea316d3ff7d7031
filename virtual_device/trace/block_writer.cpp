#include "block_writer.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "trace_file.h"

namespace vd::trace {
namespace {

// Blocks waiting to be written; beyond this the program waits.
constexpr std::size_t kQueueLimit = 64 * kBlockTarget;
// A block's memory: a block closes once it reaches kBlockTarget, so
// growing it on the program's thread, which would copy it, is rare.
constexpr std::size_t kBlockRoom = kBlockTarget + kBlockTarget / 4;
// Blocks' memory made ready at the start: one filling, one being written, one to come.
constexpr int kReadyBlocks = 3;
// How long records may gather before they are written all the same.
constexpr std::chrono::milliseconds kFlushPeriod{100};

std::uint64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

BlockWriter::BlockWriter(int fd) : fd_(fd) {
    try {
        write_file_header(fd_);
        figures_.packed_bytes = kFileHeaderSize;
        // Touched now, at the start, so that filling them later faults in no pages.
        for (int i = 0; i < kReadyBlocks; ++i) {
            std::vector<std::uint8_t> ready(kBlockRoom);
            ready.clear();
            spare_.push_back(std::move(ready));
        }
        block_ = std::move(spare_.back());
        spare_.pop_back();
        thread_ = std::thread(&BlockWriter::run, this);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

BlockWriter::~BlockWriter() {
    stop();
    close_file();
}

void BlockWriter::hand_over(std::unique_lock<std::mutex>& lock) {
    if (queued_bytes_ >= kQueueLimit) {
        const auto waited = std::chrono::steady_clock::now();
        room_.wait(lock, [this] { return queued_bytes_ < kQueueLimit || closed_; });
        figures_.wait_ns +=
            static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - waited).count());
    }
    queue_block();
    work_.notify_one();
}

void BlockWriter::queue_block() {
    queued_bytes_ += block_.size();
    full_.push_back(std::move(block_));
    if (spare_.empty()) {
        block_ = std::vector<std::uint8_t>();
        block_.reserve(kBlockRoom);
    } else {
        block_ = std::move(spare_.back());
        spare_.pop_back();
    }
}

void BlockWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!work_.wait_for(lock, kFlushPeriod, [this] { return !full_.empty() || stopping_; }) && !block_.empty())
            queue_block();
        if (full_.empty()) {
            if (stopping_) break;
            continue;
        }
        std::vector<std::uint8_t> records = std::move(full_.front());
        full_.pop_front();
        lock.unlock();
        write(records);
        lock.lock();
        queued_bytes_ -= records.size();
        records.clear();
        spare_.push_back(std::move(records));
        room_.notify_all();
    }
    figures_.cpu_ns = thread_cpu_ns();
}

void BlockWriter::stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!block_.empty()) queue_block();
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// Runs on the writing thread, or in finish() once that thread has ended:
// never on two threads at once.
void BlockWriter::write(const std::vector<std::uint8_t>& records) {
    if (!failure_.empty()) return;
    try {
        const std::size_t written = encoder_.write(fd_, records);
        std::lock_guard<std::mutex> lock(mutex_);
        figures_.raw_bytes += records.size();
        figures_.packed_bytes += written;
    } catch (const std::system_error& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        failure_ = error.what();
        room_.notify_all();
    }
}

void BlockWriter::close_file() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
}

}  // namespace vd::trace
