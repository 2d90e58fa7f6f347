#pragma once
// Entries the interpreter calls: module functions, methods, static methods and
// constructors, each generated from a Signature and one implementation.
//
//   PyResult<Ref> put(PyObject* self, const pyffi::Args& args);
//   PyMethodDef def = pyffi::method_def<kPut, put>("Stores one event.");
//
// Ownership: the definitions point at the signature and at docstrings kept for
// the whole process; an implementation returns a new reference the entry hands
// to the interpreter. Thread-safety: the interpreter calls the entries with its
// lock held, and each runs under the entry guard (pyffi/fault.hpp).

#include <Python.h>

#include <string_view>

#include "pyffi/args.hpp"
#include "pyffi/fault.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

// `self` is the instance for methods, the module for module functions and
// null for static methods.
using FunctionImpl = PyResult<Ref> (*)(PyObject* self, const Args& args);
// Returns the new instance of `type`.
using ConstructorImpl = PyResult<Ref> (*)(PyTypeObject* type, const Args& args);

template <const Signature& Sig, FunctionImpl Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyResult<Ref> {
    auto bound = bind_fastcall(Sig, args, nargs, kwnames);
    if (!bound) return error_set();
    return Impl(self, *bound);
  });
}

template <const Signature& Sig, ConstructorImpl Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyResult<Ref> {
    auto bound = bind_tuple(Sig, args, kwargs);
    if (!bound) return error_set();
    return Impl(type, *bound);
  });
}

namespace detail {
template <const Signature& Sig, FunctionImpl Impl>
PyMethodDef make_def(int flags, bool with_self, std::string_view body) {
  PyCFunction entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Sig, Impl>));
  return PyMethodDef{Sig.name, entry, METH_FASTCALL | METH_KEYWORDS | flags, docstring(Sig, Sig.name, with_self, body)};
}
}  // namespace detail

// A module-level function: "name(a, b=None)".
template <const Signature& Sig, FunctionImpl Impl>
PyMethodDef function_def(std::string_view body) {
  return detail::make_def<Sig, Impl>(0, false, body);
}

// An instance method: "name($self, a, b=None)".
template <const Signature& Sig, FunctionImpl Impl>
PyMethodDef method_def(std::string_view body) {
  return detail::make_def<Sig, Impl>(0, true, body);
}

// A static method, callable on the class.
template <const Signature& Sig, FunctionImpl Impl>
PyMethodDef static_method_def(std::string_view body) {
  return detail::make_def<Sig, Impl>(METH_STATIC, false, body);
}

// The `Py_tp_new` slot of a class whose constructor takes `Sig`.
template <const Signature& Sig, ConstructorImpl Impl>
newfunc constructor() {
  return &constructor_entry<Sig, Impl>;
}

// The table terminator of a PyMethodDef array.
inline constexpr PyMethodDef kEndOfMethods{nullptr, nullptr, 0, nullptr};

// A read-only property: `Impl(self)` gives its value.
using GetterImpl = PyResult<Ref> (*)(PyObject* self);

template <GetterImpl Impl>
PyObject* getter_entry(PyObject* self, void*) {
  return guard_entry([&]() -> PyResult<Ref> { return Impl(self); });
}

// An entry of a class's PyGetSetDef table; `name` and `doc` must live for the process.
template <GetterImpl Impl>
PyGetSetDef getter_def(const char* name, const char* doc) {
  return PyGetSetDef{name, &getter_entry<Impl>, nullptr, doc, nullptr};
}

// The table terminator of a PyGetSetDef array.
inline constexpr PyGetSetDef kEndOfGetSet{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace pyffi
