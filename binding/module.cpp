#include <pybind11/pybind11.h>

#include "interruption.hpp"
#include "usb_device.hpp"

namespace py = pybind11;

// UsbDevice is registered before Frame, so read_frame's signature names its
// result by the plain C++ type name.
PYBIND11_MODULE(usb_device, m)
{
    // A signal such as Ctrl-C ends a read that is waiting for the device; the
    // interpreter lock stays held, so Python's own handler could not run.
    set_interruption_check([] {
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    });

    py::class_<UsbDevice>(m, "UsbDevice")
        .def(py::init<int, int, int>())
        .def("read_frame", &UsbDevice::read_frame)
        .def("get_pixel_count", &UsbDevice::get_pixel_count)
        .def("set_timer", &UsbDevice::set_timer)
        .def("close", &UsbDevice::close)
        .def_property_readonly("is_opened", &UsbDevice::is_opened);

    py::class_<Frame>(m, "Frame")
        .def_property_readonly("samples", &Frame::samples_array)
        .def_property_readonly("clipped", &Frame::clipped_array);
}
