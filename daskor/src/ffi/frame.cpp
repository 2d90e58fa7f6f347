/*
 * Holds the two checks that stand before an Engine method's work: the text arguments first, from
 * engine_entry, then the engine's usability, from in_frame. On refusal each sets the Python
 * exception itself, so its caller just returns error_set().
 */
#include "frame.hpp"

#include "daskor/rules/text_bounds.hpp"

namespace daskor::ffi::python {

pyffi::PyResult<void> ensure_usable(const engine::EngineCell& cell) {
  if (auto usable = cell.check_usable(); !usable) return raise_error(usable.error());
  return {};
}

pyffi::PyResult<void> check_text_arguments(const pyffi::Signature& signature, const pyffi::Args& args) {
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    PyObject* value = args.raw(i);
    // Absent and non-text arguments are left to the method's own args.into.
    if (value == nullptr || !PyUnicode_Check(value)) continue;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
      // Not encodable (a lone surrogate): the argument's own conversion says so.
      PyErr_Clear();
      continue;
    }
    auto refusal =
        rules::text_refusal(signature.params[i].name, std::string_view(utf8, static_cast<std::size_t>(size)));
    // The first refusal ends the walk, so one call reports one argument.
    if (refusal) return pyffi::raise(PyExc_ValueError, *refusal);
  }
  return {};
}

}  // namespace daskor::ffi::python
