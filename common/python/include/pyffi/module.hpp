#pragma once
// Module objects with multi-phase initialisation. A module defines
//
//   PyModuleDef_Slot slots[] = {{Py_mod_exec, ...exec}, {0, nullptr}};
//   PyModuleDef def = pyffi::module_def("daskor", "", slots);
//   PyMODINIT_FUNC PyInit_daskor() { return PyModuleDef_Init(&def); }
//
// and its execution step adds the attributes in order through `Module`.
//
// Ownership: a Module borrows the module object for the execution step; the
// definitions, slots and method tables it is given must live for the whole
// process. Thread-safety: the interpreter runs the execution step with its lock
// held.

#include <Python.h>

#include "pyffi/fault.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

// A definition with no per-module state and no method table.
inline PyModuleDef module_def(const char* name, const char* doc, PyModuleDef_Slot* slots) {
  return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
}

class Module {
 public:
  explicit Module(PyObject* module) : module_(module) {}
  PyObject* get() const { return module_; }

  PyResult<void> add(const char* name, const Ref& value);
  // Adds a class under the part of its name after the last dot.
  PyResult<void> add_type(PyTypeObject* type);
  // Adds a built-in function whose __module__ is this module; `def` must live
  // for the process.
  PyResult<void> add_function(PyMethodDef* def);

 private:
  PyObject* module_;
};

tl::unexpected<ErrorSet> wrong_module_object(PyObject* object);

// Runs an execution step (the Py_mod_exec slot): checks that it was handed a
// module, then runs `body(Module&)` under the entry guard.
template <class F>
int exec_module(PyObject* module, F&& body) noexcept {
  return guard_status([&]() -> PyResult<void> {
    if (!PyModule_Check(module)) return wrong_module_object(module);
    Module wrapped(module);
    return std::forward<F>(body)(wrapped);
  });
}

}  // namespace pyffi
