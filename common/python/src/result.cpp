/*
 * Sets, takes and restores the interpreter's pending exception, and makes text from Python objects
 * for messages. raise leaves the exception pending and returns the ErrorSet that callers pass on.
 * take_pending_error and restore_pending_error form a pair that carries an exception across other
 * code or to another thread.
 */
#include "pyffi/result.hpp"

#include <fmt/format.h>

namespace pyffi {

tl::unexpected<ErrorSet> raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return error_set();
  // A str value becomes the single argument of the raised instance.
  PyErr_SetObject(type, text);
  // PyErr_SetObject took its own reference.
  Py_DECREF(text);
  return error_set();
}

std::string to_text(PyObject* object) {
  PyObject* text = PyObject_Str(object);
  // An object whose __str__ fails gives a placeholder, and its exception is cleared so that it
  // does not replace the error being described.
  if (text == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : "<unprintable>";
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(text);
  return out;
}

std::string type_name(PyObject* object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  std::string out = to_text(name);
  Py_DECREF(name);
  return out;
}

PendingError take_pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may not be an exception instance yet; normalizing makes it one, and the text
  // function below relies on that to find the class name.
  if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
  return PendingError{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

void restore_pending_error(PendingError error) {
  // PyErr_Restore takes over all three references, hence release().
  PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

std::string take_pending_error_text(std::string_view when_none) {
  // Taking the exception leaves none pending while the calls below run Python code.
  // ValueError("bad") gives "ValueError: bad".
  PendingError error = take_pending_error();
  if (!error.value) return std::string(when_none);
  return fmt::format("{}: {}", type_name(error.value.get()), to_text(error.value.get()));
}

}  // namespace pyffi
