#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>

#include "frame_memory.hpp"

// One acquisition: a sample (0..65535) and a clip flag per pixel, row after row.
class Frame {
public:
    std::uint32_t pixel_count = 0;
    std::uint32_t row_count = 0;
    std::vector<std::int32_t, FrameAllocator<std::int32_t>> samples;
    std::vector<std::uint8_t, FrameAllocator<std::uint8_t>> clipped;

    // Each call returns a new NumPy array holding a copy of the data.
    pybind11::array_t<std::int32_t> samples_array() const;
    pybind11::array_t<std::uint8_t> clipped_array() const;
};
