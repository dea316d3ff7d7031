/* A host program's own NumPy memory handler, for the tests: plain malloc
 * under a name of its own, and the means to make any handler current. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
/* Builds against the NumPy 2.0 C API, with the deprecated API hidden. */
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <stdlib.h>

static void* host_malloc(void* ctx, size_t size) {
    (void)ctx;
    /* A zero-byte request asks for one byte, because malloc(0) may return NULL and that would read
       as running out of memory. */
    return malloc(size ? size : 1);
}

static void* host_calloc(void* ctx, size_t count, size_t size) {
    (void)ctx;
    /* Each zero count or size is raised to 1, so calloc never gets a zero and returns a usable
       pointer. */
    return calloc(count ? count : 1, size ? size : 1);
}

static void* host_realloc(void* ctx, void* data, size_t size) {
    (void)ctx;
    return realloc(data, size ? size : 1);
}

static void host_free(void* ctx, void* data, size_t size) {
    (void)ctx;
    (void)size;
    free(data);
}

/* The handler's name is "host_handler" and its version is 1; the context is NULL, and each
   function ignores it. */
static PyDataMem_Handler handler = {"host_handler", 1, {NULL, host_malloc, host_calloc, host_realloc, host_free}};

static PyObject* make_handler(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    /* "mem_handler" is the capsule name NumPy looks for. There is no destructor because the
       handler is static. */
    return PyCapsule_New(&handler, "mem_handler", NULL);
}

static PyObject* set_handler(PyObject* self, PyObject* capsule) {
    (void)self;
    /* NumPy returns the capsule of the handler that was current before, so a caller can put it
       back. */
    return PyDataMem_SetHandler(capsule);
}

static PyMethodDef methods[] = {
    {"handler", make_handler, METH_NOARGS, NULL},
    {"set_handler", set_handler, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "host_handler", NULL, -1, methods};

PyMODINIT_FUNC PyInit_host_handler(void) {
    /* The array API must be imported before any NumPy call. On failure, import_array returns NULL
       from this function. */
    import_array();
    return PyModule_Create(&module);
}
