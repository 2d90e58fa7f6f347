#pragma once
// The exception classes of the `daskor` module. Each is created once per
// process on first use; every error mapper raises through these cells.

#include "pyffi/exceptions.hpp"

namespace daskor::ffi::python {

const pyffi::ExceptionCell& vistrel_query_error();
const pyffi::ExceptionCell& daskor_error();
const pyffi::ExceptionCell& not_found();
const pyffi::ExceptionCell& conflict();
const pyffi::ExceptionCell& transient();
const pyffi::ExceptionCell& permanent();
const pyffi::ExceptionCell& engine_config_mismatch();
const pyffi::ExceptionCell& engine_closed();
const pyffi::ExceptionCell& engine_used_across_fork();

// Prefix of the message raised when a C++ exception escapes an engine method.
inline constexpr const char* kInternalFaultPrefix = "internal fault in the engine binding";

}  // namespace daskor::ffi::python
