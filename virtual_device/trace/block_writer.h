// The recorder's output: records gather in a block in memory, and a thread of
// its own compresses and writes each full block, so the program's threads
// only copy. Blocks wait in a bounded queue; a program that outruns the disk
// waits for room, and that wait is counted. The thread also writes whatever
// has gathered every 100 ms, so a program that dies loses no more than that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace_file.h"
#include "trace_format.h"
#include "wire.h"

namespace vd::trace {

struct WriterFigures {
    std::uint64_t raw_bytes = 0;     // records, uncompressed
    std::uint64_t packed_bytes = 0;  // blocks as written, headers included
    std::uint64_t cpu_ns = 0;        // the writing thread's CPU time
    std::uint64_t wait_ns = 0;       // time the program's threads waited for room in the queue
};

class BlockWriter {
public:
    // Takes `fd`, an empty file open for writing, writes the file header and
    // starts the writing thread. Throws std::system_error if either fails
    // (the file is closed).
    explicit BlockWriter(int fd);
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Appends one record; fill(Encoder&) writes its body. Safe from any
    // thread; does nothing once the file could not be written.
    template <typename Fill>
    void append(RecordKind kind, Fill&& fill) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return;
        const std::size_t start = begin_record(block_);
        Encoder body(block_);
        fill(body);
        end_record(block_, start, kind);
        if (block_.size() >= kBlockTarget) hand_over(lock);
    }

    // Writes every record appended so far, then the end record made by
    // fill(Encoder&, figures) in a block of its own, stops the thread and
    // closes the file. Returns what went wrong writing, or "" if nothing did.
    template <typename Fill>
    std::string finish(Fill&& fill) {
        stop();
        if (!closed_) {
            std::vector<std::uint8_t> last;
            const std::size_t start = begin_record(last);
            Encoder body(last);
            fill(body, figures_);
            end_record(last, start, RecordKind::kEnd);
            write(last);
        }
        close_file();
        return failure_;
    }

private:
    void hand_over(std::unique_lock<std::mutex>& lock);
    void queue_block();  // under the lock
    void run();
    void stop();
    void write(const std::vector<std::uint8_t>& records);
    void close_file();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::vector<std::uint8_t> block_;
    std::deque<std::vector<std::uint8_t>> full_;
    // Written blocks' memory, reused: fresh memory would fault in page by page on the program's thread.
    std::vector<std::vector<std::uint8_t>> spare_;
    BlockEncoder encoder_;
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
    bool closed_ = false;  // nothing more is written: stopped, or writing failed
    std::string failure_;
    WriterFigures figures_;
    int fd_;
    std::thread thread_;
};

}  // namespace vd::trace
