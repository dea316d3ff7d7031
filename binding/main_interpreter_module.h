#pragma once

#include <pybind11/pybind11.h>

// The entry point of a module whose pybind11 types live once per process.
// Single-phase initialisation with a state size of 0, so every interpreter
// that imports the module runs the entry point rather than sharing copies of
// the main interpreter's objects; pybind11 keeps its type registry in
// process-wide state that belongs to the first interpreter to import, so a
// subinterpreter is refused (ImportError) instead of making it there, where
// it would die with the subinterpreter and leave the main one to crash
// later. The module made in the main interpreter is kept in `made` and
// handed out again should it be imported anew there.
//
// Returns a new reference, or nullptr with a Python error set (what
// `define` raised or threw included).
PyObject* make_main_interpreter_module(PyModuleDef& definition, PyObject*& made, void (*define)(pybind11::module_&));
