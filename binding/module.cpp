#include <pybind11/pybind11.h>

#include <string>

#include "constructed.h"
#include "frame_arrays.h"
#include "interruption.h"
#include "usb_device.h"

namespace py = pybind11;

// The device as Python sees it.
class UsbDevice : public Constructed, public usbdev::UsbDevice {
public:
    using usbdev::UsbDevice::UsbDevice;
};

namespace {

template <typename T>
T& constructed(T* self, const char* name) {
    Constructed::check(self, name);
    return *self;
}

void define_classes(py::module_& m) {
    // A signal such as Ctrl-C ends a read that is waiting for the device; the
    // interpreter lock stays held, so Python's own handler could not run.
    usbdev::set_interruption_check([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });

    // UsbDevice is registered before Frame, so read_frame's signature names
    // its result by the plain C++ type name.
    py::class_<UsbDevice>(m, "UsbDevice")
        .def(py::init<int, int, int>())
        .def("read_frame",
             [](UsbDevice* self, std::int32_t row_count) {
                 return Frame(constructed(self, "UsbDevice").read_frame(row_count));
             })
        .def("get_pixel_count", [](UsbDevice* self) { return constructed(self, "UsbDevice").get_pixel_count(); })
        .def("set_timer", [](UsbDevice* self, std::uint64_t value) { constructed(self, "UsbDevice").set_timer(value); })
        .def("close", [](UsbDevice* self) { constructed(self, "UsbDevice").close(); })
        .def_property_readonly("is_opened",
                               [](const UsbDevice* self) { return constructed(self, "UsbDevice").is_opened(); });

    py::class_<Frame>(m, "Frame")
        .def_property_readonly("samples", [](const Frame* self) { return constructed(self, "Frame").samples(); })
        .def_property_readonly("clipped", [](const Frame* self) { return constructed(self, "Frame").clipped(); });
}

// Single-phase initialisation with a state size of 0, so every interpreter
// that imports the module runs this entry point rather than sharing copies
// of the main interpreter's objects.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "usb_device", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module made in the main interpreter, handed out again should it be
// imported anew there: pybind11 registers its types once per process.
PyObject* made = nullptr;

}  // namespace

PYBIND11_PLUGIN_IMPL(usb_device) {
    PYBIND11_CHECK_PYTHON_VERSION
    // pybind11 keeps its type registry in process-wide state that belongs to
    // the first interpreter to import; made in a subinterpreter it would die
    // with it and leave the main interpreter to crash later.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "usb_device cannot be imported in a subinterpreter");
        return nullptr;
    }
    if (made != nullptr) return Py_NewRef(made);
    PYBIND11_ENSURE_INTERNALS_READY
    PyObject* created = PyModule_Create(&module_def);
    if (created == nullptr) return nullptr;
    auto m = py::reinterpret_steal<py::module_>(created);
    try {
        define_classes(m);
        made = m.release().ptr();
        return Py_NewRef(made);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
