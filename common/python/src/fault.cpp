/*
 * Reports C++ faults to Python as pending exceptions and logs their text. The two noexcept raise
 * functions end the process when they cannot leave an exception pending, since their callers have
 * no other way to learn of the failure. raise_contained_fault returns an ErrorSet instead and uses
 * the exception class its caller chose.
 */
#include "pyffi/fault.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/log.hpp"

namespace pyffi {

namespace {
// As a child of BaseException this class passes through a plain "except Exception". The cell holds
// the address of the PyExc_BaseException variable and reads it only when the class is created.
constinit ExceptionCell internal_fault_cell{"vistrel_runtime.InternalFault", &PyExc_BaseException};
constexpr const char* kLogTarget = "pyffi";
}  // namespace

const ExceptionCell& internal_fault() { return internal_fault_cell; }

void log_caught_fault(std::string_view text) noexcept {
  try {
    VLOG_ERROR(kLogTarget, {{"panic", text}}, "panic caught at the Python binding boundary");
  } catch (...) {
    // Logging must never turn a contained fault into an abort.
  }
}

void abort_at_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

void raise_internal_fault(std::string_view text) noexcept {
  try {
    log_caught_fault(text);
    (void)internal_fault().raise(text);
    if (!PyErr_Occurred()) abort_at_boundary();
  } catch (...) {
    abort_at_boundary();
  }
}

void raise_runtime_shut_down() noexcept {
  try {
    (void)raise(PyExc_RuntimeError, kRuntimeShutDownText);
    if (!PyErr_Occurred()) abort_at_boundary();
  } catch (...) {
    abort_at_boundary();
  }
}

tl::unexpected<ErrorSet> raise_contained_fault(const ExceptionCell& exception, std::string_view prefix,
                                               std::string_view text) {
  // The log gets the bare text; the prefix appears only in the Python message.
  log_caught_fault(text);
  return exception.raise(fmt::format("{}: {}", prefix, text));
}

}  // namespace pyffi
