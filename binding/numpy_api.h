#pragma once

// NumPy's C API through NumPy's own headers. The table is looked up on first
// use, not at import, so the module imports and reads frames without NumPy.
// numpy_api.cpp holds the table; every other file includes this as it is.

#define PY_ARRAY_UNIQUE_SYMBOL usb_device_numpy_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#ifndef USB_DEVICE_NUMPY_API_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

// False, with the Python error set, when NumPy cannot be imported.
bool import_numpy_api();
