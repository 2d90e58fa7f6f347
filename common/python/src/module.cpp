/*
 * Adds values, classes and functions to a Python module and turns the C API's status codes into
 * results.
 */
#include "pyffi/module.hpp"

#include "pyffi/convert.hpp"

namespace pyffi {

tl::unexpected<ErrorSet> wrong_module_object(PyObject* object) { return wrong_type(object, "module"); }

PyResult<void> Module::add(const char* name, const Ref& value) {
  // PyModule_AddObjectRef takes a reference of its own, so the caller's Ref stays valid and still
  // has to be dropped.
  return check_status(PyModule_AddObjectRef(module_, name, value.get()));
}

PyResult<void> Module::add_type(PyTypeObject* type) { return check_status(PyModule_AddType(module_, type)); }

PyResult<void> Module::add_function(PyMethodDef* def) {
  // The name becomes the function's __module__.
  auto module_name = check(PyModule_GetNameObject(module_));
  if (!module_name) return error_set();
  auto function = check(PyCFunction_NewEx(def, module_, module_name->get()));
  if (!function) return error_set();
  return add(def->ml_name, *function);
}

}  // namespace pyffi
