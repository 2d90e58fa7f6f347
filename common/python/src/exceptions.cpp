#include "pyffi/exceptions.hpp"

namespace pyffi {

PyResult<PyObject*> ExceptionCell::get() const {
  if (type_ != nullptr) return type_;
  PyObject* base = nullptr;
  if (parent_ != nullptr) {
    auto parent = parent_->get();  // the base exists before any subclass
    if (!parent) return error_set();
    base = *parent;
  } else {
    base = *builtin_parent_;
  }
  PyObject* created = PyErr_NewException(name_, base, nullptr);
  if (created == nullptr) return error_set();
  // Creating a class can run Python code and let another thread in; the first
  // class stored wins.
  if (type_ == nullptr)
    type_ = created;
  else
    Py_DECREF(created);
  return type_;
}

tl::unexpected<ErrorSet> ExceptionCell::raise(std::string_view message) const {
  auto type = get();
  if (!type) return error_set();
  return pyffi::raise(*type, message);
}

}  // namespace pyffi
