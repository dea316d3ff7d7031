#include "numpy_memory.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "frame_memory.h"
#include "numpy_api.h"

namespace py = pybind11;

namespace {

// Each block starts with its size and a marker, in 16 bytes so the data
// keeps the alignment NumPy expects. A block without the marker was not made
// here or has been overwritten: freeing or resizing it would spread the damage.
struct BlockHeader {
    std::size_t size;
    std::uint64_t marker;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr std::uint64_t kBlockMarker = 0x6b636f6c42656d46;  // "FmeBlock"

std::uint8_t* start_of(void* data) { return static_cast<std::uint8_t*>(data) - sizeof(BlockHeader); }

BlockHeader checked_header(void* data, const char* operation) {
    BlockHeader header;
    std::memcpy(&header, start_of(data), sizeof header);
    if (header.marker != kBlockMarker) {
        // No way back from here: the heap is not what NumPy and this module agreed on.
        const std::string message =
            std::string("usb_device: NumPy asked to ") + operation + " a block without the frame memory marker";
        Py_FatalError(message.c_str());
    }
    return header;
}

void* allocate_block(void*, std::size_t size) {
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    try {
        auto* block = static_cast<std::uint8_t*>(usbdev::allocate_frame_memory(size + sizeof(BlockHeader)));
        const BlockHeader header{size, kBlockMarker};
        std::memcpy(block, &header, sizeof header);
        return block + sizeof(BlockHeader);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* data, std::size_t size) {
    // A second free of the same block then finds no marker.
    const BlockHeader cleared{0, 0};
    std::memcpy(start_of(data), &cleared, sizeof cleared);
    usbdev::release_frame_memory(start_of(data), size + sizeof(BlockHeader));
}

void free_block(void*, void* data, std::size_t) {
    if (data == nullptr) return;
    release(data, checked_header(data, "free").size);
}

void* allocate_zeroed_block(void* ctx, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* data = allocate_block(ctx, count * size);
    if (data != nullptr) std::memset(data, 0, count * size);
    return data;
}

void* reallocate_block(void* ctx, void* data, std::size_t size) {
    if (data == nullptr) return allocate_block(ctx, size);
    const std::size_t old_size = checked_header(data, "resize").size;
    void* moved = allocate_block(ctx, size);
    if (moved != nullptr) {
        std::memcpy(moved, data, std::min(size, old_size));
        release(data, old_size);
    }
    return moved;
}

PyDataMem_Handler frame_memory_handler = {
    "usb_device_frame_memory",
    1,
    {nullptr, allocate_block, allocate_zeroed_block, reallocate_block, free_block},
};

// One capsule for the process, like the handler it names: arrays refer to it
// for as long as they live.
PyObject* handler_capsule() {
    static PyObject* capsule = nullptr;
    if (capsule == nullptr) capsule = PyCapsule_New(&frame_memory_handler, "mem_handler", nullptr);
    if (capsule == nullptr) throw py::error_already_set();
    return capsule;
}

}  // namespace

NumpyFrameMemory::NumpyFrameMemory() : previous_handler_(PyDataMem_SetHandler(handler_capsule())) {
    if (previous_handler_ == nullptr) throw py::error_already_set();
}

NumpyFrameMemory::~NumpyFrameMemory() {
    // Runs also while an error is on its way out; setting the handler back
    // must neither lose nor meet it.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* ours = PyDataMem_SetHandler(previous_handler_);
    // Restoring can only fail for want of memory; the arrays are made by then,
    // and this context merely keeps using frame memory.
    if (ours == nullptr) PyErr_Clear();
    Py_XDECREF(ours);
    Py_DECREF(previous_handler_);
    PyErr_SetRaisedException(pending);
}
