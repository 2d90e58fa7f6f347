// VistrelClient: component events in, outcome dictionaries out. The capture
// logic lives in vistrel_core/capture; this file takes the host's values,
// calls the host engine's methods on the cohabitation road, and waits on the
// engine's runtime (interpreter lock released) on the sovereign road.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "classes.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/engine_slot.hpp"
#include "host_calls.hpp"
#include "pyffi/wait.hpp"
#include "vistrel_core/capture/batch.hpp"
#include "vistrel_core/capture/client.hpp"
#include "vistrel_core/capture/consent.hpp"

namespace vistrel_core::ffi::python {

namespace {

namespace capture = vistrel_core::capture;

constexpr std::string_view kBindingTarget = "vistrel_core::ffi::python";

constexpr const char* kNoProcessEngine =
    "no process Engine — host must construct daskor.Engine first. For pip cohabitation (two-wheel deployment) "
    "pass engine=<host_engine> to VistrelClient.";
constexpr const char* kNoRuntime = "daskor runtime handle not available";
// Consent attestations live in the engine's key directory, which a host
// engine object does not offer; taking the key and ignoring it would store
// traces whose consent was withdrawn.
constexpr const char* kAttestedConsentNeedsSovereign =
    "consent_attesting_key_id cannot be honoured with engine=<host_engine>: consent attestations are read "
    "from this process's engine directory, which the cohabitation path has no access to; pass "
    "consent_timestamp alone, or construct the client without engine=";

// Holds one of two roads, chosen once in client_new: either cohabitation with host_engine, or
// sovereign. The methods test cohabitation and otherwise dereference sovereign without a further
// test, so exactly one of the two has to be set.
struct ClientHandle {
  std::shared_ptr<capture::CohabitationCapture> cohabitation;
  pyffi::Ref host_engine;  // set with `cohabitation`
  std::shared_ptr<capture::SovereignClient> sovereign;
};
using ClientClass = pyffi::NativeClass<ClientHandle>;

// The order here is the order in which client_new unpacks its values. A new parameter has to go
// into both lists at the same position.
constexpr pyffi::Param kConstructorParams[] = {
    {"consent_timestamp"},
    {"trace_level"},
    {"engine", "None"},
    {"trace_schema_version", "..."},
    {"deployment_profile", "None"},
    {"consent_attesting_key_id", "None"},
    {"local_copy_dir", "None"},
    {"deployment_region", "None"},
    {"deployment_type", "None"},
    {"agent_role", "None"},
    {"agent_template", "None"},
    {"share_location", "False"},
    {"user_location", "None"},
    {"user_timezone", "None"},
    {"user_latitude", "None"},
    {"user_longitude", "None"},
};
constexpr pyffi::Signature kConstructor{"VistrelClient", "__new__", kConstructorParams};

// Rounds to one decimal and returns text, so 52.5163 becomes "52.5". A tenth of a degree of
// latitude is about 11 km, which keeps a shared position coarse.
std::string coarse_degrees(double degrees) { return fmt::format("{:.1f}", degrees); }

// Arguments are checked in order: trace level, deployment profile, then the choice of engine. The
// client is built only after these pass, so a refused call leaves no half-made handle behind.
pyffi::PyResult<pyffi::Ref> client_new(PyTypeObject* type, const pyffi::Args& args) {
  std::optional<std::string> consent_timestamp;
  std::string trace_level;
  pyffi::Ref engine;
  // Used when the caller leaves the argument out; the signature shows "..." in its place, so the
  // value is set here alone.
  std::string trace_schema_version = "2.7.9";
  pyffi::Ref deployment_profile;
  std::optional<std::string> consent_attesting_key_id, local_copy_dir, deployment_region, deployment_type, agent_role,
      agent_template;
  bool share_location = false;
  std::optional<std::string> user_location, user_timezone;
  std::optional<double> user_latitude, user_longitude;
  if (!args.into(consent_timestamp, trace_level, engine, trace_schema_version, deployment_profile,
                 consent_attesting_key_id, local_copy_dir, deployment_region, deployment_type, agent_role,
                 agent_template, share_location, user_location, user_timezone, user_latitude, user_longitude))
    return pyffi::error_set();

  if (!is_trace_level(trace_level)) return raise_invalid_trace_level(trace_level);

  capture::ClientSettings settings;
  if (deployment_profile && deployment_profile.get() != Py_None) {
    // The result has two layers. A failed outer one means a Python exception is already pending; a
    // failed inner one carries a parse error as text, which is raised here as ValueError.
    auto profile = json_via_dumps(deployment_profile.get());
    if (!profile) return pyffi::error_set();
    if (!*profile)
      return pyffi::raise(PyExc_ValueError,
                          fmt::format("deployment_profile: failed to parse as JSON: {}", profile->error()));
    settings.deployment_profile = std::move(**profile);
  }
  // A non-generic level is only warned about; construction goes on.
  if (trace_level != "generic") {
    VLOG_WARN(kBindingTarget, {{"trace_level", trace_level}},
              "VistrelClient constructed with NullScrubber at non-generic trace level — pre-scrub on the agent "
              "side or pass a scrubber to the engine. PII egress handled by correlation fuzz invariant + shim-side "
              "trace-level gating; a relay does not scrub again.");
  }

  daskor::trace::CorrelationMetadata correlation;
  correlation.deployment_region = deployment_region;
  correlation.deployment_type = deployment_type;
  correlation.agent_role = agent_role;
  correlation.agent_template = agent_template;
  // Location values are dropped unless the caller opts in, so user_latitude without
  // share_location=True has no effect. The deployment and agent fields above are passed on either
  // way.
  if (share_location) {
    correlation.user_location = user_location;
    correlation.user_timezone = user_timezone;
    // Only the coordinates are rounded; user_location and user_timezone are passed on as the
    // caller wrote them.
    if (user_latitude) correlation.user_latitude = coarse_degrees(*user_latitude);
    if (user_longitude) correlation.user_longitude = coarse_degrees(*user_longitude);
  }
  settings.correlation_metadata = capture::correlation_json(correlation);
  settings.trace_level = trace_level;
  settings.trace_schema_version = std::move(trace_schema_version);
  settings.consent_timestamp = std::move(consent_timestamp);
  settings.consent_attesting_key_id = std::move(consent_attesting_key_id);
  if (local_copy_dir) settings.local_copy_dir = std::filesystem::path(*local_copy_dir);

  ClientHandle handle;
  // An omitted engine and an explicit None both lead to the sovereign road.
  if (engine && engine.get() != Py_None) {
    // Tested before settings is moved into the capture object, after which its fields could no
    // longer be relied on.
    if (settings.consent_attesting_key_id) return pyffi::raise(PyExc_ValueError, kAttestedConsentNeedsSovereign);
    handle.cohabitation = std::make_shared<capture::CohabitationCapture>(std::move(settings));
    handle.host_engine = std::move(engine);
  } else {
    // The engine is looked up once, at construction, and handed to the client. Captures therefore
    // stay with this engine even if the process slot changes later.
    auto live = daskor::engine::EngineSlot::process().live();
    if (!live) return pyffi::raise(PyExc_RuntimeError, kNoProcessEngine);
    handle.sovereign = std::make_shared<capture::SovereignClient>(std::move(settings), std::move(live));
  }
  return ClientClass::wrap(type, std::move(handle));
}

// ---- component validation -----------------------------------------------

// The item of `dict` under `key`: borrowed, null when absent (no exception)
// or on a lookup failure (exception pending).
PyObject* dict_item(PyObject* dict, const char* key) {
  // Building the key can fail too. That also returns null with an exception pending, so callers
  // must ask PyErr_Occurred() before they treat null as "absent".
  auto name = pyffi::check(PyUnicode_FromString(key));
  if (!name) return nullptr;
  // PyDict_GetItem would swallow errors from hashing or comparing keys; this variant reports them.
  return PyDict_GetItemWithError(dict, name->get());
}

// None counts as a wrong type, not as missing: {"timestamp": None} raises "must be a str", while a
// dict without the key raises "missing required field". An empty string is accepted.
pyffi::PyResult<std::string> required_text(PyObject* dict, const char* key) {
  PyObject* item = dict_item(dict, key);
  if (item == nullptr) {
    if (PyErr_Occurred()) return pyffi::error_set();
    return pyffi::raise(PyExc_ValueError, fmt::format("component dict missing required field \"{}\"", key));
  }
  if (!PyUnicode_Check(item))
    return pyffi::raise(PyExc_ValueError, fmt::format("component field \"{}\" must be a str", key));
  return pyffi::from_python<std::string>(item);
}

pyffi::PyResult<std::optional<std::string>> optional_text(PyObject* dict, const char* key) {
  PyObject* item = dict_item(dict, key);
  if (item == nullptr && PyErr_Occurred()) return pyffi::error_set();
  // An absent key and None give the same empty result, but an empty string is kept as a value.
  if (item == nullptr || item == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(item))
    return pyffi::raise(PyExc_ValueError, fmt::format("component field \"{}\" must be a str or None", key));
  auto text = pyffi::from_python<std::string>(item);
  if (!text) return pyffi::error_set();
  return std::optional<std::string>(std::move(*text));
}

// Copies a component dict into an event that holds no Python objects. Fields are read in a fixed
// order, so with several bad ones the first read is the one reported. Unknown keys are ignored,
// and an unknown event_type is not an error here: it passes through and is left to the capture's
// own "rejected" outcome.
pyffi::PyResult<capture::ComponentEvent> component_event(PyObject* dict) {
  capture::ComponentEvent event;
  auto event_type = required_text(dict, "event_type");
  if (!event_type) return pyffi::error_set();
  auto thought_id = required_text(dict, "thought_id");
  if (!thought_id) return pyffi::error_set();
  auto timestamp = required_text(dict, "timestamp");
  if (!timestamp) return pyffi::error_set();
  auto agent_id_hash = required_text(dict, "agent_id_hash");
  if (!agent_id_hash) return pyffi::error_set();
  auto task_id = optional_text(dict, "task_id");
  if (!task_id) return pyffi::error_set();
  auto trace_level = optional_text(dict, "trace_level");
  if (!trace_level) return pyffi::error_set();
  PyObject* data = dict_item(dict, "data");
  if (data == nullptr && PyErr_Occurred()) return pyffi::error_set();
  // Missing data and None are both allowed and leave event.data at its default.
  if (data != nullptr && data != Py_None) {
    auto value = json_via_dumps(data);
    if (!value) return pyffi::error_set();
    // Here the inner layer failed: the text from dumps could not be read as JSON. An object that
    // dumps itself refuses has already left through the test above.
    if (!*value)
      return pyffi::raise(PyExc_ValueError,
                          fmt::format("component field \"data\" is not JSON-serializable: {}", value->error()));
    event.data = std::move(**value);
  }
  event.event_type = std::move(*event_type);
  event.thought_id = std::move(*thought_id);
  event.timestamp = std::move(*timestamp);
  event.agent_id_hash = std::move(*agent_id_hash);
  event.task_id = std::move(*task_id);
  event.trace_level = std::move(*trace_level);
  return event;
}

// ---- outcomes ---------------------------------------------------------------

pyffi::PyResult<pyffi::Ref> outcome_dict(const capture::CaptureOutcome& outcome) {
  using O = capture::CaptureOutcome;
  // There is one handler per outcome and no catch-all, so a new alternative in CaptureOutcome
  // fails to compile until it gets a dictionary here.
  return std::visit(
      common::Overloaded{
          [](const O::Opened&) { return pyffi::DictBuilder().set("outcome", "opened").finish(); },
          [](const O::Appended&) { return pyffi::DictBuilder().set("outcome", "appended").finish(); },
          [](const O::Rejected& r) {
            // raw is the event type that was not recognised, returned so that the host can see
            // what it sent.
            return pyffi::DictBuilder().set("outcome", "rejected").set("raw", r.raw).finish();
          },
          [](const O::ConsentBlocked& c) {
            return pyffi::DictBuilder().set("outcome", "consent_blocked").set("reason", std::string(c.reason)).finish();
          },
          [](const O::SealedAndPersisted& s) {
            return pyffi::DictBuilder()
                .set("outcome", "sealed_and_persisted")
                .set("trace_id", s.trace_id)
                .set("trace_events_inserted", s.trace_events_inserted)
                .set("signatures_verified", s.signatures_verified)
                .finish();
          },
      },
      outcome.value);
}

// ---- the cohabitation road --------------------------------------------------

pyffi::PyResult<std::uint64_t> summary_count(PyObject* summary, const char* key) {
  PyObject* item = dict_item(summary, key);
  // A missing count is an error, not zero, so that a host engine with a different summary format
  // is noticed instead of reported as having stored nothing.
  if (item == nullptr) {
    if (PyErr_Occurred()) return pyffi::error_set();
    return pyffi::raise(PyExc_RuntimeError, fmt::format("receive_and_persist summary missing '{}'", key));
  }
  return pyffi::from_python<std::uint64_t>(item);
}

// Runs one capture against the host engine. An event that does not complete a trace returns early
// and makes no engine call. A completed trace goes through consent, key id, signature, batch,
// local copy and storage in that order, with each step needing the result of an earlier one.
pyffi::PyResult<pyffi::Ref> capture_cohabiting(ClientHandle& handle, capture::ComponentEvent event) {
  capture::CohabitationCapture& cohab = *handle.cohabitation;
  PyObject* engine = handle.host_engine.get();
  auto accepted = cohab.accept(std::move(event));
  using A = capture::AcceptOutcome;
  if (std::holds_alternative<A::Opened>(accepted.value)) return outcome_dict({capture::CaptureOutcome::Opened{}});
  if (std::holds_alternative<A::Appended>(accepted.value)) return outcome_dict({capture::CaptureOutcome::Appended{}});
  if (auto* rejected = std::get_if<A::Rejected>(&accepted.value))
    return outcome_dict({capture::CaptureOutcome::Rejected{std::move(rejected->raw)}});

  // There are three results: an error when the trace cannot be made canonical, an empty value when
  // consent is lacking, or the trace with its signing bytes.
  auto prepared = cohab.prepare(std::move(std::get<A::Complete>(accepted.value).trace));
  if (!prepared) return pyffi::raise(PyExc_RuntimeError, fmt::format("canonical_bytes: {}", prepared.error()));
  // Lack of consent is an ordinary outcome, not an exception. It is settled before the engine is
  // called, so a blocked trace is neither signed nor stored.
  if (!*prepared) return outcome_dict({capture::CaptureOutcome::ConsentBlocked{capture::kNoConsent}});
  // This refers into `prepared`, which must therefore stay alive and unassigned until the function
  // returns.
  capture::CohabitationCapture::Prepared& ready = **prepared;

  auto key_id_object = call_host(engine, "local_key_id", {}, "engine.local_key_id()");
  if (!key_id_object) return pyffi::error_set();
  auto key_id = pyffi::from_python<std::string>(key_id_object->get());
  if (!key_id) return pyffi::error_set();

  // The bytes signed are those that prepare() made. The trace must not be altered between that
  // call and seal_and_batch.
  auto message = pyffi::bytes_to_python(ready.signing_bytes);
  if (!message) return pyffi::error_set();
  auto signature_object = call_host(engine, "local_sign", {message->get()}, "engine.local_sign");
  if (!signature_object) return pyffi::error_set();
  auto signature = pyffi::from_python<pyffi::Bytes>(signature_object->get());
  if (!signature) return pyffi::error_set();
  // Checked before the batch is built, so a signature of another length stops the capture before a
  // local copy is written or the engine is asked to store.
  if (signature->size() != 64)
    return pyffi::raise(PyExc_RuntimeError,
                        fmt::format("engine.local_sign returned {} bytes, expected 64", signature->size()));

  auto batch = cohab.seal_and_batch(ready, *signature, std::move(*key_id));
  if (!batch) return pyffi::raise(PyExc_RuntimeError, fmt::format("build_batch_bytes: {}", batch.error().message()));
  // The local copy comes before storage, so the copy can exist for a batch that the engine then
  // refuses. It receives the same batch that is sent to the engine.
  cohab.write_local_copy(ready.trace.trace_id, *batch);

  auto body = pyffi::bytes_to_python(*batch);
  if (!body) return pyffi::error_set();
  auto summary = call_host(engine, "receive_and_persist", {body->get()}, "engine.receive_and_persist");
  if (!summary) return pyffi::error_set();
  // A host object may return anything, and the lookups below need a real dict.
  if (!PyDict_Check(summary->get())) return pyffi::wrong_type(summary->get(), "dict");
  // The batch has been handed over by now. An exception from reading the counts concerns the
  // summary, not the storing.
  auto inserted = summary_count(summary->get(), "trace_events_inserted");
  if (!inserted) return pyffi::error_set();
  auto verified = summary_count(summary->get(), "signatures_verified");
  if (!verified) return pyffi::error_set();
  VLOG_DEBUG(kBindingTarget,
             {{"trace_id", ready.trace.trace_id}, {"trace_events", *inserted}, {"signatures_verified", *verified}},
             "client (cohabitation) sealed and persisted trace");
  // The trace id is moved out only here, after the log line above has read it.
  return outcome_dict(
      {capture::CaptureOutcome::SealedAndPersisted{std::move(ready.trace.trace_id), *inserted, *verified}});
}

// ---- methods ----------------------------------------------------------------

std::shared_ptr<common::Runtime> live_runtime() { return daskor::engine::EngineSlot::process().current_runtime(); }

// The client's engine may serve a capture: not in a forked child, whose
// engine runtime has no threads to finish the wait (raised as the engine
// raises it, daskor.EngineUsedAcrossFork), and not once closed (its runtime
// is gone, whatever engine the process has now).
pyffi::PyResult<void> ensure_engine_usable(const daskor::engine::EngineCell& engine) {
  auto usable = engine.check_usable();
  // Both conditions are needed: the first asks the client's own engine, the second asks whether
  // the process still has a runtime.
  if (usable && live_runtime()) return {};
  if (!usable && usable.error().is<daskor::engine::EngineUseError::UsedAcrossFork>()) {
    // The exception class is fetched from the daskor module so that a host's `except
    // daskor.EngineUsedAcrossFork` catches it. If the import or the attribute lookup fails, that
    // exception is raised instead.
    auto daskor_module = pyffi::check(PyImport_ImportModule("daskor"));
    if (!daskor_module) return pyffi::error_set();
    auto used_across_fork = pyffi::check(PyObject_GetAttrString(daskor_module->get(), "EngineUsedAcrossFork"));
    if (!used_across_fork) return pyffi::error_set();
    return pyffi::raise(used_across_fork->get(), usable.error().message());
  }
  // A missing runtime and unusable states other than the fork case end in this one message.
  return pyffi::raise(PyExc_RuntimeError, kNoRuntime);
}

constexpr pyffi::Param kCaptureParams[] = {{"component"}};
constexpr pyffi::Signature kCapture{"VistrelClient", "capture_event", kCaptureParams};

pyffi::PyResult<pyffi::Ref> capture_event(PyObject* self, const pyffi::Args& args) {
  PyObject* component = args.raw(0);
  // Subclasses of dict pass, but other mapping types do not, since the fields are read with the
  // dict API.
  if (!PyDict_Check(component)) {
    (void)pyffi::wrong_type(component, "dict");
    return args.argument_error(0);
  }
  // The event is copied out of Python while the interpreter lock is held, so the wait below, which
  // releases it, touches no Python object of the caller.
  auto event = component_event(component);
  if (!event) return pyffi::error_set();
  ClientHandle& handle = ClientClass::value(self);
  // This road is taken before the engine check because it uses only the host's object and needs no
  // process engine.
  if (handle.cohabitation) return capture_cohabiting(handle, std::move(*event));

  // The client is shared for the wait: the host may drop its object meanwhile.
  std::shared_ptr<capture::SovereignClient> client = handle.sovereign;
  // The capture runs on the engine the client was built on.
  if (!ensure_engine_usable(*client->engine())) return pyffi::error_set();
  auto outcome = pyffi::wait_on(client->engine()->runtime(), client->capture(std::move(*event)));
  // Failures become RuntimeError, whereas a rejected event or lacking consent comes back as a
  // normal outcome dictionary.
  if (!outcome) return pyffi::raise(PyExc_RuntimeError, fmt::format("capture_event: {}", outcome.error().message()));
  return outcome_dict(*outcome);
}

constexpr pyffi::Param kSweepParams[] = {{"max_age_secs", "3600"}};
constexpr pyffi::Signature kSweep{"VistrelClient", "orphan_sweep", kSweepParams};

pyffi::PyResult<pyffi::Ref> orphan_sweep(PyObject* self, const pyffi::Args& args) {
  // The value used when the argument is omitted; it has to agree with the "3600" that kSweepParams
  // shows.
  std::uint64_t max_age_secs = 3600;
  if (!args.into(max_age_secs)) return pyffi::error_set();
  ClientHandle& handle = ClientClass::value(self);
  if (handle.cohabitation) return pyffi::to_python(handle.cohabitation->sweep_orphans(max_age_secs));
  // The sweep needs no wait, yet it has the same guard as a capture: once the engine is closed, or
  // in a forked child, it raises instead of returning a count.
  if (!ensure_engine_usable(*handle.sovereign->engine())) return pyffi::error_set();
  return pyffi::to_python(handle.sovereign->sweep_orphans(max_age_secs));
}

pyffi::TypeCell client_type_cell;

constexpr const char* kClientDoc =
    "Client-mode handle that assembles an agent's component events into sealed, signed,\n"
    "stored traces. Without engine= it uses this process's daskor.Engine (its platform\n"
    "signer and ingest); with engine=<host engine> it signs through engine.local_sign and\n"
    "stores through engine.receive_and_persist, taking consent from consent_timestamp alone.";

}  // namespace

pyffi::PyResult<PyTypeObject*> vistrel_client_type() {
  return client_type_cell.get([] {
    static const char* doc = pyffi::docstring(kConstructor, "VistrelClient", false, kClientDoc);
    // Static because the type's method descriptors point into this table for as long as the type
    // exists.
    static PyMethodDef methods[] = {
        pyffi::method_def<kCapture, capture_event>(
            "Adds one component event (a dict) to its thought's trace; ACTION_RESULT completes,\n"
            "seals and stores the trace. Returns {'outcome': ...} and what goes with it."),
        pyffi::method_def<kSweep, orphan_sweep>(
            "Drops in-flight traces opened more than max_age_secs ago (or with an unreadable\n"
            "timestamp); returns how many went."),
        pyffi::kEndOfMethods,
    };
    return ClientClass::create_type(pyffi::ClassSpec{
        .qualified_name = "vistrel_core.VistrelClient",
        .doc = doc,
        .constructor = pyffi::constructor<kConstructor, client_new>(),
        .methods = methods,
    });
  });
}

}  // namespace vistrel_core::ffi::python
