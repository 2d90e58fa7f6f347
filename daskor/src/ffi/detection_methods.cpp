// Detection events: the science layer's hybrid-signed findings (verified
// against the key directory before they are stored) and the transport's
// verdicts (stored as given), each put as JSON text and read back with a
// JSON filter as a JSON array.
//
// Failures: a JSON argument that does not decode raises ValueError
// "<Record> JSON decode: ..."; a refused signature logs WARN
// "put_detection_event: hybrid verify rejected" (fields error, kind) and
// raises ValueError with its code and text; a verification that did not
// cover both halves raises ValueError "hybrid_verify_strict_required: ...";
// every store failure goes through the derived mapping ("derived error",
// ValueError or RuntimeError with its code and reason).

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "common/log.hpp"
#include "daskor/engine/ops/derived.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace detection_methods_unit {
namespace {

namespace ops = engine::ops;

// ---------------------------------------------------------------------------

constexpr pyffi::Param kEventParams[] = {{"event_json"}};
constexpr pyffi::Param kFilterParams[] = {{"filter_json"}};

constexpr pyffi::Signature kPutEvent{"Engine", "put_detection_event", kEventParams};

pyffi::PyResult<pyffi::Ref> put_detection_event(EngineHandle& engine, const pyffi::Args& args) {
  std::string event_json;
  if (!args.into(event_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto event = call.decode<derived::DetectionEvent>(event_json, "DetectionEvent");
    if (!event) return pyffi::error_set();
    auto stored = call.wait(ops::put_detection_event(call.cell(), std::move(*event)));
    if (!stored) return raise_error("put_detection_event", stored.error());
    return pyffi::Ref::none();
  });
}

constexpr pyffi::Signature kGetEvents{"Engine", "get_detection_events", kFilterParams};

pyffi::PyResult<pyffi::Ref> get_detection_events(EngineHandle& engine, const pyffi::Args& args) {
  std::optional<std::string> filter_json;
  if (!args.into(filter_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode_optional<ops::EventFilter>(filter_json, "EventFilter");
    if (!filter) return pyffi::error_set();
    ops::EventFilter chosen = filter->value_or(ops::EventFilter{});
    auto events = call.wait(ops::get_detection_events(call.cell(), std::move(chosen)));
    return map_result(events, [](const std::vector<derived::DetectionEvent>& list) {
      return pyffi::to_python(derived::DetectionEvent::list_to_json_text(list));
    });
  });
}

constexpr pyffi::Signature kPutWendrilEvent{"Engine", "put_wendril_detection_event", kEventParams};

pyffi::PyResult<pyffi::Ref> put_wendril_detection_event(EngineHandle& engine, const pyffi::Args& args) {
  std::string event_json;
  if (!args.into(event_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto event = call.decode<derived::WendrilDetectionEvent>(event_json, "WendrilDetectionEvent");
    if (!event) return pyffi::error_set();
    auto stored = call.wait(call.engine().transport_services().detection_events->put_wendril_detection_event(
        std::move(*event)));
    return map_result(stored, [] { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Signature kGetWendrilEvents{"Engine", "get_wendril_detection_events", kFilterParams};

pyffi::PyResult<pyffi::Ref> get_wendril_detection_events(EngineHandle& engine, const pyffi::Args& args) {
  std::optional<std::string> filter_json;
  if (!args.into(filter_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = call.decode_optional<ops::WendrilEventFilter>(filter_json, "WendrilEventFilter");
    if (!filter) return pyffi::error_set();
    ops::WendrilEventFilter chosen = filter->value_or(ops::WendrilEventFilter{});
    auto events = call.wait(ops::get_wendril_detection_events(call.cell(), std::move(chosen)));
    return map_result(events, [](const std::vector<derived::WendrilDetectionEvent>& list) {
      return pyffi::to_python(derived::WendrilDetectionEvent::list_to_json_text(list));
    });
  });
}

}  // namespace
}  // namespace detection_methods_unit

std::span<const PyMethodDef> detection_methods() {
  using namespace detection_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kPutEvent, put_detection_event>(
          "Vistrel-derived: store one hybrid-signed detection event. `event_json` is a JSON-encoded\n"
          "`DetectionEvent`. The Ed25519 and ML-DSA-65 signatures over `canonical_bytes` are verified\n"
          "against the directory keys of `signing_key_id` (both halves required), and every column must\n"
          "say what the signed canonical bytes say; a refusal raises ValueError with its code and\n"
          "reason. Storing the same `detection_id` with the same canonical bytes again does nothing;\n"
          "with other canonical bytes it raises ValueError \"derived_conflict: ...\". Returns None."),
      engine_method<kGetEvents, get_detection_events>(
          "Vistrel-derived: query detection events. Filter is JSON-encoded `EventFilter` with the keys\n"
          "trace_id, detector and since (RFC 3339), any of which may be null or absent; None is the\n"
          "empty filter. Returns a JSON array string of `DetectionEvent` objects ordered by `ts DESC`,\n"
          "at most 1000."),
      engine_method<kPutWendrilEvent, put_wendril_detection_event>(
          "The admission for `vistrel.wendril_detection_events` (V020); unblocks the\n"
          "probe-pattern observer's `emit_verdict`. `event_json` is a JSON-encoded\n"
          "`WendrilDetectionEvent`: detection_id, tenant_id, detector_kind, subject_key_id, observed_at,\n"
          "evidence, severity, signature, signing_key_id, signature_verified, daskor_row_hash. The\n"
          "transport owns the signature-verification policy at the observation site: the engine stores\n"
          "`signature` and `signature_verified` verbatim, for readers that filter on\n"
          "`signature_verified`. A repeated `detection_id` with the same `daskor_row_hash` does nothing;\n"
          "with another it raises ValueError \"derived_conflict: ...\". Returns None."),
      engine_method<kGetWendrilEvents, get_wendril_detection_events>(
          "Queries `vistrel.wendril_detection_events` (V020). Filter is JSON-encoded:\n"
          "  {\"tenant_id\": \"...\",            (optional)\n"
          "   \"peer_key_id\": \"...\",          (optional)\n"
          "   \"event_type\": \"...\",           (optional)\n"
          "   \"recorded_after\": \"RFC 3339\",  (optional, strictly after)\n"
          "   \"limit\": 1000}                 (optional, default 1000, 0 to 9223372036854775807)\n"
          "None is the empty filter. Returns a JSON array string of `WendrilDetectionEvent` objects\n"
          "ordered ascending by (`tenant_id`, `observed_at`, `detection_id`)."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
