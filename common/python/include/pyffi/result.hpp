#pragma once
// Failures inside the binding layer follow the interpreter's own convention:
// the Python exception is set in the interpreter and the C++ side carries only
// the fact that it is set.
//
// ErrorSet and Interrupted are empty markers, safe from any thread; the
// functions that raise, check or take the pending error need the interpreter
// lock, and a PendingError owns its three references.

#include <Python.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pyffi/ref.hpp"

namespace pyffi {

// A Python exception is pending in the interpreter.
struct ErrorSet {};

// Thrown when a wait (pyffi::wait_on) was ended by a Python signal handler's
// exception (KeyboardInterrupt), which is pending in the interpreter. Not a
// std::exception, so that no handler of faults takes it for one: the entry
// guards (pyffi/fault.hpp) turn it back into ErrorSet.
struct Interrupted {};

template <class T>
using PyResult = tl::expected<T, ErrorSet>;

inline tl::unexpected<ErrorSet> error_set() { return tl::unexpected<ErrorSet>(ErrorSet{}); }

// Raises `type` with exactly one argument, the message, and returns the marker.
tl::unexpected<ErrorSet> raise(PyObject* type, std::string_view message);

// Wraps a new reference returned by the C API: null means an exception is set.
inline PyResult<Ref> check(PyObject* new_reference) {
  if (new_reference == nullptr) return error_set();
  return Ref::steal(new_reference);
}

// Returns 0/-1 status results of the C API as a PyResult.
inline PyResult<void> check_status(int status) {
  if (status < 0) return error_set();
  return {};
}

// The `__name__` of the object's type ("int", "NoneType", "Engine").
std::string type_name(PyObject* object);

// str() of an object; on failure the text "<unprintable>" and no pending error.
std::string to_text(PyObject* object);

// The pending exception, taken out of the interpreter (normalised), or an
// empty Ref when none is pending.
struct PendingError {
  Ref type;
  Ref value;
  Ref traceback;
};
PendingError take_pending_error();
void restore_pending_error(PendingError error);

// The pending exception as "TypeName: message", taken out of the interpreter
// so that nothing is left set; `when_none` when no exception is pending.
std::string take_pending_error_text(std::string_view when_none);

}  // namespace pyffi
