/*
 * Builds the module once in the main interpreter and hands out that same object on later imports,
 * refusing subinterpreters.
 */
#include "main_interpreter_module.h"

#include <string>

PyObject* make_main_interpreter_module(PyModuleDef& definition, PyObject*& made, void (*define)(pybind11::module_&)) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        const std::string refusal = std::string(definition.m_name) + " cannot be imported in a subinterpreter";
        PyErr_SetString(PyExc_ImportError, refusal.c_str());
        return nullptr;
    }
    // A repeated import in the main interpreter gets a new reference to the module already built.
    if (made != nullptr) return Py_NewRef(made);
    PYBIND11_ENSURE_INTERNALS_READY
    PyObject* created = PyModule_Create(&definition);
    if (created == nullptr) return nullptr;
    auto m = pybind11::reinterpret_steal<pybind11::module_>(created);
    try {
        define(m);
        // The module reference moves into `made` and is kept for the life of the process.
        made = m.release().ptr();
        return Py_NewRef(made);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
