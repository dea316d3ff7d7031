#include "host_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace vd {

namespace {

std::mutex mutex;
std::uint64_t changes = 0;
std::vector<int> waiting;  // the event fds of the threads in wait_for_change

// One event fd per thread, made on its first wait.
class OwnEventFd {
public:
    OwnEventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~OwnEventFd() {
        if (fd_ >= 0) close(fd_);
    }
    OwnEventFd(const OwnEventFd&) = delete;
    OwnEventFd& operator=(const OwnEventFd&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

// The kernel lets a timed wait overrun by the thread's timer slack (50 us by
// default), longer than the chip takes to fill its buffer: wake on time
// while waiting for the chip, and leave the caller's thread as it was.
class TimerSlack {
public:
    TimerSlack() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); }
    ~TimerSlack() {
        if (saved_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
    }
    TimerSlack(const TimerSlack&) = delete;
    TimerSlack& operator=(const TimerSlack&) = delete;

private:
    const int saved_;
};

}  // namespace

std::uint64_t change_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return changes;
}

void notify_change() {
    std::lock_guard<std::mutex> lock(mutex);
    ++changes;
    const std::uint64_t one = 1;
    for (const int fd : waiting) static_cast<void>(write(fd, &one, sizeof one));
}

bool wait_for_change(std::uint64_t seen, Clock::time_point deadline) {
    thread_local OwnEventFd own;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (changes != seen) return true;
        waiting.push_back(own.fd());
    }
    int result = 0;
    {
        const TimerSlack precise;
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        pollfd watched{own.fd(), POLLIN, 0};
        result = ppoll(&watched, 1, &timeout, nullptr);
    }
    const bool interrupted = result < 0 && errno == EINTR;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.erase(std::find(waiting.begin(), waiting.end(), own.fd()));
    }
    std::uint64_t drained = 0;
    static_cast<void>(read(own.fd(), &drained, sizeof drained));
    return !interrupted;
}

}  // namespace vd
