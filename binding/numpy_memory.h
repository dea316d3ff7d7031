#pragma once

#include <Python.h>

// While one of these lives, NumPy arrays created in the current context take
// their data from frame memory, so copies of long frames reuse recycled
// mappings instead of faulting in fresh pages on every read. The arrays stay
// ordinary owning arrays; NumPy frees and resizes them through the same
// handler. Other contexts and everything made after the scope keep the
// handler that was current before. Needs the NumPy API imported.
class NumpyFrameMemory {
public:
    NumpyFrameMemory();
    ~NumpyFrameMemory();
    NumpyFrameMemory(const NumpyFrameMemory&) = delete;
    NumpyFrameMemory& operator=(const NumpyFrameMemory&) = delete;

private:
    PyObject* previous_handler_;
};
