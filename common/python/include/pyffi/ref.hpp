#pragma once
// Owning reference to a Python object. Copying and destroying need the
// interpreter lock, like every other touch of a Python object.
//
// A Ref owns one reference (release() hands it over, steal() takes one over,
// borrow() adds one). Thread-safety: only with the interpreter lock held; a Ref
// may move between threads as long as each touch happens under the lock.

#include <Python.h>

#include <utility>

namespace pyffi {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}

  // Takes over a reference the caller already owns (a "new reference").
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference of our own to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  static Ref none() noexcept { return borrow(Py_None); }

  Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace pyffi
