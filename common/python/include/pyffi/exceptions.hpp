#pragma once
// Exception classes created once per process, on first use, under the
// interpreter lock. Each has a qualified name ("daskor.NotFound"), a base
// (another cell or a built-in exception) and no docstring; raising one always
// passes exactly one argument, the message.
//
// Ownership: a cell is a constant with static storage and keeps its class for
// the whole process; get() lends it. Thread-safety: get() and raise() need the
// interpreter lock (creating the class may let it go, hence the race that get()
// settles).

#include <Python.h>

#include <string_view>

#include "pyffi/result.hpp"

namespace pyffi {

class ExceptionCell {
 public:
  constexpr ExceptionCell(const char* qualified_name, const ExceptionCell& parent)
      : name_(qualified_name), parent_(&parent), builtin_parent_(nullptr) {}
  // `builtin_parent` is the address of a built-in class variable
  // (&PyExc_Exception, &PyExc_BaseException).
  constexpr ExceptionCell(const char* qualified_name, PyObject* const* builtin_parent)
      : name_(qualified_name), parent_(nullptr), builtin_parent_(builtin_parent) {}
  ExceptionCell(const ExceptionCell&) = delete;
  ExceptionCell& operator=(const ExceptionCell&) = delete;

  const char* qualified_name() const { return name_; }

  // The class (borrowed; it lives for the process), created with its bases on
  // first use. Two threads racing here share the first class stored.
  PyResult<PyObject*> get() const;

  // Raises the class with `message` as its only argument.
  tl::unexpected<ErrorSet> raise(std::string_view message) const;

 private:
  const char* name_;
  const ExceptionCell* parent_;
  PyObject* const* builtin_parent_;
  mutable PyObject* type_ = nullptr;
};

}  // namespace pyffi
