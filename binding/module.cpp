#include <pybind11/pybind11.h>

#include <string>

#include "constructed.h"
#include "frame_arrays.h"
#include "interruption.h"
#include "main_interpreter_module.h"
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

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "usb_device", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* made = nullptr;

}  // namespace

PYBIND11_PLUGIN_IMPL(usb_device) { return make_main_interpreter_module(module_def, made, define_classes); }
