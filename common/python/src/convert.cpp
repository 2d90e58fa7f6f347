/*
 * Converts between Python objects and C++ values. The conversions from Python check the type
 * first, so a wrong argument gives a TypeError that names the expected type, and then let the C
 * API fetch the value. Integers pass through as_index before to_signed or to_unsigned64 reads
 * them. A failure travels as ErrorSet while the Python exception stays pending.
 */
#include "pyffi/convert.hpp"

#include <fmt/format.h>

namespace pyffi {

tl::unexpected<ErrorSet> wrong_type(PyObject* object, std::string_view expected) {
  // Without this case the message for None would speak of a 'NoneType' object.
  if (object == Py_None) return raise(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
  return raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of '{}'", type_name(object), expected));
}

PyResult<std::string> FromPython<std::string>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) return wrong_type(object, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);  // lone surrogates fail here
  if (utf8 == nullptr) return error_set();
  // The buffer belongs to the str object, hence the copy; the explicit size keeps embedded null
  // characters.
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<Bytes> FromPython<Bytes>::convert(PyObject* object) {
  if (!PyBytes_Check(object)) return wrong_type(object, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return error_set();
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  return Bytes(begin, begin + size);
}

PyResult<bool> FromPython<bool>::convert(PyObject* object) {
  // The ints 0 and 1 are refused. Python has just two bool objects, so comparing with Py_True is
  // enough to read the value.
  if (!PyBool_Check(object)) return wrong_type(object, "bool");
  return object == Py_True;
}

PyResult<double> FromPython<double>::convert(PyObject* object) {
  // An object that only defines __float__ is refused, although PyFloat_AsDouble would take it.
  if (!PyFloat_Check(object) && !PyLong_Check(object)) return wrong_type(object, "float");
  double value = PyFloat_AsDouble(object);  // a huge int raises OverflowError
  // -1.0 is a real value as well as the error mark, so the pending exception decides. The integer
  // readers below do the same with -1.
  if (value == -1.0 && PyErr_Occurred()) return error_set();
  return value;
}

namespace detail {

namespace {
// The object as an exact int through the integer protocol (int subclasses and
// objects with __index__ are accepted; floats are not).
PyResult<Ref> as_index(PyObject* object) {
  if (PyLong_Check(object)) return Ref::borrow(object);
  if (!PyIndex_Check(object)) return wrong_type(object, "int");
  return check(PyNumber_Index(object));
}
}  // namespace

PyResult<long long> to_signed(PyObject* object) {
  auto index = as_index(object);
  if (!index) return error_set();
  long long value = PyLong_AsLongLong(index->get());
  if (value == -1 && PyErr_Occurred()) return error_set();
  return value;
}

PyResult<unsigned long long> to_unsigned64(PyObject* object) {
  // A negative int raises OverflowError here, as does one of 2^64 or more.
  auto index = as_index(object);
  if (!index) return error_set();
  unsigned long long value = PyLong_AsUnsignedLongLong(index->get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return error_set();
  return value;
}

tl::unexpected<ErrorSet> integer_out_of_range() {
  return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

PyResult<Py_ssize_t> list_length(PyObject* object) {
  // A str is a sequence too: without this check "ab" would pass as a list of "a" and "b".
  if (PyUnicode_Check(object)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) return wrong_type(object, "Sequence");
  Py_ssize_t length = PySequence_Size(object);
  if (length < 0) return error_set();
  return length;
}

}  // namespace detail

PyResult<Ref> to_python(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> to_python(const Bytes& bytes) {
  return check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> bytes_to_python(std::string_view bytes) {
  return check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> to_python(double value) { return check(PyFloat_FromDouble(value)); }

PyResult<Ref> to_python(std::nullopt_t) { return Ref::none(); }

// If the dict cannot be made, ok_ starts out false and finish() reports the exception that is
// still pending.
DictBuilder::DictBuilder() : dict_(Ref::steal(PyDict_New())), ok_(static_cast<bool>(dict_)) {}

PyResult<Ref> DictBuilder::finish() {
  if (!ok_) return error_set();
  // The dict is moved out, so finish() is the last call on a builder.
  return std::move(dict_);
}

}  // namespace pyffi
