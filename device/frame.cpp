#include "frame.hpp"

#include <cstring>
#include <optional>

#include "frame_memory.hpp"
#include "numpy_memory.hpp"

namespace py = pybind11;

namespace {

// A new C-contiguous NumPy array that owns a copy of the data: Python never
// sees the frame's own storage. Large copies take recycled frame memory.
template <typename T, typename Allocator>
py::array_t<T> copy_to_array(const std::vector<T, Allocator>& data, std::uint32_t rows, std::uint32_t columns)
{
    const std::size_t bytes = data.size() * sizeof(T);
    std::optional<NumpyFrameMemory> in_frame_memory;
    if (is_recycled_size(bytes))
        in_frame_memory.emplace();
    py::array_t<T> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    in_frame_memory.reset();
    if (bytes != 0)
        std::memcpy(array.mutable_data(), data.data(), bytes);
    return array;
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
