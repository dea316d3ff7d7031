/*
 * Exposes the streaming engine to Python as usb_device_engine. Engine starts an acquisition when
 * it is constructed and closes it on close(), on __exit__ or when it is destroyed. Reader attaches
 * a consumer and hands out frames and events, and StreamFrame keeps its ring slot until release().
 * All of these share one StreamEngine through shared_ptr, so the engine object stays alive while
 * any of them does. Blocking waits go through wait_interruptibly so that Ctrl-C can end them.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include "main_interpreter_module.h"
#include "stream_engine.h"

namespace py = pybind11;

namespace {

using usbdev::StreamEngine;
using Clock = std::chrono::steady_clock;

// 256 shifted left by 20 is 268435456 bytes (256 MiB), the ring size used when buffer_bytes is not
// given; it is also exported as DEFAULT_BUFFER_BYTES.
constexpr std::size_t kDefaultBufferBytes = std::size_t{256} << 20;
// Waits on the engine with the interpreter lock released come back this
// often to let Python's signal handlers run: Ctrl-C ends them within it.
constexpr auto kSignalSlice = std::chrono::milliseconds(20);

// Calls attempt(slice) with the interpreter lock released until it returns
// true or the timeout (none: no limit) has passed; between the calls, a
// signal handler that raises (Ctrl-C) ends the wait with its exception.
template <typename Attempt>
void wait_interruptibly(std::optional<double> timeout_s, Attempt attempt) {
    std::optional<Clock::time_point> deadline;
    // A negative timeout is clamped to zero. The deadline is then now, so attempt still runs once
    // with a zero slice before the deadline check returns.
    if (timeout_s)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, *timeout_s)));
    for (;;) {
        Clock::duration slice = kSignalSlice;
        // With a deadline the slice shrinks to the time left: with 7 ms left, attempt gets 7 ms
        // rather than 20 ms, and never a negative duration.
        if (deadline) slice = std::max(Clock::duration::zero(), std::min(slice, *deadline - Clock::now()));
        bool done = false;
        {
            // The lock is released only around attempt. PyErr_CheckSignals below needs it held, so
            // that check comes after this scope has closed.
            const py::gil_scoped_release released;
            done = attempt(slice);
        }
        if (done) return;
        // A handler that raised leaves its Python error set, and error_already_set carries it to
        // the caller unchanged.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // Running out of time returns normally. The caller tells from its own result, as
        // Reader::next does with an empty item, which becomes None.
        if (deadline && Clock::now() >= *deadline) return;
    }
}

// A frame handed to Python: it holds its slot until release().
class StreamFrame {
public:
    StreamFrame(std::shared_ptr<StreamEngine> engine, const usbdev::StreamFrameInfo& info)
        : engine_(std::move(engine)), info_(info) {}
    // Dropping a frame that was never released still gives its slot back. The released_ flag makes
    // a later or second release() a no-op.
    ~StreamFrame() { release(); }
    StreamFrame(const StreamFrame&) = delete;
    StreamFrame& operator=(const StreamFrame&) = delete;

    const usbdev::StreamFrameInfo& info() const { return info_; }
    bool released() const { return released_; }
    std::size_t offset() const { return engine_->ring().offset(info_.slot); }

    void release() {
        if (released_) return;
        released_ = true;
        engine_->release(info_.slot);
    }

    // A read-only view of the slot; the mapping lives as long as the view.
    py::array samples() const {
        // The capsule owns a heap copy of the shared_ptr and deletes it when the array goes. The
        // ring memory the view points into therefore stays mapped for the array's whole life.
        auto* keeper = new std::shared_ptr<StreamEngine>(engine_);
        const py::capsule base(keeper, [](void* kept) { delete static_cast<std::shared_ptr<StreamEngine>*>(kept); });
        const auto pixels = static_cast<py::ssize_t>(engine_->pixels());
        // Strides are in bytes: with 4102 pixels the row stride is 8204 and the element stride is
        // 2, giving a rows by pixels uint16 view straight onto the slot.
        py::array_t<std::uint16_t> view(
            {static_cast<py::ssize_t>(info_.rows), pixels},
            {pixels * static_cast<py::ssize_t>(sizeof(std::uint16_t)), static_cast<py::ssize_t>(sizeof(std::uint16_t))},
            reinterpret_cast<const std::uint16_t*>(engine_->ring().slot(info_.slot)), base);
        // Read-only, so Python code cannot write into the slot memory the engine shares.
        view.attr("setflags")(py::arg("write") = false);
        return std::move(view);
    }

private:
    std::shared_ptr<StreamEngine> engine_;
    usbdev::StreamFrameInfo info_;
    bool released_ = false;
};

const char* kind_name(usbdev::EventKind kind) {
    switch (kind) {
        case usbdev::EventKind::kOpened: return "opened";
        case usbdev::EventKind::kFailure: return "failure";
        case usbdev::EventKind::kGap: return "gap";
        case usbdev::EventKind::kStopped: return "stopped";
    }
    // Reached only for a value outside the listed enumerators.
    return "failure";
}

class Reader {
public:
    Reader(std::shared_ptr<StreamEngine> engine, bool lossless)
        : engine_(std::move(engine)), id_(engine_->attach(lossless)) {}
    // Ends this consumer's registration with the engine when Python drops the reader.
    ~Reader() { engine_->detach(id_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    py::object next(std::optional<double> timeout_s) {
        std::optional<usbdev::StreamItem> item;
        wait_interruptibly(timeout_s, [&](Clock::duration slice) {
            item = engine_->next(id_, slice);
            // The wait stops as soon as an item arrives or the reader is finished; if the timeout
            // passes first, item stays empty.
            return item.has_value() || engine_->finished(id_);
        });
        // None means a timeout or a finished reader with nothing left; __next__ turns it into
        // StopIteration.
        if (!item) return py::none();
        if (const auto* frame = std::get_if<usbdev::StreamFrameInfo>(&*item))
            return py::cast(std::make_unique<StreamFrame>(engine_, *frame));
        return py::cast(std::get<usbdev::StreamEventInfo>(*item));
    }
    bool finished() const { return engine_->finished(id_); }
    std::uint64_t skipped() const { return engine_->skipped(id_); }

private:
    std::shared_ptr<StreamEngine> engine_;
    std::uint64_t id_;
};

// The engine as Python holds it: the acquisition lasts as long as this
// object (closed when it goes); readers, frames and sample arrays keep only
// the ring and their own state alive. Closing holds the interpreter lock:
// the reading thread never takes it.
class Engine {
public:
    explicit Engine(std::shared_ptr<StreamEngine> core) : core_(std::move(core)) {}
    // Dropping the Engine ends the acquisition even if close() was never called.
    ~Engine() { core_->close(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    StreamEngine& core() const { return *core_; }
    const std::shared_ptr<StreamEngine>& shared() const { return core_; }

private:
    std::shared_ptr<StreamEngine> core_;
};

// Factory behind Engine(...). It builds the StreamEngine without the lock, then waits with no time
// limit until wait_opened reports true. If that wait throws, for example on Ctrl-C, it closes the
// engine and rethrows, so a failed construction leaves no acquisition behind.
std::unique_ptr<Engine> make_engine(int vendor, int product, std::int64_t timeout_ms, std::uint32_t rows,
                                    std::uint64_t exposure, std::size_t buffer_bytes, bool reopen,
                                    std::optional<std::uint32_t> most_rows) {
    usbdev::EngineSettings settings;
    settings.vendor_id = vendor;
    settings.product_id = product;
    settings.timeout_ms = timeout_ms;
    settings.rows = rows;
    settings.exposure = exposure;
    // most_rows given as None reaches the settings as 0.
    settings.most_rows = most_rows.value_or(0);
    settings.buffer_bytes = buffer_bytes;
    settings.reopen = reopen;
    std::shared_ptr<StreamEngine> engine;
    {
        const py::gil_scoped_release released;
        engine = std::make_shared<StreamEngine>(settings);
    }
    try {
        wait_interruptibly(std::nullopt, [&](Clock::duration slice) {
            return engine->wait_opened(std::chrono::duration_cast<std::chrono::nanoseconds>(slice));
        });
    } catch (...) {
        // close() runs without the lock, as the close method does, and the pending exception is
        // rethrown afterwards.
        const py::gil_scoped_release released;
        engine->close();
        throw;
    }
    return std::make_unique<Engine>(std::move(engine));
}

py::dict statistics(const Engine& engine) {
    // Copies one snapshot of the counters into a dict whose keys match the field names.
    const usbdev::EngineStatistics s = engine.core().statistics();
    py::dict result;
    result["frames"] = s.frames;
    result["rows"] = s.rows;
    result["overruns"] = s.overruns;
    result["failures"] = s.failures;
    result["reopens"] = s.reopens;
    result["reading_ns"] = s.reading_ns;
    result["between_frames_ns"] = s.between_frames_ns;
    result["longest_between_frames_ns"] = s.longest_between_frames_ns;
    result["overrun_ns"] = s.overrun_ns;
    result["cpu_ns"] = s.cpu_ns;
    return result;
}

void define_classes(py::module_& m) {
    // Turns std::system_error into OSError with its message. Other exceptions rethrown here escape
    // this translator and reach pybind11's own translators.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const std::system_error& error) {
            PyErr_SetString(PyExc_OSError, error.what());
        }
    });
    m.attr("DEFAULT_BUFFER_BYTES") = kDefaultBufferBytes;

    py::class_<usbdev::StreamEventInfo>(m, "StreamEvent")
        .def_property_readonly("kind", [](const usbdev::StreamEventInfo& e) { return kind_name(e.kind); })
        .def_readonly("message", &usbdev::StreamEventInfo::message)
        .def_readonly("frame", &usbdev::StreamEventInfo::frame)
        .def_readonly("utc_ns", &usbdev::StreamEventInfo::utc_ns)
        .def_readonly("monotonic_ns", &usbdev::StreamEventInfo::monotonic_ns)
        .def_readonly("duration_ns", &usbdev::StreamEventInfo::duration_ns)
        .def("__repr__", [](const usbdev::StreamEventInfo& e) {
            return py::str("StreamEvent({!r}, {!r}, frame={})").format(kind_name(e.kind), e.message, e.frame);
        });

    // __exit__ releases the slot, so `with reader.next() as frame:` returns the slot when the
    // block ends.
    py::class_<StreamFrame>(m, "StreamFrame")
        .def_property_readonly("number", [](const StreamFrame& f) { return f.info().number; })
        .def_property_readonly("slot", [](const StreamFrame& f) { return f.info().slot; })
        .def_property_readonly("offset", &StreamFrame::offset)
        .def_property_readonly("rows", [](const StreamFrame& f) { return f.info().rows; })
        .def_property_readonly("exposure", [](const StreamFrame& f) { return f.info().exposure; })
        .def_property_readonly("start_utc_ns", [](const StreamFrame& f) { return f.info().start_utc_ns; })
        .def_property_readonly("start_monotonic_ns", [](const StreamFrame& f) { return f.info().start_monotonic_ns; })
        .def_property_readonly("command_monotonic_ns",
                               [](const StreamFrame& f) { return f.info().command_monotonic_ns; })
        .def_property_readonly("first_byte_monotonic_ns",
                               [](const StreamFrame& f) { return f.info().first_byte_monotonic_ns; })
        .def_property_readonly("end_monotonic_ns", [](const StreamFrame& f) { return f.info().end_monotonic_ns; })
        .def_property_readonly("end_utc_ns", [](const StreamFrame& f) { return f.info().end_utc_ns; })
        .def_property_readonly("samples", &StreamFrame::samples)
        .def_property_readonly("released", &StreamFrame::released)
        .def("release", &StreamFrame::release)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](StreamFrame& f, const py::args&) { f.release(); })
        .def("__repr__", [](const StreamFrame& f) {
            return py::str("StreamFrame(number={}, rows={}, slot={})")
                .format(f.info().number, f.info().rows, f.info().slot);
        });

    py::class_<Reader>(m, "Reader")
        .def("next", &Reader::next, py::arg("timeout_s") = py::none())
        .def_property_readonly("finished", &Reader::finished)
        .def_property_readonly("skipped", &Reader::skipped)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Reader& r) {
            py::object item = r.next(std::nullopt);
            if (item.is_none()) throw py::stop_iteration();
            return item;
        });

    // most_rows is keyword-only. stop, close and __exit__ release the interpreter lock while they
    // run; start, pause, set_exposure and set_rows keep it held.
    py::class_<Engine>(m, "Engine")
        .def(py::init(&make_engine), py::arg("vendor"), py::arg("product"), py::arg("timeout_ms"),
             py::arg("rows") = 100, py::arg("exposure") = 300, py::arg("buffer_bytes") = kDefaultBufferBytes,
             py::arg("reopen") = false, py::kw_only(), py::arg("most_rows") = py::none())
        .def_property_readonly("pixels", [](const Engine& e) { return e.core().pixels(); })
        .def_property_readonly("slots", [](const Engine& e) { return e.core().ring().slots(); })
        .def_property_readonly("slot_bytes", [](const Engine& e) { return e.core().ring().slot_bytes(); })
        .def_property_readonly("most_rows", [](const Engine& e) { return e.core().most_rows(); })
        .def("memory_fd", [](const Engine& e) { return e.core().ring().fd(); })
        .def("start", [](const Engine& e) { e.core().start(); })
        .def("pause", [](const Engine& e) { e.core().pause(); })
        .def(
            "stop", [](const Engine& e) { e.core().stop(); }, py::call_guard<py::gil_scoped_release>())
        .def(
            "close", [](const Engine& e) { e.core().close(); }, py::call_guard<py::gil_scoped_release>())
        .def("set_exposure", [](const Engine& e, std::uint64_t exposure) { e.core().set_exposure(exposure); })
        .def("set_rows", [](const Engine& e, std::uint32_t rows) { e.core().set_rows(rows); })
        .def("statistics", &statistics)
        .def(
            "reader", [](const Engine& e, bool lossless) { return std::make_unique<Reader>(e.shared(), lossless); },
            py::arg("lossless") = true)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](const Engine& e, const py::args&) {
            const py::gil_scoped_release released;
            // The Python object survives, and its destructor calls close() once more when it goes.
            e.core().close();
        });
}

// Single-phase definition with a state size of 0; `made` keeps the module created by the first
// import in the main interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "usb_device_engine", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyObject* made = nullptr;

}  // namespace

PYBIND11_PLUGIN_IMPL(usb_device_engine) { return make_main_interpreter_module(module_def, made, define_classes); }
