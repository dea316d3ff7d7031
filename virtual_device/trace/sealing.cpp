// Closing a trace its program left open (it crashed, was killed, or exec'd):
// `virtual-device record` keeps every whole block and adds the end record
// the recorder could not write, marked as written afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "below.h"
#include "trace_file.h"

namespace {

void put_message(const std::string& message, char* text, int capacity) {
    if (capacity <= 0) return;
    const std::size_t size = std::min(message.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(text, message.data(), size);
    text[size] = '\0';
}

}  // namespace

extern "C" {

// Returns 0 if the trace was complete, 1 if it has been sealed (what
// happened goes to `text`), -1 if it cannot be (the reason goes to `text`).
VD_RECORD_EXPORT int vd_record_seal(const char* path, char* text, int capacity) {
    std::size_t whole = 0;
    std::string problem;
    try {
        vd::trace::TraceFile(path).read([](vd::trace::RecordKind, vd::trace::Decoder&) {},
                                        [&](std::size_t end) { whole = end; });
        return 0;
    } catch (const vd::trace::TraceError& error) {
        problem = error.what();
    }
    if (whole == 0) {
        put_message(problem, text, capacity);
        return -1;
    }
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(whole)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
        if (fd >= 0) ::close(fd);
        put_message(std::string("cannot seal ") + path + ": " + std::strerror(errno), text, capacity);
        return -1;
    }
    std::vector<std::uint8_t> block;
    const std::size_t start = vd::trace::begin_record(block);
    vd::trace::Encoder e(block);
    e.u64(0);  // the duration is not known
    e.u8(0);   // sealed afterwards
    e.u32(0);  // no figures
    vd::trace::end_record(block, start, vd::trace::RecordKind::kEnd);
    try {
        vd::trace::BlockEncoder().write(fd, block);
    } catch (const std::exception& error) {
        ::close(fd);
        put_message(std::string("cannot seal ") + path + ": " + error.what(), text, capacity);
        return -1;
    }
    ::close(fd);
    put_message(problem, text, capacity);
    return 1;
}

}  // extern "C"
