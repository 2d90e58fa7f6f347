#pragma once
// Raising the tree's error values in the interpreter. Below this layer errors
// are values with a kind and a text; which Python class a kind becomes is
// decided here and in the modules' glue, nowhere else.
//
//   return pyffi::raise_error(error, common::Overloaded{
//       [](const StoreError::Backend&) -> const pyffi::ExceptionCell& { return transient(); },
//       [](const auto&) -> const pyffi::ExceptionCell& { return permanent(); }});
//
// Needs the interpreter lock, like every raise; the message is copied into the
// exception.

#include <Python.h>

#include <string_view>

#include "common/error_cases.hpp"
#include "common/operation_error.hpp"
#include "pyffi/exceptions.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

inline tl::unexpected<ErrorSet> raise_class(PyObject* type, std::string_view message) { return raise(type, message); }
inline tl::unexpected<ErrorSet> raise_class(const ExceptionCell& cell, std::string_view message) {
  return cell.raise(message);
}

// Raises `error`'s display text as the class `class_of` picks for the held
// case: a built-in class (PyExc_ValueError) or an ExceptionCell.
template <common::ErrorValue E, class ClassOf>
tl::unexpected<ErrorSet> raise_error(const E& error, ClassOf&& class_of) {
  return error.visit([&](const auto& c) { return raise_class(class_of(c), common::to_string(error)); });
}

// The engine's text operations: unusable input is a ValueError, a failed
// operation a RuntimeError.
tl::unexpected<ErrorSet> raise_operation_error(const common::OperationError& error);

}  // namespace pyffi
