/*
 * Converts a usbdev::Frame into NumPy arrays for the Python Frame. Each call loads NumPy's C API
 * on demand, creates a 2-D array of rows by pixels and lets a usbdev::Frame member fill it in
 * place. Arrays whose byte size is_recycled_size accepts are allocated inside a NumpyFrameMemory
 * scope.
 */
#include "frame_arrays.h"

#include <optional>

#include "frame_memory.h"
#include "numpy_api.h"
#include "numpy_memory.h"

namespace py = pybind11;

namespace {

// A new C-contiguous array of the frame's shape, filled by `fill` in one
// pass. Large arrays take recycled frame memory.
template <typename T>
py::array_t<T> new_array(const usbdev::Frame& frame, int type, void (usbdev::Frame::*fill)(T*) const) {
    if (!import_numpy_api()) throw py::error_already_set();
    npy_intp shape[2] = {frame.row_count(), frame.pixel_count()};
    PyObject* array;
    {
        std::optional<NumpyFrameMemory> in_frame_memory;
        // The scope closes just after allocation, so only this array takes frame memory. The size
        // is in bytes: an int32 array of 1000 pixels asks about 4000.
        if (usbdev::is_recycled_size(frame.pixels() * sizeof(T))) in_frame_memory.emplace();
        array = PyArray_SimpleNew(2, shape, type);
    }
    if (array == nullptr) throw py::error_already_set();
    // The array is owned from here on, so it is freed if the fill throws.
    auto result = py::reinterpret_steal<py::array_t<T>>(array);
    (frame.*fill)(static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return result;
}

}  // namespace

py::array_t<std::int32_t> Frame::samples() const { return new_array(frame_, NPY_INT32, &usbdev::Frame::samples); }

py::array_t<std::uint8_t> Frame::clipped() const { return new_array(frame_, NPY_UINT8, &usbdev::Frame::clipped); }
