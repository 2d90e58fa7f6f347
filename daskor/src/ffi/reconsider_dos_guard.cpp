/*
 * Exposes the core reconsideration guard to Python as a class whose two methods admit a filing and
 * later record its outcome. Both unpack and check their arguments first, then hand a lambda to
 * locked(), which runs it on the instance's guard under that instance's mutex. Admission results
 * leave as JSON text, so a refusal is an ordinary return value, while Python exceptions report bad
 * arguments or a poisoned guard. The type object comes from a builder passed to the type cell.
 */
#include "reconsider_dos_guard.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "exceptions.hpp"
#include "verification/filing_guard.hpp"

namespace daskor::ffi::python {

namespace {

// The core guard takes no lock; this one mutex makes each call's
// check-and-commit atomic for the Python threads sharing a guard. A call that
// fails half-way while holding it leaves the guard poisoned: its trackers
// may be half-updated, so every later call is refused.
struct GuardState {
  std::mutex mutex;
  // Read and written only with the mutex held. Nothing here sets it back to false, so a poisoned
  // instance stays refused until Python code creates a new one.
  bool poisoned = false;
  verification::ReconsiderDosGuard guard;
};

struct GuardHandle {
  // A std::mutex can be neither copied nor moved, so the state sits on the heap and the handle
  // stays movable; guard_new relies on that when it passes a temporary handle to wrap. locked()
  // dereferences the pointer without a null test.
  std::unique_ptr<GuardState> state = std::make_unique<GuardState>();
};
using GuardClass = pyffi::NativeClass<GuardHandle>;

constexpr const char* kPoisoned = "ReconsiderDosGuard mutex poisoned";

// Runs `body(guard)` under the guard's mutex; an escaping exception poisons
// the guard and is raised as RuntimeError.
template <class Body>
pyffi::PyResult<pyffi::Ref> locked(PyObject* self, Body&& body) {
  GuardState& state = *GuardClass::value(self).state;
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return pyffi::raise(PyExc_RuntimeError, kPoisoned);
  // Only a C++ exception poisons the guard. A body that returns a Python error as its result
  // passes straight through and leaves the flag unset.
  try {
    return std::forward<Body>(body)(state.guard);
  } catch (const std::exception& fault) {
    // The lock was taken outside the try block, so it is still held here and no waiting thread can
    // enter before the flag is set.
    state.poisoned = true;
    // The call that fails also carries the cause: a what() of "x" gives "ReconsiderDosGuard mutex
    // poisoned: x". Later calls get the bare text.
    return pyffi::raise(PyExc_RuntimeError, fmt::format("{}: {}", kPoisoned, fault.what()));
  } catch (...) {
    state.poisoned = true;
    return pyffi::raise(PyExc_RuntimeError, kPoisoned);
  }
}

constexpr pyffi::Signature kGuardConstructor{"ReconsiderDosGuard", "__new__", {}};

constexpr const char* kGuardDoc =
    "In-process guard consulted before a reconsideration filing is accepted:\n"
    "harassment clusters per (requester, target), a rolling budget per requester\n"
    "and a limit on filings in flight per event. The caller passes the time of\n"
    "every admission; nothing is stored.";

pyffi::PyResult<pyffi::Ref> guard_new(PyTypeObject* type, const pyffi::Args&) {
  // Each Python object gets its own mutex, trackers and flag, so poisoning one instance does not
  // affect another.
  return GuardClass::wrap(type, GuardHandle{});
}

constexpr pyffi::Param kAdmitParams[] = {{"event_id"}, {"requester_id"}, {"target_id"}, {"now_ms"}};
constexpr pyffi::Signature kAdmit{"ReconsiderDosGuard", "admit_filing", kAdmitParams};

pyffi::PyResult<pyffi::Ref> admit_filing(PyObject* self, const pyffi::Args& args) {
  std::string event_id, requester_id, target_id;
  std::uint64_t now_ms = 0;
  // Unpacks in the order of kAdmitParams. The three ids are all strings, so a swapped pair would
  // still compile. Failing here, before the lock, cannot poison the guard.
  if (!args.into(event_id, requester_id, target_id, now_ms)) return pyffi::error_set();
  return locked(self, [&](verification::ReconsiderDosGuard& guard) {
    auto admission = guard.admit_filing(event_id, requester_id, target_id, now_ms);
    // The JSON is built while the lock is still held, so an exception thrown here poisons the
    // guard even though the admission has already been decided.
    return pyffi::to_python(verification::admit_filing_result_json(verification::AdmitFilingResult::of(admission)));
  });
}

constexpr pyffi::Param kOutcomeParams[] = {{"event_id"}, {"requester_id"}, {"outcome"}};
constexpr pyffi::Signature kOutcome{"ReconsiderDosGuard", "record_outcome", kOutcomeParams};

pyffi::PyResult<pyffi::Ref> record_outcome(PyObject* self, const pyffi::Args& args) {
  std::string event_id, requester_id, outcome_text;
  if (!args.into(event_id, requester_id, outcome_text)) return pyffi::error_set();
  verification::FilingOutcome outcome;
  // The match is exact: "Successful" with a capital ends in the ValueError. Every branch assigns
  // outcome or returns, and an unknown word is refused before the guard is touched.
  if (outcome_text == "successful")
    outcome = verification::FilingOutcome::Successful;
  else if (outcome_text == "rejected" || outcome_text == "withdrawn")
    outcome = verification::FilingOutcome::Rejected;
  else
    return pyffi::raise(PyExc_ValueError,
                        fmt::format("outcome must be 'successful', 'rejected', or 'withdrawn', got {}",
                                    common::debug_quoted(outcome_text)));
  return locked(self, [&](verification::ReconsiderDosGuard& guard) {
    guard.record_outcome(event_id, requester_id, outcome);
    return pyffi::Ref::none();
  });
}

// Reads no state and takes no lock, so it also works on a poisoned guard.
PyObject* guard_repr(PyObject*) { return PyUnicode_FromString("ReconsiderDosGuard()"); }

pyffi::TypeCell guard_type_cell;

}  // namespace

pyffi::PyResult<PyTypeObject*> reconsider_dos_guard_type() {
  return guard_type_cell.get([] {
    static const char* doc = pyffi::docstring(kGuardConstructor, "ReconsiderDosGuard", false, kGuardDoc);
    // Static because CPython's method objects keep pointing at these entries for as long as the
    // type exists.
    static PyMethodDef methods[] = {
        pyffi::method_def<kAdmit, admit_filing>(
            "Admits or refuses one filing at now_ms (milliseconds since the epoch): compact JSON\n"
            "{\"admitted\":true} or {\"admitted\":false,\"rejection\":{<variant>:{...}}}. Checks run\n"
            "harassment cluster, actor budget, per-event limit; a refusal changes nothing."),
        pyffi::method_def<kOutcome, record_outcome>(
            "Releases the event's slot; \"successful\" also gives the requester back its newest\n"
            "budget time. \"rejected\" and \"withdrawn\" only release the slot."),
        pyffi::kEndOfMethods,
    };
    return GuardClass::create_type(pyffi::ClassSpec{
        .qualified_name = "daskor.ReconsiderDosGuard",
        .doc = doc,
        .constructor = pyffi::constructor<kGuardConstructor, guard_new>(),
        .methods = methods,
        .repr = &guard_repr,
    });
  });
}

}  // namespace daskor::ffi::python
