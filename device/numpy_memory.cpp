#include "numpy_memory.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>

#include "frame_memory.hpp"

namespace py = pybind11;

namespace {

// NumPy's memory-handler ABI (version 1), as its headers define it.
struct DataMemAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t count, std::size_t size);
    void* (*realloc)(void* ctx, void* memory, std::size_t size);
    void (*free)(void* ctx, void* memory, std::size_t size);
};

struct DataMemHandler {
    char name[127];
    std::uint8_t version;
    DataMemAllocator allocator;
};

constexpr unsigned numpy_1_22_feature_version = 0x0000000f;
constexpr int api_set_handler = 304;  // PyDataMem_SetHandler in NumPy's C API table

// Each block starts with its size, so free and realloc never depend on the
// size NumPy reports. The header keeps the data 64-byte aligned.
constexpr std::size_t header_bytes = 64;

void* allocate_block(void*, std::size_t size)
{
    if (size > SIZE_MAX - header_bytes)
        return nullptr;
    try {
        auto* block = static_cast<std::uint8_t*>(allocate_frame_memory(size + header_bytes));
        std::memcpy(block, &size, sizeof size);
        return block + header_bytes;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t size_of(void* memory)
{
    std::size_t size;
    std::memcpy(&size, static_cast<std::uint8_t*>(memory) - header_bytes, sizeof size);
    return size;
}

void free_block(void*, void* memory, std::size_t)
{
    if (memory != nullptr)
        release_frame_memory(static_cast<std::uint8_t*>(memory) - header_bytes, size_of(memory) + header_bytes);
}

void* allocate_zeroed_block(void* ctx, std::size_t count, std::size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* memory = allocate_block(ctx, count * size);
    if (memory != nullptr)
        std::memset(memory, 0, count * size);
    return memory;
}

void* reallocate_block(void* ctx, void* memory, std::size_t size)
{
    void* moved = allocate_block(ctx, size);
    if (moved != nullptr && memory != nullptr) {
        std::memcpy(moved, memory, std::min(size, size_of(memory)));
        free_block(ctx, memory, 0);
    }
    return moved;
}

DataMemHandler frame_memory_handler = {
    "usb_device_frame_memory", 1, {nullptr, allocate_block, allocate_zeroed_block, reallocate_block, free_block}};

struct HandlerApi {
    PyObject* (*set_handler)(PyObject*) = nullptr;
    PyObject* handler = nullptr;  // lives as long as the process, like the arrays that refer to it
};

HandlerApi look_up_handler_api()
{
    HandlerApi api;
    if (py::detail::npy_api::get().PyArray_RUNTIME_VERSION_ < numpy_1_22_feature_version)
        return api;
    const py::object table = py::detail::import_numpy_core_submodule("multiarray").attr("_ARRAY_API");
    auto** functions = static_cast<void**>(PyCapsule_GetPointer(table.ptr(), nullptr));
    if (functions == nullptr)
        throw py::error_already_set();
    api.handler = PyCapsule_New(&frame_memory_handler, "mem_handler", nullptr);
    if (api.handler == nullptr)
        throw py::error_already_set();
    api.set_handler = reinterpret_cast<PyObject* (*)(PyObject*)>(functions[api_set_handler]);
    return api;
}

const HandlerApi& handler_api()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<HandlerApi> storage;
    return storage.call_once_and_store_result(look_up_handler_api).get_stored();
}

}  // namespace

NumpyFrameMemory::NumpyFrameMemory()
{
    const HandlerApi& api = handler_api();
    if (api.set_handler == nullptr)
        return;
    previous_handler_ = api.set_handler(api.handler);
    if (previous_handler_ == nullptr)
        throw py::error_already_set();
}

NumpyFrameMemory::~NumpyFrameMemory()
{
    if (previous_handler_ == nullptr)
        return;
    // Restoring can only fail for want of memory; the arrays are made by then,
    // and this context merely keeps using frame memory.
    PyObject* ours = handler_api().set_handler(previous_handler_);
    if (ours == nullptr)
        PyErr_Clear();
    Py_XDECREF(ours);
    Py_DECREF(previous_handler_);
}
