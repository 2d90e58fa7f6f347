// The trace-writing methods of Engine: the ingest of a signed batch, the
// derived-column writes and the erasure of one agent's traces. Each copies
// its arguments, runs its operation with the interpreter lock released and
// converts the outcome; the operations and their texts live in the engine
// library (daskor/engine/trace_writes.hpp).

#include <Python.h>

#include "common/time.hpp"
#include "daskor/engine/trace_writes.hpp"
#include "daskor/engine/trust_threshold.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace ingest_methods_unit {
namespace {

constexpr pyffi::Param kReceiveParams[] = {{"body"}, {"pre_verified", "False"}};
constexpr pyffi::Signature kReceive{"Engine", "receive_and_persist", kReceiveParams};
// Takes the batch as bytes, which check_text_arguments passes over because it looks at str values
// only. The outcome is either a dict of counts or the exception raise_error picks for the failure.
pyffi::PyResult<pyffi::Ref> receive_and_persist(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes body;
  bool pre_verified = false;
  if (!args.into(body, pre_verified)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The body is moved into the operation and must not be read afterwards. If the runtime shuts
    // down during this wait, the frame turns that into EngineClosed, so no case for it is needed
    // here.
    auto summary = call.wait(engine::receive_and_persist(call.cell(), std::move(body), pre_verified));
    if (!summary) return raise_error(summary.error());
    // Building Python objects needs the interpreter lock, which wait has taken back by the time it
    // returns.
    pyffi::DictBuilder dict;
    // The key strings are what Python callers index by, so renaming one breaks them even if the
    // C++ field keeps its name. The sets are chained without checks; the result of finish() is
    // what the method returns.
    dict.set("envelopes_processed", summary->envelopes_processed)
        .set("trace_events_inserted", summary->trace_events_inserted)
        .set("trace_events_conflicted", summary->trace_events_conflicted)
        .set("trace_llm_calls_inserted", summary->trace_llm_calls_inserted)
        .set("scrubbed_fields", summary->scrubbed_fields)
        .set("signatures_verified", summary->signatures_verified);
    return dict.finish();
  });
}

// Shared ending of set_features and set_classifications: success has no value and becomes None, a
// failure goes through the TraceWriteError overload of raise_error. Call it after the wait, with
// the interpreter lock held.
pyffi::PyResult<pyffi::Ref> write_outcome(const tl::expected<void, engine::TraceWriteError>& written) {
  if (!written) return raise_error(written.error());
  return pyffi::Ref::none();
}

constexpr pyffi::Param kSetFeaturesParams[] = {{"trace_id"}, {"thought_id"}, {"features_json"}};
constexpr pyffi::Signature kSetFeatures{"Engine", "set_features", kSetFeaturesParams};
// The features stay unparsed text here: there is no decoded() step, so a complaint from the
// operation arrives as a TraceWriteError and not as the frame's "JSON decode" ValueError.
pyffi::PyResult<pyffi::Ref> set_features(EngineHandle& engine, const pyffi::Args& args) {
  std::string trace_id, thought_id, features_json;
  if (!args.into(trace_id, thought_id, features_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // All three arguments are std::string, so a swapped pair would still compile; keep trace,
    // thought, JSON in this order.
    auto written = call.wait(
        engine::set_features(call.cell(), std::move(trace_id), std::move(thought_id), std::move(features_json)));
    return write_outcome(written);
  });
}

constexpr pyffi::Param kSetClassificationsParams[] = {{"trace_id"}, {"thought_id"}, {"classifications_json"}};
constexpr pyffi::Signature kSetClassifications{"Engine", "set_classifications", kSetClassificationsParams};
// Follows the same steps as set_features with a different operation. Both end in write_outcome, so
// a change to how failures are reported belongs there and reaches the two together.
pyffi::PyResult<pyffi::Ref> set_classifications(EngineHandle& engine, const pyffi::Args& args) {
  std::string trace_id, thought_id, classifications_json;
  if (!args.into(trace_id, thought_id, classifications_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto written = call.wait(engine::set_classifications(call.cell(), std::move(trace_id), std::move(thought_id),
                                                         std::move(classifications_json)));
    return write_outcome(written);
  });
}

constexpr pyffi::Param kDeleteParams[] = {{"agent_id_hash"}, {"signature_key_id"}, {"include_federation_key", "False"}};
constexpr pyffi::Signature kDelete{"Engine", "delete_traces_for_agent", kDeleteParams};
// Passes both identifiers and the flag to a single operation and reports what it says was deleted;
// nothing is counted here. The flag starts as false, matching the default declared in
// kDeleteParams.
pyffi::PyResult<pyffi::Ref> delete_traces_for_agent(EngineHandle& engine, const pyffi::Args& args) {
  std::string agent_id_hash, signature_key_id;
  bool include_federation_key = false;
  if (!args.into(agent_id_hash, signature_key_id, include_federation_key)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto report = call.wait(engine::delete_traces_for_agent(call.cell(), std::move(agent_id_hash),
                                                            std::move(signature_key_id), include_federation_key));
    if (!report) return raise_error(report.error());
    pyffi::DictBuilder dict;
    // The same six keys are set whether or not include_federation_key was given, so a caller can
    // read the federation counts without testing for them. The deletion time leaves as RFC 3339
    // text with a numeric zero offset instead of the letter Z.
    dict.set("trace_events_deleted", report->trace_events_deleted)
        .set("trace_llm_calls_deleted", report->trace_llm_calls_deleted)
        .set("federation_keys_deleted", report->federation_keys_deleted)
        .set("federation_attestations_deleted", report->federation_attestations_deleted)
        .set("federation_revocations_deleted", report->federation_revocations_deleted)
        .set("deleted_at", common::format_rfc3339(report->deleted_at, common::ZoneSuffix::PlusZero));
    return dict.finish();
  });
}

constexpr pyffi::Param kVerifyTraceParams[] = {{"complete_trace_json"}};
constexpr pyffi::Signature kVerifyTrace{"Engine", "verify_trace", kVerifyTraceParams};
// A trace that fails verification raises; it does not return a dict with "verified" set to False.
// Callers must therefore handle the exception and not just test the flag.
pyffi::PyResult<pyffi::Ref> verify_trace(EngineHandle& engine, const pyffi::Args& args) {
  std::string complete_trace_json;
  if (!args.into(complete_trace_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The lock is released while the lookup runs: a Python scrubber on a
    // runtime worker may need it meanwhile.
    auto verified = call.wait(engine::verify_trace(call.cell(), std::move(complete_trace_json)));
    if (!verified) return raise_error(verified.error());
    pyffi::DictBuilder dict;
    // On success the operation's value is the schema version itself, so "verified" is a constant
    // on this path.
    dict.set("verified", true).set("schema_version", *verified);
    return dict.finish();
  });
}

constexpr pyffi::Param kTrustThresholdParams[] = {{"threshold"}};
constexpr pyffi::Signature kTrustThreshold{"Engine", "set_trust_threshold", kTrustThresholdParams};
// Unlike its neighbours this method has no call.wait: the engine function is called directly on
// the calling thread and returns its result at once. No range test is made here; a refusal comes
// back from the engine as an operation error.
pyffi::PyResult<pyffi::Ref> set_trust_threshold(EngineHandle& engine, const pyffi::Args& args) {
  double threshold = 0.0;
  if (!args.into(threshold)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto stored = engine::set_trust_threshold(*call.cell(), threshold);
    if (!stored) return pyffi::raise_operation_error(stored.error());
    return pyffi::Ref::none();
  });
}

}  // namespace
}  // namespace ingest_methods_unit

std::span<const PyMethodDef> ingest_methods() {
  using namespace ingest_methods_unit;
  // Each entry pairs a signature with its implementation by hand. The implementations share one
  // function type, so a mismatched pair would compile and expose a method under another's name and
  // parameters.
  static const PyMethodDef methods[] = {
      engine_method<kReceive, receive_and_persist>(
          "Verifies, scrubs and stores one signed trace batch; returns the batch summary."),
      engine_method<kSetFeatures, set_features>("Writes the features of every stored row of one trace and thought."),
      engine_method<kSetClassifications, set_classifications>(
          "Writes the classifications of every stored row of one trace and thought."),
      engine_method<kDelete, delete_traces_for_agent>(
          "Erases one agent's traces signed under one key, in one transaction; returns what went."),
      engine_method<kVerifyTrace, verify_trace>(
          "Verifies one complete trace against the key directory; stores nothing."),
      engine_method<kTrustThreshold, set_trust_threshold>(
          "Sets the trust score write admission asks for, kept within 0.0 to 1.0."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
