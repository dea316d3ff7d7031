#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <utility>

#include "constructed.h"
#include "frame.h"

// A frame as Python sees it: every property read converts the frame's words
// into a new NumPy array that owns its data. In the global namespace, so
// read_frame's signature names it plainly.
class Frame : public Constructed {
public:
    explicit Frame(usbdev::Frame frame) : frame_(std::move(frame)) {}

    pybind11::array_t<std::int32_t> samples() const;
    pybind11::array_t<std::uint8_t> clipped() const;

private:
    usbdev::Frame frame_;
};
