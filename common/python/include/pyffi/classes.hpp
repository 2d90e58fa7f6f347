#pragma once
// Heap classes built from a PyType_Spec, once per process, whose instances
// carry one native C++ value.
//
// Ownership: an instance owns its native value, destroyed with the instance;
// value() and value_if() lend a reference for as long as the instance lives. A
// TypeCell keeps its class object for the whole process. Thread-safety: every
// member needs the interpreter lock (a first build may let it go, hence the
// race TypeCell::get settles); the native value is as thread-safe as its own
// type.

#include <Python.h>

#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "pyffi/fault.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

struct ClassSpec {
  const char* qualified_name;      // "daskor.Engine"; must live for the process
  const char* doc = nullptr;       // docstring, text signature first when constructible
  newfunc constructor = nullptr;   // null: instances come only from native code
  PyMethodDef* methods = nullptr;  // terminated table with process lifetime, or null
  PyGetSetDef* getset = nullptr;   // read-only properties (getter_def), same rules
  reprfunc repr = nullptr;
};

namespace detail {
// Creates the heap type; `basic_size` and `dealloc` describe the instances.
PyResult<Ref> create_heap_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc);
// tp_new of classes without a constructor: "cannot create '<name>' instances".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
void free_instance(PyObject* self) noexcept;
}  // namespace detail

// A once-per-process slot for a class object.
class TypeCell {
 public:
  constexpr TypeCell() = default;
  TypeCell(const TypeCell&) = delete;
  TypeCell& operator=(const TypeCell&) = delete;

  // The class (borrowed; it lives for the process). `make` builds it on first
  // use; a racing second build is dropped in favour of the first stored.
  template <class Make>
  PyResult<PyTypeObject*> get(Make&& make) {
    if (type_ == nullptr) {
      PyResult<Ref> made = std::forward<Make>(make)();
      if (!made) return error_set();
      if (type_ == nullptr) type_ = made->release();
    }
    return reinterpret_cast<PyTypeObject*>(type_);
  }

 private:
  PyObject* type_ = nullptr;
};

template <class T>
class NativeClass {
 public:
  using Value = T;

  struct Instance {
    PyObject head;
    alignas(T) std::byte storage[sizeof(T)];
    bool holds_value;
  };

  static PyResult<Ref> create_type(const ClassSpec& spec) {
    return detail::create_heap_type(spec, sizeof(Instance), &dealloc);
  }

  // A new instance of `type` (this class or a subclass) that owns `value`.
  static PyResult<Ref> wrap(PyTypeObject* type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    auto object = check(alloc(type, 0));
    if (!object) return error_set();
    auto* instance = reinterpret_cast<Instance*>(object->get());
    new (instance->storage) T(std::move(value));
    instance->holds_value = true;
    return object;
  }

  // The native value of an instance; `self` must be an instance of the class
  // (the interpreter checks this for methods before calling them).
  static T& value(PyObject* self) {
    auto* instance = reinterpret_cast<Instance*>(self);
    return *std::launder(reinterpret_cast<T*>(instance->storage));
  }

  // The native value when `object` is an instance of `type`, else null.
  static T* value_if(PyObject* object, PyTypeObject* type) {
    if (!PyObject_TypeCheck(object, type)) return nullptr;
    auto* instance = reinterpret_cast<Instance*>(object);
    if (!instance->holds_value) return nullptr;
    return &value(object);
  }

 private:
  static void dealloc(PyObject* self) noexcept {
    detail::LockHeld held;
    auto* instance = reinterpret_cast<Instance*>(self);
    if (instance->holds_value) {
      value(self).~T();
      instance->holds_value = false;
    }
    detail::free_instance(self);
  }
};

}  // namespace pyffi
