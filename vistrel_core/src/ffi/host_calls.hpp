// Calls into objects the host hands us (its engine, the json module) and the
// texts that report their failures.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "pyffi/pyffi.hpp"

namespace vistrel_core::ffi::python {

// The pending exception, taken out of the interpreter, as "TypeName: str(e)"
// ("TypeName: a: b" for one raised with the arguments a and b, where str(e)
// would be their tuple's repr), or "TypeName: <exception str() failed>" when
// str() itself fails.
std::string take_exception_text();

// `object.name(*args)`; null with the exception still pending on failure.
PyObject* call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args);

// `object.name(*args)`; a failure raises RuntimeError "<step>: <exception text>".
pyffi::PyResult<pyffi::Ref> call_host(PyObject* object, const char* name, std::initializer_list<PyObject*> args,
                                      std::string_view step);

// The value through the host's json.dumps and our reader; exceptions of the
// import and of dumps stay pending. A reading failure is the reader's text.
pyffi::PyResult<tl::expected<common::json::Value, std::string>> json_via_dumps(PyObject* value);

// "invalid trace_level {}; expected one of: generic, detailed, full_traces" as ValueError.
tl::unexpected<pyffi::ErrorSet> raise_invalid_trace_level(std::string_view given);

// Whether `level` is one of the three trace level names.
bool is_trace_level(std::string_view level);

}  // namespace vistrel_core::ffi::python
