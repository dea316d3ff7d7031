#define USB_DEVICE_NUMPY_API_HERE
#include "numpy_api.h"

bool import_numpy_api() {
    // NumPy's import_array macros replace the import's own error with a
    // generic one; _import_array leaves it as it is (ModuleNotFoundError).
    return PyArray_API != nullptr || _import_array() == 0;
}
