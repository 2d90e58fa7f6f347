#pragma once
// Keeping C++ exceptions out of the interpreter.
//
// Every entry from Python (function, method, constructor, module execution)
// runs under `guard_entry` (which also records that the thread holds the
// interpreter lock, see pyffi/gil.hpp): a C++ exception that reaches it becomes the
// process's internal-fault exception, `vistrel_runtime.InternalFault`, which
// derives from BaseException so ordinary `except Exception` handlers do not
// swallow it. If even that cannot be raised the process aborts with
// "uncaught panic at ffi boundary".
//
// A wait that Ctrl-C ended (pyffi::Interrupted, pyffi/result.hpp) is no
// fault: the guards pass on the KeyboardInterrupt it left pending.
//
// `contain_faults` is the narrower containment a module uses around its own
// work: it logs the fault at error level and raises the module's chosen class
// with "<prefix>: <fault text>".
//
// The guards own nothing; they borrow the body for the call. Thread-safety: the
// entries run with the interpreter lock held, as the interpreter calls them;
// raise_internal_fault needs it too.

#include <Python.h>

#include <exception>
#include <string_view>
#include <utility>

#include "pyffi/exceptions.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

// The fault text of an exception that carries no message of its own.
inline constexpr std::string_view kOpaqueFault = "(opaque panic payload)";

// The process's internal-fault class (BaseException subclass).
const ExceptionCell& internal_fault();

// Logs the error-level event for a fault caught at the binding boundary.
void log_caught_fault(std::string_view text) noexcept;

// Raises the internal fault with `text`; aborts the process if that fails.
void raise_internal_fault(std::string_view text) noexcept;

[[noreturn]] void abort_at_boundary() noexcept;

// Runs an entry's body and hands its result to the interpreter: a new
// reference, or null with the Python exception set.
template <class F>
PyObject* guard_entry(F&& body) noexcept {
  detail::LockHeld held;
  try {
    PyResult<Ref> result = std::forward<F>(body)();
    if (!result) return nullptr;
    return result->release();
  } catch (const Interrupted&) {
    return nullptr;  // the signal handler's exception is set
  } catch (const std::exception& fault) {
    raise_internal_fault(fault.what());
  } catch (...) {
    raise_internal_fault(kOpaqueFault);
  }
  return nullptr;
}

// Same for entries that report 0 / -1 (module execution, setters).
template <class F>
int guard_status(F&& body) noexcept {
  detail::LockHeld held;
  try {
    PyResult<void> result = std::forward<F>(body)();
    return result ? 0 : -1;
  } catch (const Interrupted&) {
    return -1;
  } catch (const std::exception& fault) {
    raise_internal_fault(fault.what());
  } catch (...) {
    raise_internal_fault(kOpaqueFault);
  }
  return -1;
}

tl::unexpected<ErrorSet> raise_contained_fault(const ExceptionCell& exception, std::string_view prefix,
                                               std::string_view text);

template <class F>
auto contain_faults(const ExceptionCell& exception, std::string_view prefix, F&& body)
    -> decltype(std::forward<F>(body)()) {
  try {
    return std::forward<F>(body)();
  } catch (const Interrupted&) {
    throw;  // not a fault: the entry's guard reports the pending exception
  } catch (const std::exception& fault) {
    return raise_contained_fault(exception, prefix, fault.what());
  } catch (...) {
    return raise_contained_fault(exception, prefix, kOpaqueFault);
  }
}

}  // namespace pyffi
