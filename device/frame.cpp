#include "frame.hpp"

namespace py = pybind11;

namespace {

// Without a base object pybind11 copies the data into memory NumPy owns, so
// Python never sees the frame's own storage.
template <typename T, typename Allocator>
py::array_t<T> copy_to_array(const std::vector<T, Allocator>& data, std::uint32_t rows, std::uint32_t columns)
{
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)};
    const std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(std::uint64_t{columns} * sizeof(T)),
                                           static_cast<py::ssize_t>(sizeof(T))};
    return py::array_t<T>(shape, strides, data.data());
}

}  // namespace

py::array_t<std::int32_t> Frame::samples_array() const
{
    return copy_to_array(samples, row_count, pixel_count);
}

py::array_t<std::uint8_t> Frame::clipped_array() const
{
    return copy_to_array(clipped, row_count, pixel_count);
}
