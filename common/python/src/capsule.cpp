/*
 * Wraps a native pointer in a Python capsule and opens it again. A header stored as the capsule's
 * context carries the name, the version and the release function of the record. new_capsule takes
 * over the record whether it succeeds or fails, and open_capsule checks the name first and then
 * the version.
 */
#include "pyffi/capsule.hpp"

#include <fmt/format.h>

#include "pyffi/gil.hpp"

namespace pyffi::detail {

namespace {
void destroy_capsule(PyObject* capsule) noexcept {
  LockHeld held;
  auto* header = static_cast<CapsuleHeader*>(PyCapsule_GetContext(capsule));
  if (header != nullptr) header->release(header->record);
}
}  // namespace

PyResult<Ref> new_capsule(void* pointer, CapsuleHeader* header) {
  // The capsule keeps the name pointer without copying the text, so the string in the header has
  // to live as long as the capsule.
  PyObject* capsule = PyCapsule_New(pointer, header->name.c_str(), &destroy_capsule);
  if (capsule == nullptr) {
    header->release(header->record);
    return error_set();
  }
  if (PyCapsule_SetContext(capsule, header) < 0) {
    Py_DECREF(capsule);  // no context yet, so the record is not released by the destructor
    header->release(header->record);
    return error_set();
  }
  return Ref::steal(capsule);
}

PyResult<void*> open_capsule(PyObject* capsule, const char* name, std::uint32_t version) {
  void* pointer = PyCapsule_GetPointer(capsule, name);
  if (pointer == nullptr) return error_set();
  auto* header = static_cast<CapsuleHeader*>(PyCapsule_GetContext(capsule));
  // A null context is also a legal answer, so only a pending exception marks a failure here; a
  // capsule without a header is reported below as version 0.
  if (header == nullptr && PyErr_Occurred()) return error_set();
  if (header == nullptr || header->version != version)
    return raise(PyExc_ValueError, fmt::format("capsule '{}' has version {}, this module needs version {}", name,
                                               header != nullptr ? header->version : 0, version));
  return pointer;
}

}  // namespace pyffi::detail
