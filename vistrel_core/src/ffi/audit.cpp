// VistrelAudit: one audit entry per log_* call, hashed and signed through
// the host engine's methods and handed to it for its hash-chained log. The
// client computes only the SHA-256 of the engine's hashing form; canonical
// forms, the key and the chain are the engine's.
//
// Every step calls Python methods of the engine object, so the whole call
// runs under the interpreter lock on the caller's thread. The client keeps
// no state between calls; threads may share one.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "classes.hpp"
#include "common/display_text.hpp"
#include "daskor/engine/engine_slot.hpp"
#include "host_calls.hpp"
#include "vistrel_core/audit/entry.hpp"

namespace vistrel_core::ffi::python {

namespace {

constexpr const char* kNoProcessEngine =
    "no process Engine — host must construct daskor.Engine first. For pip cohabitation (two-wheel deployment) pass "
    "engine=<host_engine> to VistrelAudit.";
constexpr const char* kSovereignMissing =
    "VistrelAudit sovereign path not available at v0.3 — pass engine=<host_engine> to use the cohabitation path. "
    "Sovereign audit requires a DB-backed Engine and is a follow-up.";

// The two constructor forms differ only in whether host_engine is set. record() tests it on each
// call, so a client without a host engine can be built but cannot log.
struct AuditClient {
  std::string tenant_id;
  pyffi::Ref host_engine;  // none: the process engine, which cannot record
};
using AuditClass = pyffi::NativeClass<AuditClient>;
pyffi::TypeCell audit_cell;

constexpr pyffi::Param kAuditParams[] = {{"tenant_id"}, {"engine", "None"}};
constexpr pyffi::Signature kAuditConstructor{"VistrelAudit", "__new__", kAuditParams};

// A missing process engine is reported here, at construction, while the unsupported road without a
// host engine is reported by the first log_* call.
pyffi::PyResult<pyffi::Ref> audit_new(PyTypeObject* type, const pyffi::Args& args) {
  auto tenant = args.get<std::string>(0);
  if (!tenant) return pyffi::error_set();
  AuditClient client{std::move(*tenant), {}};
  PyObject* engine = args.raw(1);
  // An omitted argument arrives as a null pointer and an explicit None as Py_None; both select the
  // process engine.
  if (engine != nullptr && engine != Py_None) {
    client.host_engine = pyffi::Ref::borrow(engine);
  } else if (!daskor::engine::EngineSlot::process().live()) {
    return pyffi::raise(PyExc_RuntimeError, kNoProcessEngine);
  }
  return AuditClass::wrap(type, std::move(client));
}

// `engine.method(json)`, whose answer must be bytes.
pyffi::PyResult<std::vector<std::uint8_t>> engine_bytes(PyObject* engine, const std::string& json, const char* method,
                                                        std::string_view step) {
  // A failed conversion or host call leaves its Python exception pending, and error_set() passes
  // that on instead of raising a new one.
  auto text = pyffi::to_python(json);
  if (!text) return pyffi::error_set();
  auto result = call_host(engine, method, {text->get()}, step);
  if (!result) return pyffi::error_set();
  return pyffi::from_python<std::vector<std::uint8_t>>(result->get());
}

// Shared tail of the log_* methods. The entry grows in a fixed order: key id, hash, signature. Its
// JSON is written afresh before each engine call, so every form contains what was set up to then.
// Moving a step would hash or sign a different text from the one the engine later rebuilds. A
// failure before audit_record_entry returns without having asked the engine to store anything.
pyffi::PyResult<pyffi::Ref> record(PyObject* self, audit::AuditEvent event) {
  const AuditClient& client = AuditClass::value(self);
  if (!client.host_engine) return pyffi::raise(PyExc_RuntimeError, kSovereignMissing);
  // A plain pointer is enough, since the client object holds its own reference to the engine for
  // the length of the call.
  PyObject* engine = client.host_engine.get();

  // The signing key's id becomes the entry's actor, so it has to be known before the entry is
  // created and hashed.
  auto key = call_host(engine, "local_key_id", {}, "engine.local_key_id()");
  if (!key) return pyffi::error_set();
  auto actor = pyffi::from_python<std::string>(key->get());
  if (!actor) return pyffi::error_set();

  auto entry = audit::AuditEntry::now(std::move(event), *actor, client.tenant_id);
  auto hashing = engine_bytes(engine, entry.json(), "audit_canonicalize_for_hash", "engine.audit_canonicalize_for_hash");
  if (!hashing) return pyffi::error_set();
  // The hash must be in place before the signing form is requested below, because that form is
  // made from the entry's JSON at that moment.
  entry.set_hash_of(*hashing);

  auto signing =
      engine_bytes(engine, entry.json(), "audit_canonicalize_for_signing", "engine.audit_canonicalize_for_signing");
  if (!signing) return pyffi::error_set();
  auto to_sign = pyffi::to_python(*signing);
  if (!to_sign) return pyffi::error_set();
  auto signed_result = call_host(engine, "local_sign", {to_sign->get()}, "engine.local_sign");
  if (!signed_result) return pyffi::error_set();
  auto signature = pyffi::from_python<std::vector<std::uint8_t>>(signed_result->get());
  if (!signature) return pyffi::error_set();
  // The host engine can be any Python object with these methods, so the length is tested before
  // the signature enters the entry. An answer of 63 bytes raises RuntimeError and nothing is
  // recorded.
  if (signature->size() != 64)
    return pyffi::raise(PyExc_RuntimeError,
                        fmt::format("engine.local_sign returned {} bytes, expected 64", signature->size()));
  entry.set_signature(*signature);

  auto final_text = pyffi::to_python(entry.json());
  if (!final_text) return pyffi::error_set();
  // The engine's answer is dropped; only a raised exception counts as failure.
  if (!call_host(engine, "audit_record_entry", {final_text->get()}, "engine.audit_record_entry"))
    return pyffi::error_set();
  entry.log_recorded();

  // The entry is already in the engine's log at this point. An exception while building the answer
  // does not take it back, so the caller cannot read it as "not recorded".
  auto out = pyffi::check(PyDict_New());
  if (!out) return pyffi::error_set();
  auto id = pyffi::to_python(entry.entry_id());
  auto action = pyffi::to_python(entry.action_type());
  // The null tests come first so that the dereferences after them are reached only with valid
  // objects. PyDict_SetItemString takes its own reference, which leaves id and action to release
  // theirs on return.
  if (!id || !action || PyDict_SetItemString(out->get(), "entry_id", id->get()) != 0 ||
      PyDict_SetItemString(out->get(), "action_type", action->get()) != 0)
    return pyffi::error_set();
  return out;
}

// ---- the log_* methods ----------------------------------------------------------

constexpr pyffi::Param kActionParams[] = {{"action_type"}, {"thought_id"}, {"handler"},
                                          {"success"},     {"duration_ms"}, {"rationale", "None"}};
constexpr pyffi::Signature kAction{"VistrelAudit", "log_action", kActionParams};

pyffi::PyResult<pyffi::Ref> log_action(PyObject* self, const pyffi::Args& args) {
  std::string action_type, thought_id, handler;
  bool success = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> rationale;
  // Values are unpacked by position, so the variables must stand in the order of kActionParams. An
  // omitted rationale stays empty.
  if (!args.into(action_type, thought_id, handler, success, duration_ms, rationale)) return pyffi::error_set();
  // Both checks run before record(), so a refused call never reaches the engine. An empty handler
  // is let through.
  if (action_type.empty()) return pyffi::raise(PyExc_ValueError, "action_type must not be empty");
  if (thought_id.empty()) return pyffi::raise(PyExc_ValueError, "thought_id must not be empty");
  return record(self, audit::action_event(action_type, thought_id, handler, success, duration_ms, rationale));
}

constexpr pyffi::Param kConsentParams[] = {
    {"event_type"}, {"stream_id"}, {"consent_role"}, {"duration_days", "None"}};
constexpr pyffi::Signature kConsent{"VistrelAudit", "log_consent_event", kConsentParams};

pyffi::PyResult<pyffi::Ref> log_consent_event(PyObject* self, const pyffi::Args& args) {
  std::string event_type, stream_id, consent_role;
  std::optional<std::uint32_t> duration_days;
  if (!args.into(event_type, stream_id, consent_role, duration_days)) return pyffi::error_set();
  // The comparison is exact, so "Grant" is refused. duration_days is not tied to the event type: a
  // "revoke" with a duration is passed on as given.
  if (event_type != "grant" && event_type != "revoke" && event_type != "expire")
    return pyffi::raise(PyExc_ValueError, fmt::format("event_type must be one of: grant, revoke, expire — got {}",
                                                      common::debug_quoted(event_type)));
  return record(self, audit::consent_event(event_type, stream_id, consent_role, duration_days));
}

constexpr pyffi::Param kWbdParams[] = {{"deferral_reason"}, {"deferred_to"}, {"deferral_window_seconds"}};
constexpr pyffi::Signature kWbd{"VistrelAudit", "log_wbd", kWbdParams};

pyffi::PyResult<pyffi::Ref> log_wbd(PyObject* self, const pyffi::Args& args) {
  std::string reason, deferred_to;
  std::uint64_t window = 0;
  // Only the types are checked here; an empty reason or a window of 0 seconds goes into the entry
  // unchanged.
  if (!args.into(reason, deferred_to, window)) return pyffi::error_set();
  return record(self, audit::wisdom_based_deferral_event(reason, deferred_to, window));
}

constexpr pyffi::Param kIdentityParams[] = {{"field"}, {"old"}, {"new"}, {"operator_signature"}};
constexpr pyffi::Signature kIdentity{"VistrelAudit", "log_identity_change", kIdentityParams};

pyffi::PyResult<pyffi::Ref> log_identity_change(PyObject* self, const pyffi::Args& args) {
  std::string field, old_value, new_value, operator_signature;
  if (!args.into(field, old_value, new_value, operator_signature)) return pyffi::error_set();
  // operator_signature is one more text field of the event and is separate from the entry
  // signature that record() obtains from the engine.
  return record(self, audit::identity_change_event(field, old_value, new_value, operator_signature));
}

}  // namespace

pyffi::PyResult<PyTypeObject*> vistrel_audit_type() {
  return audit_cell.get([] {
    static const char* doc =
        pyffi::docstring(kAuditConstructor, "VistrelAudit", false,
                         "Typed audit-log client: one audit entry per log_* call, canonicalised, hashed and\n"
                         "signed through the host engine (engine=) and recorded into its hash-chained audit\n"
                         "log. Without engine= every log_* call fails: the process engine cannot record.");
    // Python's method descriptors keep pointers into this table, so it must live as long as the
    // type; hence static. The end marker closes the table, and new methods go above it.
    static PyMethodDef methods[] = {
        pyffi::method_def<kAction, log_action>("Records a handler action; returns {'entry_id', 'action_type'}."),
        pyffi::method_def<kConsent, log_consent_event>(
            "Records a consent event (grant, revoke or expire); returns {'entry_id', 'action_type'}."),
        pyffi::method_def<kWbd, log_wbd>("Records a wisdom-based deferral; returns {'entry_id', 'action_type'}."),
        pyffi::method_def<kIdentity, log_identity_change>(
            "Records an identity change; returns {'entry_id', 'action_type'}."),
        pyffi::kEndOfMethods,
    };
    return AuditClass::create_type(pyffi::ClassSpec{.qualified_name = "vistrel_core.VistrelAudit",
                                                    .doc = doc,
                                                    .constructor = pyffi::constructor<kAuditConstructor, audit_new>(),
                                                    .methods = methods});
  });
}

}  // namespace vistrel_core::ffi::python
