// The engine object init_wendril_runtime is given: any object that hands
// out the engine's capsules by method name (a daskor.Engine, or a wrapper
// that passes its methods on), checked in the order and with the texts the
// module has always given. The capsules are this library's own, so they
// name one engine cell of this process, and that cell is what the transport
// shares: its runtime, directory, queue and services, never a store handle.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binding.hpp"
#include "common/log.hpp"
#include "daskor/engine/capsules.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/engine_handle.hpp"
#include "daskor/engine/engine_slot.hpp"

namespace wendril::ffi::python {

namespace {

constexpr std::string_view kLog = "wendril::ffi::python";

// A pending Python error as "TypeName: message".
std::string rendered_error() { return pyffi::take_pending_error_text("unknown error"); }

// Whether the attribute can be looked up (any failure of the lookup counts as none).
bool has_method(PyObject* engine, const char* name) {
  PyObject* attribute = PyObject_GetAttrString(engine, name);
  if (attribute == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(attribute);
  return true;
}

// The value of a capsule checked by type, name and version; valid while the
// capsule is held.
template <class T>
pyffi::PyResult<T*> open_checked(PyObject* capsule, const char* method, const char* tag, std::string_view floor) {
  if (!PyCapsule_CheckExact(capsule))
    return pyffi::raise(PyExc_TypeError,
                        fmt::format("engine.{}() did not return a PyCapsule (got '{}' object is not an instance of "
                                    "'PyCapsule'); daskor {} cohabitation contract violated",
                                    method, pyffi::type_name(capsule), floor));
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) PyErr_Clear();
  if (name == nullptr || std::strcmp(name, tag) != 0)
    return pyffi::raise(PyExc_TypeError, fmt::format("engine.{}() returned a capsule named {} where {} was expected",
                                                     method, name ? name : "(none)", tag));
  auto value = pyffi::open_capsule<T>(capsule, tag, daskor::engine::kCapsuleVersion);
  if (!value) {
    const std::string why = rendered_error();
    return pyffi::raise(PyExc_TypeError, fmt::format("engine.{}(): {}", method, why));
  }
  return *value;
}

constexpr std::string_view kRequiredFloor = "2.7.0+";

// A required capsule's value, copied out of it.
template <class T>
pyffi::PyResult<T> required_capsule(PyObject* engine, const char* method, const char* tag) {
  auto capsule = pyffi::check(PyObject_CallMethod(engine, method, nullptr));
  if (!capsule)
    return pyffi::raise(PyExc_TypeError,
                        fmt::format("engine doesn't expose {} method (daskor 2.7.0+ cohabitation surface required): {}",
                                    method, rendered_error()));
  auto value = open_checked<T>(capsule->get(), method, tag, kRequiredFloor);
  if (!value) return pyffi::error_set();
  return **value;
}

enum class Optional { not_exposed, unavailable, present };

// An optional capsule: not exposed, unavailable (the method raised
// ValueError whose text is exactly its marker), or present; any other
// outcome raises.
template <class T>
pyffi::PyResult<Optional> optional_capsule(PyObject* engine, const char* method, const char* tag, const char* marker,
                                           std::string_view floor) {
  if (!has_method(engine, method)) return Optional::not_exposed;
  auto capsule = pyffi::check(PyObject_CallMethod(engine, method, nullptr));
  if (!capsule) {
    auto error = pyffi::take_pending_error();
    if (error.value && PyErr_GivenExceptionMatches(error.type.get(), PyExc_ValueError) &&
        pyffi::to_text(error.value.get()) == marker)
      return Optional::unavailable;
    pyffi::restore_pending_error(std::move(error));
    return pyffi::raise(PyExc_TypeError, fmt::format("engine.{}() raised: {}", method, rendered_error()));
  }
  if (!open_checked<T>(capsule->get(), method, tag, floor)) return pyffi::error_set();
  return Optional::present;
}

// The runtime the capsules share, once every capsule the transport needs
// was asked for and checked, in their order.
pyffi::PyResult<std::shared_ptr<common::Runtime>> checked_capsules(PyObject* engine) {
  namespace eng = daskor::engine;
  if (!has_method(engine, "runtime_handle_capsule"))
    return pyffi::raise(PyExc_RuntimeError,
                        "daskor 2.8.0+ is required to share the engine's runtime across separately loaded native "
                        "modules — your daskor version doesn't expose runtime_handle_capsule. Upgrade daskor to "
                        ">=2.8.0,<3, or run the transport in the same extension module as the engine.");
  auto runtime = required_capsule<eng::RuntimeShare>(engine, "runtime_handle_capsule", eng::kRuntimeHandleCapsule);
  if (!runtime) return pyffi::error_set();
  if (!has_method(engine, "executor_capsule"))
    return pyffi::raise(PyExc_RuntimeError,
                        "daskor v3.13.0+ required for ABI-stable async cohabitation — your daskor version doesn't "
                        "expose executor_capsule. Upgrade daskor to >=3.13.0,<4.");
  {
    auto capsule = pyffi::check(PyObject_CallMethod(engine, "executor_capsule", nullptr));
    if (!capsule)
      return pyffi::raise(PyExc_TypeError,
                          fmt::format("engine doesn't expose executor_capsule method (daskor 2.7.0+ cohabitation "
                                      "surface required): {}",
                                      rendered_error()));
    auto executor =
        open_checked<eng::ExecutorShare>(capsule->get(), "executor_capsule", eng::kExecutorCapsule, kRequiredFloor);
    if (!executor) return pyffi::error_set();
    const AsyncExecutor* record = (*executor)->executor();
    const std::uint32_t version = record && record->vtable ? record->vtable->abi_version : 0;
    if (version != 1)
      return pyffi::raise(PyExc_RuntimeError,
                          fmt::format("daskor executor_capsule ABI version mismatch — capsule v{}, wendril expects "
                                      "v{}; upgrade daskor or pin wendril to a compatible floor",
                                      version, 1));
  }
  if (!required_capsule<eng::FederationDirectoryShare>(engine, "federation_directory_capsule",
                                                       eng::kFederationDirectoryCapsule))
    return pyffi::error_set();
  if (!required_capsule<eng::OutboundQueueShare>(engine, "outbound_queue_capsule", eng::kOutboundQueueCapsule))
    return pyffi::error_set();
  // Read for its contract only: the platform signer never signs envelopes.
  if (!required_capsule<eng::KeyringSignerHandle>(engine, "keyring_signer_capsule", eng::kKeyringSignerCapsule))
    return pyffi::error_set();
  auto scoring = optional_capsule<eng::TrustScoringShare>(engine, "trust_scoring_capsule", eng::kTrustScoringCapsule,
                                                          "trust_scoring_unavailable", "3.5.1");
  if (!scoring) return pyffi::error_set();
  if (*scoring == Optional::not_exposed)
    VLOG_WARN(kLog,
              "daskor.Engine does not expose trust_scoring_capsule() (daskor < 3.5.1); falling back to None posture "
              "for dispatch_inbound trust short-circuit. daskor 3.6.3 is the expected minimum; this branch indicates "
              "a forced-pin mismatch on the consumer side.");
  if (*scoring == Optional::unavailable)
    VLOG_INFO(kLog,
              "daskor.Engine raised trust_scoring_unavailable from trust_scoring_capsule(); no AdmissionGate installed "
              "— dispatch_inbound trust short-circuit stays structurally disabled (bootstrap-permissive default, same "
              "as WendrilConfig::trust_threshold = 0.0). The engine installs no admission gate, so no sender is "
              "dropped for its trust score.");
  // Without a local identity the transport is refused (its envelopes are
  // signed with it, never with the platform signer), so there is no
  // fall-back to announce: start_host refuses such an engine.
  if (!optional_capsule<eng::LocalSignerShare>(engine, "local_signer_capsule", eng::kLocalSignerCapsule,
                                               "local_signer_unavailable", "3.1.1"))
    return pyffi::error_set();
  return *runtime;
}

}  // namespace

pyffi::PyResult<std::shared_ptr<daskor::engine::EngineCell>> engine_cell_of(PyObject* engine) {
  auto runtime = checked_capsules(engine);
  if (!runtime) return pyffi::error_set();
  // A daskor.Engine's own cell; for another object, the process's open
  // engine, when the capsules it passed on are that engine's.
  auto module = pyffi::check(PyImport_ImportModule("daskor"));
  if (!module) return pyffi::error_set();
  auto type = pyffi::check(PyObject_GetAttrString(module->get(), "Engine"));
  if (!type) return pyffi::error_set();
  if (PyType_Check(type->get()))
    if (const auto* handle = pyffi::NativeClass<daskor::engine::EngineHandle>::value_if(
            engine, reinterpret_cast<PyTypeObject*>(type->get()));
        handle && handle->cell)
      return handle->cell;
  std::shared_ptr<daskor::engine::EngineCell> live;
  {
    // The slot's lock may be held by a construction that needs the interpreter.
    pyffi::AllowThreads released;
    live = daskor::engine::EngineSlot::process().live();
  }
  if (live && live->runtime() == *runtime) return live;
  return pyffi::raise(PyExc_TypeError,
                      fmt::format("init_wendril_runtime: the capsules of the '{}' given as engine belong to no open "
                                  "daskor.Engine of this process",
                                  pyffi::type_name(engine)));
}

}  // namespace wendril::ffi::python
