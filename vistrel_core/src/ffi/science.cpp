// process_trace_batch: one detection event per trace, signed and stored
// through the host engine's methods. A trace that fails any step is skipped
// with one line on stderr; the batch goes on.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "crypto/sha.hpp"
#include "host_calls.hpp"
#include "vistrel_core/signing/event.hpp"

namespace vistrel_core::ffi::python {

namespace {

namespace signing = vistrel_core::signing;
namespace json = common::json;

// The detector name and the version below are copied into each scored detection and from there
// into the signed bytes, so a change to either changes what new events sign.
constexpr std::string_view kDetector = "manifold_conformity";
constexpr std::string_view kScienceVersion = "1.4.2";
// Cuts the four white-space characters that JSON allows around a value, so a trace text hashes the
// same with or without a final newline. For " {}\n", first is 1 and last is 2, which gives a view
// of length 2. Text of blanks alone gives an empty view. The view points into the caller's text
// and must not outlive it.
std::string_view trim_json_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A failed step of one trace: its text, already in "Type: message" form.
struct Skip {
  std::string error;
};

// For a failed Python conversion, whose exception is still pending: its text becomes the reason
// for the skip, so call this before any other Python call.
Skip skip_from_pending() { return Skip{take_exception_text()}; }
Skip skip_as(std::string_view type, std::string_view text) { return Skip{fmt::format("{}: {}", type, text)}; }

// The host call as a step of one trace: a raised exception becomes
// RuntimeError "<step>: <its text>".
tl::expected<pyffi::Ref, Skip> host_step(PyObject* engine, const char* name, PyObject* arg, std::string_view step) {
  // A null result means the host method raised; its exception is turned into text here so that it
  // cannot leak into the next trace.
  PyObject* result = call_method(engine, name, {arg});
  if (result != nullptr) return pyffi::Ref::steal(result);
  const std::string cause = take_exception_text();
  return tl::unexpected(skip_as("RuntimeError", fmt::format("{}: {}", step, cause)));
}

// Turns a host method's return value into bytes. A wrong type skips the trace with the
// conversion's own error, without the step name that host_step adds.
tl::expected<pyffi::Bytes, Skip> as_bytes(const pyffi::Ref& object) {
  auto bytes = pyffi::from_python<pyffi::Bytes>(object.get());
  if (!bytes) return tl::unexpected(skip_from_pending());
  return std::move(*bytes);
}

// What one finished trace adds to the batch result; it exists only once the engine has accepted
// the event.
struct Stored {
  std::string detection_id;
  std::string trace_id;
};

// Takes one trace from text to stored event. The order is fixed: the Ed25519 signature covers the
// prepared bytes, the second signature covers those bytes plus the first signature, and the event
// needs both. Each failure returns at once, so nothing is stored for a trace that fails before the
// last step.
tl::expected<Stored, Skip> process_one(PyObject* engine, const std::string& text, const std::string& key_id,
                                       const common::UtcTime& batch_time) {
  auto trace = json::parse(text);
  if (!trace)
    return tl::unexpected(skip_as("ValueError", fmt::format("invalid trace JSON: {}", trace.error().to_string())));
  const json::Value* trace_id = trace->find("trace_id");
  if (trace_id == nullptr || !trace_id->is_string()) return tl::unexpected(skip_as("ValueError", "missing trace_id"));

  signing::ScoredDetection scored;
  scored.trace_id = trace_id->as_string();
  // The hash is taken over the caller's text without its outer blanks, not over a rewritten form
  // of the parsed value; inner spacing and member order therefore change it.
  const std::string_view body = trim_json_blanks(text);
  scored.body_sha256 = crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  scored.cohort_cell = signing::cohort_cell(*trace);
  scored.detector = std::string(kDetector);
  // No calibration bundle has samples yet: every trace is a cold start.
  scored.conformity = signing::ManifoldConformity{signing::ManifoldConformity::CohortColdStart{}};
  scored.vistrel_core_version = std::string(kScienceVersion);
  scored.orvel_calibration_version = 0;
  // The batch result reports the severity as the literal "info", so the two have to change
  // together.
  scored.severity = daskor::derived::DetectionSeverity::info;

  // Passing batch_time keeps prepare from falling back to the current clock. The detection id is
  // drawn here too, so scoring the same trace twice gives two different ids.
  auto prepared = signing::prepare(scored, key_id, batch_time);
  if (!prepared) return tl::unexpected(skip_as("RuntimeError", fmt::format("prepare: {}", prepared.error().message())));
  auto message = pyffi::bytes_to_python(prepared->canonical_bytes);
  if (!message) return tl::unexpected(skip_from_pending());
  auto ed_object = host_step(engine, "local_sign", message->get(), "engine.local_sign");
  if (!ed_object) return tl::unexpected(std::move(ed_object.error()));
  auto ed = as_bytes(*ed_object);
  if (!ed) return tl::unexpected(std::move(ed.error()));

  // Binding the first signature into the second message ties the pair together: with 500 canonical
  // bytes and a 64-byte signature, local_pqc_sign receives 564 bytes.
  auto bound = pyffi::to_python(signing::bound_message(*prepared, *ed));
  if (!bound) return tl::unexpected(skip_from_pending());
  auto pq_object = host_step(engine, "local_pqc_sign", bound->get(), "engine.local_pqc_sign");
  if (!pq_object) return tl::unexpected(std::move(pq_object.error()));
  auto pq = as_bytes(*pq_object);
  if (!pq) return tl::unexpected(std::move(pq.error()));

  // Both signature lengths are checked in this call, before anything is stored. It gets the same
  // scored value and key id as prepare, so the event's fields agree with the signed bytes.
  auto event = signing::assemble(scored, *prepared, *ed, *pq, key_id);
  if (!event) return tl::unexpected(skip_as("RuntimeError", fmt::format("assemble: {}", event.error().message())));
  auto event_json = pyffi::to_python(signing::event_json_text(*event));
  if (!event_json) return tl::unexpected(skip_from_pending());
  // Only success matters here; the value the engine returns is dropped.
  auto stored = host_step(engine, "put_detection_event", event_json->get(), "engine.put_detection_event");
  if (!stored) return tl::unexpected(std::move(stored.error()));
  return Stored{signing::uuid_text(event->detection_id), scored.trace_id};
}

// The order must match the variables handed to args.into in process_trace_batch.
constexpr pyffi::Param kParams[] = {{"engine"},
                                    {"events"},
                                    {"batch_timestamp"},
                                    {"consent_timestamp", "None"},
                                    {"trace_level", "..."},
                                    {"correlation_metadata", "None"}};
constexpr pyffi::Signature kProcess{"", "process_trace_batch", kParams};

// Problems with the arguments, the timestamp or the key id raise and end the call before any trace
// is touched; a problem inside a trace is only logged by the loop.
pyffi::PyResult<pyffi::Ref> process_trace_batch(PyObject*, const pyffi::Args& args) {
  pyffi::Ref engine;
  std::vector<std::string> events;
  std::string batch_timestamp;
  std::optional<std::string> consent_timestamp;
  std::string trace_level = "detailed";
  std::optional<std::string> correlation_metadata;
  // The last four are checked for their types and not used in this build.
  if (!args.into(engine, events, batch_timestamp, consent_timestamp, trace_level, correlation_metadata))
    return pyffi::error_set();
  // The batch's time is its events' time: a window over the time the traces
  // were taken finds them, whenever the batch was scored.
  const auto batch_time = common::parse_rfc3339_utc(batch_timestamp);
  if (!batch_time)
    return pyffi::raise(PyExc_ValueError,
                        fmt::format("batch_timestamp must be an RFC 3339 date-time: {}", batch_time.error().message()));
  // Names this call in the result only; it is not passed to process_one and so appears in no
  // event.
  const std::string batch_id = signing::uuid_text(signing::random_uuid_v4());

  // Asked for once, so all events of the batch carry the same key id, which is also part of the
  // bytes they sign.
  auto key_object = call_host(engine.get(), "local_key_id", {}, "engine.local_key_id()");
  if (!key_object) return pyffi::error_set();
  auto key_id = pyffi::from_python<std::string>(key_object->get());
  if (!key_id) {
    const std::string cause = take_exception_text();
    return pyffi::raise(PyExc_RuntimeError, fmt::format("engine.local_key_id(): {}", cause));
  }

  auto detections = pyffi::check(PyList_New(0));
  if (!detections) return pyffi::error_set();
  std::uint64_t processed = 0;
  // The index counts skipped traces too. With three events of which the second fails, stderr names
  // trace 1, traces_received is 3, traces_processed is 2 and detections holds two entries, in
  // input order.
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto stored = process_one(engine.get(), events[i], *key_id, *batch_time);
    if (!stored) {
      const std::string line =
          fmt::format("vistrel_core.process_trace_batch: trace {} skipped: {}\n", i, stored.error().error);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      continue;
    }
    auto entry = pyffi::DictBuilder()
                     .set("detection_id", stored->detection_id)
                     .set("trace_id", stored->trace_id)
                     .set("severity", "info")
                     .finish();
    // PyList_Append takes its own reference, so entry still releases its one. A failure here
    // raises for the whole batch instead of skipping the trace.
    if (!entry || PyList_Append(detections->get(), entry->get()) < 0) return pyffi::error_set();
    ++processed;
  }
  return pyffi::DictBuilder()
      .set("batch_id", batch_id)
      .set("traces_received", static_cast<std::uint64_t>(events.size()))
      .set("traces_processed", processed)
      .set("detections", *detections)
      .finish();
}

}  // namespace

pyffi::PyResult<void> add_science_functions(pyffi::Module& module) {
  // Static because Python keeps a pointer to the definition for as long as the function object
  // lives; a local one would dangle after this function returns.
  static PyMethodDef process_def = pyffi::function_def<kProcess, process_trace_batch>(
      "Science-layer orchestration over a batch of complete traces (JSON texts): cohort,\n"
      "projection, a no-op detector, scoring and signing preparation, with signing and\n"
      "storage routed through the given engine (local_key_id, local_sign, local_pqc_sign,\n"
      "put_detection_event). Each event carries the batch's time, batch_timestamp (RFC 3339;\n"
      "anything else raises ValueError). Returns {'batch_id', 'traces_received', 'traces_processed',\n"
      "'detections'}; a trace that fails is skipped with one line on stderr.");
  return module.add_function(&process_def);
}

}  // namespace vistrel_core::ffi::python
