#pragma once
// The `ReconsiderDosGuard` class of the `daskor` module.

#include "pyffi/pyffi.hpp"

namespace daskor::ffi::python {

pyffi::PyResult<PyTypeObject*> reconsider_dos_guard_type();

}  // namespace daskor::ffi::python
