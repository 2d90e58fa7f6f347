#include "reconsider_dos_guard.hpp"

namespace daskor::ffi::python {

namespace {

struct GuardHandle {};
using GuardClass = pyffi::NativeClass<GuardHandle>;

constexpr pyffi::Signature kConstructor{"ReconsiderDosGuard", "__new__", {}};

constexpr const char* kGuardDoc =
    "In-process guard consulted before a reconsideration filing is accepted:\n"
    "harassment clusters per (requester, target), a rolling budget per requester\n"
    "and a limit on filings in flight per event.";

pyffi::PyResult<pyffi::Ref> guard_new(PyTypeObject*, const pyffi::Args&) {
  return pyffi::raise(PyExc_RuntimeError,
                      "daskor.ReconsiderDosGuard: the guard is not available in this build yet");
}

pyffi::TypeCell guard_type_cell;

}  // namespace

pyffi::PyResult<PyTypeObject*> reconsider_dos_guard_type() {
  return guard_type_cell.get([] {
    static const char* doc = pyffi::docstring(kConstructor, "ReconsiderDosGuard", false, kGuardDoc);
    return GuardClass::create_type(pyffi::ClassSpec{
        .qualified_name = "daskor.ReconsiderDosGuard",
        .doc = doc,
        .constructor = pyffi::constructor<kConstructor, guard_new>(),
    });
  });
}

}  // namespace daskor::ffi::python
