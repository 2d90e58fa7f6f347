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
// fault: the guards pass on the KeyboardInterrupt it left pending. Nor is a
// call that meets the end of the engine's runtime (common::RuntimeShutDown:
// the engine was closed before or during the call), which every module maps
// to its own error first; one that reaches the guard all the same is raised
// as RuntimeError kRuntimeShutDownText, and nothing is logged. The forced
// unwinding of a thread the interpreter ends (pyffi/gil.hpp) passes through
// every guard, which is why none of them is noexcept.
//
// `contain_faults` is the narrower containment a module uses around its own
// work: it logs the fault at error level and raises the module's chosen class
// with "<prefix>: <fault text>".
//
// The guards own nothing; they borrow the body for the call. Thread-safety: the
// entries run with the interpreter lock held, as the interpreter calls them;
// raise_internal_fault needs it too.

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <string_view>
#include <utility>

#include "common/task.hpp"
#include "pyffi/exceptions.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

// The fault text of an exception that carries no message of its own.
inline constexpr std::string_view kOpaqueFault = "(opaque panic payload)";

// What a call that met the end of the engine's runtime raises, when its
// module said nothing more of its own.
inline constexpr std::string_view kRuntimeShutDownText = "the engine's runtime is shut down (the engine was closed)";

// Raises RuntimeError kRuntimeShutDownText.
void raise_runtime_shut_down() noexcept;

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
PyObject* guard_entry(F&& body) {
  detail::LockHeld held;
  try {
    PyResult<Ref> result = std::forward<F>(body)();
    if (!result) return nullptr;
    return result->release();
  } catch (const Interrupted&) {
    return nullptr;  // the signal handler's exception is set
  } catch (const common::RuntimeShutDown&) {
    raise_runtime_shut_down();
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread (pyffi/gil.hpp): not ours to stop
  } catch (const std::exception& fault) {
    raise_internal_fault(fault.what());
  } catch (...) {
    raise_internal_fault(kOpaqueFault);
  }
  return nullptr;
}

// Same for entries that report 0 / -1 (module execution, setters).
template <class F>
int guard_status(F&& body) {
  detail::LockHeld held;
  try {
    PyResult<void> result = std::forward<F>(body)();
    return result ? 0 : -1;
  } catch (const Interrupted&) {
    return -1;
  } catch (const common::RuntimeShutDown&) {
    raise_runtime_shut_down();
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread (pyffi/gil.hpp): not ours to stop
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
  } catch (const common::RuntimeShutDown&) {
    throw;  // not a fault either: the module's mapping, or the entry's guard, says so
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& fault) {
    return raise_contained_fault(exception, prefix, fault.what());
  } catch (...) {
    return raise_contained_fault(exception, prefix, kOpaqueFault);
  }
}

}  // namespace pyffi
