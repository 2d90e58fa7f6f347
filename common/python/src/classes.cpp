/*
 * Builds heap classes from a ClassSpec and supplies the default functions for their slots.
 * create_heap_type turns the fields that are filled in into type slots; a spec without a
 * constructor gets refuse_construction, so calling the class from Python raises TypeError.
 */
#include "pyffi/classes.hpp"

#include <vector>

#include <fmt/format.h>

namespace pyffi::detail {

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return guard_entry([&]() -> PyResult<Ref> {
    auto name = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    if (!name) return error_set();
    return raise(PyExc_TypeError, fmt::format("cannot create '{}' instances", to_text(name->get())));
  });
}

void free_instance(PyObject* self) noexcept {
  // The class is read before the free, because self is gone by the time the reference to the class
  // is dropped.
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap classes own a reference to their class
}

PyResult<Ref> create_heap_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc) {
  std::vector<PyType_Slot> slots;
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back(
      {Py_tp_new, reinterpret_cast<void*>(spec.constructor != nullptr ? spec.constructor : &refuse_construction)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  // The class goes on pointing into the method table, so that array has to outlive it, as does the
  // getset table; the slot vector itself is needed only during the call below.
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  slots.push_back({0, nullptr});

  // The interpreter keeps pointing at the name, so it must outlive the class.
  PyType_Spec type_spec{spec.qualified_name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return check(PyType_FromSpecWithBases(&type_spec, nullptr));
}

}  // namespace pyffi::detail
