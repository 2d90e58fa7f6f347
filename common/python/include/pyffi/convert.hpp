#pragma once
// Conversions between C++ values and Python objects.
//
// Python -> C++ (`from_python<T>`) is strict: a text is only a `str`, bytes only
// `bytes` (or a subclass), a flag only a `bool`, a list any sequence but a `str`.
// A wrong type raises TypeError "'<type>' object is not an instance of
// '<expected>'" ("'None' is not an instance of '<expected>'" for None); an
// integer outside the target's range raises OverflowError.
//
// Ownership: from_python copies into C++ values the caller owns (a Ref takes a
// reference of its own); to_python returns new references. Thread-safety: both
// directions touch Python objects and need the interpreter lock.

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

using Bytes = std::vector<std::uint8_t>;

// Raises the wrong-type TypeError for `object` against the expected type name.
tl::unexpected<ErrorSet> wrong_type(PyObject* object, std::string_view expected);

template <class T>
struct FromPython;  // specialised below: static PyResult<T> convert(PyObject*)

template <class T>
PyResult<T> from_python(PyObject* object) {
  return FromPython<T>::convert(object);
}

template <>
struct FromPython<std::string> {
  static PyResult<std::string> convert(PyObject* object);
};

template <>
struct FromPython<Bytes> {
  static PyResult<Bytes> convert(PyObject* object);
};

template <>
struct FromPython<bool> {
  static PyResult<bool> convert(PyObject* object);
};

template <>
struct FromPython<double> {
  static PyResult<double> convert(PyObject* object);
};

// Any object, None included, as a new reference.
template <>
struct FromPython<Ref> {
  static PyResult<Ref> convert(PyObject* object) { return Ref::borrow(object); }
};

namespace detail {
// Integer protocol (int, int subclasses, objects with __index__), widened.
PyResult<long long> to_signed(PyObject* object);
PyResult<unsigned long long> to_unsigned64(PyObject* object);
tl::unexpected<ErrorSet> integer_out_of_range();
}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool>) struct FromPython<T> {
  static PyResult<T> convert(PyObject* object) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned long long)) {
      return detail::to_unsigned64(object);
    } else {
      auto wide = detail::to_signed(object);
      if (!wide) return error_set();
      const long long value = *wide;
      bool fits;
      if constexpr (std::is_signed_v<T>)
        fits = value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
      else
        fits = value >= 0 && static_cast<unsigned long long>(value) <= std::numeric_limits<T>::max();
      if (!fits) return detail::integer_out_of_range();
      return static_cast<T>(*wide);
    }
  }
};

// None reads as absent.
template <class T>
struct FromPython<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* object) {
    // Built in place: copying an empty optional trips a false uninitialised warning.
    if (object == Py_None) return PyResult<std::optional<T>>(tl::in_place, std::nullopt);
    auto value = from_python<T>(object);
    if (!value) return error_set();
    return std::optional<T>(std::move(*value));
  }
};

namespace detail {
// Checks that `object` is a sequence and not a str; returns its length.
PyResult<Py_ssize_t> list_length(PyObject* object);
}  // namespace detail

template <class T>
struct FromPython<std::vector<T>> {
  static PyResult<std::vector<T>> convert(PyObject* object) {
    auto length = detail::list_length(object);
    if (!length) return error_set();
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(*length));
    for (Py_ssize_t i = 0; i < *length; ++i) {
      auto item = check(PySequence_GetItem(object, i));
      if (!item) return error_set();
      auto value = from_python<T>(item->get());
      if (!value) return error_set();
      out.push_back(std::move(*value));
    }
    return out;
  }
};

template <class T>
struct FromPython<std::map<std::string, T>> {
  static PyResult<std::map<std::string, T>> convert(PyObject* object) {
    if (!PyDict_Check(object)) return wrong_type(object, "dict");
    std::map<std::string, T> out;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(object, &position, &key, &item)) {
      auto name = from_python<std::string>(key);
      if (!name) return error_set();
      auto value = from_python<T>(item);
      if (!value) return error_set();
      out.insert_or_assign(std::move(*name), std::move(*value));
    }
    return out;
  }
};

// ---- C++ -> Python ------------------------------------------------------

PyResult<Ref> to_python(std::string_view text);
inline PyResult<Ref> to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline PyResult<Ref> to_python(const char* text) { return to_python(std::string_view(text)); }
PyResult<Ref> to_python(const Bytes& bytes);
PyResult<Ref> bytes_to_python(std::string_view bytes);
PyResult<Ref> to_python(double value);
PyResult<Ref> to_python(std::nullopt_t);
inline PyResult<Ref> to_python(Ref object) { return object; }

// bool before the integers: a bool must become True/False, never 1/0.
template <class T>
requires std::same_as<T, bool> PyResult<Ref> to_python(T flag) { return Ref::borrow(flag ? Py_True : Py_False); }

template <std::integral T>
requires(!std::same_as<T, bool>) PyResult<Ref> to_python(T value) {
  if constexpr (std::is_signed_v<T>)
    return check(PyLong_FromLongLong(static_cast<long long>(value)));
  else
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

template <class T>
PyResult<Ref> to_python(const std::optional<T>& value) {
  if (!value) return Ref::none();
  return to_python(*value);
}

template <class T>
PyResult<Ref> to_python(const std::vector<T>& values) {
  auto list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return error_set();
  Py_ssize_t index = 0;
  for (const auto& value : values) {
    auto item = to_python(value);
    if (!item) return error_set();
    PyList_SetItem(list->get(), index++, item->release());  // steals the item
  }
  return list;
}

template <class T>
PyResult<Ref> to_python(const std::map<std::string, T>& values) {
  auto dict = check(PyDict_New());
  if (!dict) return error_set();
  for (const auto& [name, value] : values) {
    auto item = to_python(value);
    if (!item) return error_set();
    if (PyDict_SetItemString(dict->get(), name.c_str(), item->get()) < 0) return error_set();
  }
  return dict;
}

// Builds a dict from (key, value) pairs in the given order.
class DictBuilder {
 public:
  DictBuilder();
  template <class T>
  DictBuilder& set(const char* key, const T& value) {
    if (!ok_) return *this;
    auto item = to_python(value);
    ok_ = item && PyDict_SetItemString(dict_.get(), key, item->get()) == 0;
    return *this;
  }
  PyResult<Ref> finish();

 private:
  Ref dict_;
  bool ok_;
};

}  // namespace pyffi
