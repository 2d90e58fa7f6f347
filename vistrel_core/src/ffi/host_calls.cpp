/*
 * Calls Python objects and turns what goes wrong into text or into a new Python exception.
 * call_method does the bare call and leaves a failure pending; call_host builds on it, draining
 * the exception through take_exception_text and raising a RuntimeError in its place.
 * json_via_dumps uses the same call to bring a Python value into the library's own JSON form.
 * These functions touch Python objects, so the calling thread must hold the interpreter lock.
 */
#include "host_calls.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "daskor/trace/kinds.hpp"

namespace vistrel_core::ffi::python {

namespace {

// str(value), or none (and no exception pending) when it fails.
std::optional<std::string> str_text(PyObject* value) {
  // Both steps can fail: str() may raise, and its result may not convert to UTF-8, as with a lone
  // surrogate. Either way the pending exception is cleared below, so the caller can go on calling
  // Python.
  if (auto text = pyffi::check(PyObject_Str(value))) {
    if (auto utf8 = pyffi::from_python<std::string>(text->get())) return std::move(*utf8);
  }
  PyErr_Clear();
  return std::nullopt;
}

// An exception raised with several arguments (the engine's refusals carry
// their code and why) as those arguments' texts joined by ": ", where its
// str() would show the tuple of them; none for one argument or none, or for
// an exception whose class words its own str().
std::optional<std::string> arguments_text(PyObject* exception) {
  // Comparing the slot functions tells whether the class overrides str(). KeyError does, for
  // instance, so it is left to its own wording.
  if (PyType_GetSlot(Py_TYPE(exception), Py_tp_str) !=
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(PyExc_BaseException), Py_tp_str))
    return std::nullopt;
  auto args = pyffi::check(PyObject_GetAttrString(exception, "args"));
  // ValueError("E1", "bad") goes on and becomes "E1: bad"; ValueError("bad") stops here and is
  // worded by str().
  if (!args || !PyTuple_Check(args->get()) || PyTuple_Size(args->get()) < 2) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out;
  for (Py_ssize_t i = 0; i < PyTuple_Size(args->get()); ++i) {
    auto text = str_text(PyTuple_GetItem(args->get(), i));
    // One argument without a text gives up the whole joined form; take_exception_text then tries
    // str() on the exception itself.
    if (!text) return std::nullopt;
    if (i > 0) out += ": ";
    out += *text;
  }
  return out;
}

}  // namespace

std::string take_exception_text() {
  // Taken out first, because the attribute lookups and str() calls below must not run with an
  // exception still pending.
  pyffi::PendingError pending = pyffi::take_pending_error();
  if (!pending.type) return "<no exception>";
  std::string type_name = "Exception";
  if (auto name = pyffi::check(PyObject_GetAttrString(pending.type.get(), "__name__"))) {
    if (auto text = pyffi::from_python<std::string>(name->get())) type_name = *text;
  }
  // Drops a failure of the __name__ lookup, in which case the name stays "Exception".
  PyErr_Clear();
  // Without a value None stands in: its str() is not that of BaseException, so arguments_text
  // declines and the result is "TypeName: None".
  PyObject* raw = pending.value ? pending.value.get() : Py_None;
  if (auto text = arguments_text(raw)) return fmt::format("{}: {}", type_name, *text);
  if (auto text = str_text(raw)) return fmt::format("{}: {}", type_name, *text);
  return fmt::format("{}: <exception str() failed>", type_name);
}

// The arguments are borrowed and must not be null. The result is a new reference that the caller
// has to release or steal.
PyObject* call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args) {
  auto method = pyffi::check(PyObject_GetAttrString(object, name));
  if (!method) return nullptr;
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (tuple == nullptr) return nullptr;
  Py_ssize_t index = 0;
  for (PyObject* arg : args) {
    // The tuple takes over one reference per item, so one is added first; the caller's own count
    // is unchanged once the tuple is released.
    Py_INCREF(arg);
    PyTuple_SetItem(tuple, index++, arg);  // steals the reference
  }
  PyObject* result = PyObject_CallObject(method->get(), tuple);
  Py_DECREF(tuple);
  return result;
}

pyffi::PyResult<pyffi::Ref> call_host(PyObject* object, const char* name, std::initializer_list<PyObject*> args,
                                      std::string_view step) {
  PyObject* result = call_method(object, name, args);
  if (result != nullptr) return pyffi::Ref::steal(result);
  // Must run before the raise, since it empties the pending exception. With step "load" and a
  // ValueError("bad"), the new message is "load: ValueError: bad".
  const std::string cause = take_exception_text();
  return pyffi::raise(PyExc_RuntimeError, fmt::format("{}: {}", step, cause));
}

// Two layers of failure: the outer one means a Python exception is pending, the inner one carries
// the parser's text with nothing pending. A caller has to check both before using the value.
pyffi::PyResult<tl::expected<common::json::Value, std::string>> json_via_dumps(PyObject* value) {
  auto json_module = pyffi::check(PyImport_ImportModule("json"));
  if (!json_module) return pyffi::error_set();
  auto text = pyffi::check(call_method(json_module->get(), "dumps", {value}));
  if (!text) return pyffi::error_set();
  auto utf8 = pyffi::from_python<std::string>(text->get());
  if (!utf8) return pyffi::error_set();
  auto parsed = common::json::parse(*utf8);
  if (!parsed) return tl::expected<common::json::Value, std::string>(tl::unexpect, parsed.error().to_string());
  return tl::expected<common::json::Value, std::string>(std::move(*parsed));
}

// Returns the bare error, which converts to a PyResult of whatever type the caller returns, as
// egress_new does.
tl::unexpected<pyffi::ErrorSet> raise_invalid_trace_level(std::string_view given) {
  return pyffi::raise(PyExc_ValueError,
                      fmt::format("invalid trace_level {}; expected one of: generic, detailed, full_traces",
                                  common::debug_quoted(given)));
}

// The accepted names come from trace_level_from_str, while the message above lists them by hand; a
// new level needs both.
bool is_trace_level(std::string_view level) { return daskor::trace::trace_level_from_str(level).has_value(); }

}  // namespace vistrel_core::ffi::python
