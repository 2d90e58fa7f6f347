// What the trace reads and the analytics give back, as the store maps them
// from its rows: a trace's summary (its events folded into one line), the
// components of a trace detail, a stored LLM call, the scoring factors of one
// trace, and the points of the coherence and recovery series.
//
// Plain values: copyable, no shared state.
//
// Each record owns its members (a detail owns its components, calls and
// payloads). Safe from any thread like any value; one writer at a time per
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/derived/llm_call.hpp"
#include "daskor/trace/codecs.hpp"
#include "daskor/trace/kinds.hpp"
#include "daskor/trace/llm_call_row.hpp"

namespace daskor::read {

// One trace, aggregated over its events. A flag folded with MIN (the
// "passed" flags, action_success) is false once one event says false; one
// folded with MAX (action_was_overridden, idma_fragility_flag) is true once
// one event says true; a flag or score whose event kind the trace lacks is
// absent.
struct TraceSummary {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_role;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  common::UtcTime started_at;
  common::UtcTime completed_at;
  trace::TraceLevel trace_level = trace::TraceLevel::Generic;
  std::string schema_version;
  bool signature_verified = false;  // only when every event was verified
  std::optional<std::string> cognitive_state;
  std::optional<std::string> thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score;
  std::optional<double> dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff;
  std::optional<double> idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;

  // Every key is written, an absent value as null, in declaration order.
  static const auto& json_record() {
    using namespace common::json;
    using S = TraceSummary;
    using OptFloat = OptionalOf<FloatCodec<double>, double>;
    static const auto r = record<S>(
        "TraceSummary", field("trace_id", &S::trace_id), field("thought_id", &S::thought_id),
        field("task_id", &S::task_id).write_null(), field("agent_id_hash", &S::agent_id_hash),
        field("agent_name", &S::agent_name).write_null(), field("agent_role", &S::agent_role).write_null(),
        field("deployment_domain", &S::deployment_domain).write_null(),
        field("deployment_type", &S::deployment_type).write_null(), field("started_at", &S::started_at),
        field("completed_at", &S::completed_at), field<trace::TraceLevelCodec>("trace_level", &S::trace_level),
        field("schema_version", &S::schema_version), field("signature_verified", &S::signature_verified),
        field("cognitive_state", &S::cognitive_state).write_null(),
        field("thought_type", &S::thought_type).write_null(), field("thought_depth", &S::thought_depth).write_null(),
        field<OptFloat>("csdma_plausibility_score", &S::csdma_plausibility_score).write_null(),
        field<OptFloat>("dsdma_domain_alignment", &S::dsdma_domain_alignment).write_null(),
        field("dsdma_domain", &S::dsdma_domain).write_null(),
        field<OptFloat>("idma_k_eff", &S::idma_k_eff).write_null(),
        field<OptFloat>("idma_correlation_risk", &S::idma_correlation_risk).write_null(),
        field("idma_fragility_flag", &S::idma_fragility_flag).write_null(),
        field("idma_phase", &S::idma_phase).write_null(),
        field("conscience_passed", &S::conscience_passed).write_null(),
        field("action_was_overridden", &S::action_was_overridden).write_null(),
        field("entropy_passed", &S::entropy_passed).write_null(),
        field("coherence_passed", &S::coherence_passed).write_null(),
        field("optimization_veto_passed", &S::optimization_veto_passed).write_null(),
        field("epistemic_humility_passed", &S::epistemic_humility_passed).write_null(),
        field("selected_action", &S::selected_action).write_null(),
        field("action_success", &S::action_success).write_null(), field("llm_calls", &S::llm_calls).write_null(),
        field("tokens_total", &S::tokens_total).write_null(), field<OptFloat>("cost_usd", &S::cost_usd).write_null());
    return r;
  }

  friend bool operator==(const TraceSummary&, const TraceSummary&) = default;
};

// One event of a trace detail, reduced to what the detail shows.
struct TraceDetailComponent {
  std::optional<std::string> step_point;
  trace::EventKind event_type;
  std::uint32_t attempt_index = 0;
  common::UtcTime ts;
  common::json::Object payload;

  static const auto& json_record() {
    using namespace common::json;
    using C = TraceDetailComponent;
    static const auto r = record<C>("TraceDetailComponent", field("step_point", &C::step_point).write_null(),
                                    field("event_type", &C::event_type), field("attempt_index", &C::attempt_index),
                                    field("ts", &C::ts), field("payload", &C::payload));
    return r;
  }

  friend bool operator==(const TraceDetailComponent&, const TraceDetailComponent&) = default;
};

// The signature and scrub fields of a trace, from its earliest event.
struct TraceDetailEnvelope {
  std::string signature;
  std::string signature_key_id;  // the event's signing_key_id
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<common::UtcTime> scrub_timestamp;
  bool pii_scrubbed = false;

  static const auto& json_record() {
    using namespace common::json;
    using E = TraceDetailEnvelope;
    static const auto r = record<E>(
        "TraceDetailEnvelope", field("signature", &E::signature), field("signature_key_id", &E::signature_key_id),
        field("original_content_hash", &E::original_content_hash).write_null(),
        field("scrub_signature", &E::scrub_signature).write_null(),
        field("scrub_key_id", &E::scrub_key_id).write_null(),
        field("scrub_timestamp", &E::scrub_timestamp).write_null(), field("pii_scrubbed", &E::pii_scrubbed));
    return r;
  }

  friend bool operator==(const TraceDetailEnvelope&, const TraceDetailEnvelope&) = default;
};

// One whole trace as its reader may see it.
struct TraceDetail {
  TraceSummary summary;
  std::vector<TraceDetailComponent> components;
  std::vector<trace::LlmCallRow> llm_calls;
  TraceDetailEnvelope envelope;

  static const auto& json_record() {
    using namespace common::json;
    using D = TraceDetail;
    static const auto r = record<D>("TraceDetail", field("summary", &D::summary), field("components", &D::components),
                                    field("llm_calls", &D::llm_calls), field("envelope", &D::envelope));
    return r;
  }

  friend bool operator==(const TraceDetail&, const TraceDetail&) = default;
};

// One stored call to a language model: the row ingest writes is the row a
// read returns.
using LlmCallRow = trace::LlmCallRow;

// The scoring factors of one trace for the repository statistics; every
// field is absent when the trace has no usable value for it.
struct ScoringFactorRow {
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_id_hash;
  std::optional<double> plausibility;
  std::optional<double> alignment;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<bool> fragility_flag;
  std::optional<std::string> fragility_phase;

  friend bool operator==(const ScoringFactorRow&, const ScoringFactorRow&) = default;
};

// One bucket of an agent's coherence over time.
struct CoherenceDecayPoint {
  common::UtcTime at;  // the bucket's start
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0;  // 0 for an empty bucket

  static const auto& json_record() {
    using namespace common::json;
    using R = CoherenceDecayPoint;
    static const auto r = record<R>(
        "CoherenceDecayPoint", field("at", &R::at), field("coherence_passed_count", &R::coherence_passed_count),
        field("trace_count", &R::trace_count), field("coherence_pass_rate", &R::coherence_pass_rate));
    return r;
  }
  friend bool operator==(const CoherenceDecayPoint&, const CoherenceDecayPoint&) = default;
};

// An overridden trace and the agent's next trace, which passed coherence.
struct RecoveryEvent {
  std::string override_trace_id;
  common::UtcTime override_at;  // the overridden trace's last event
  std::string recovery_trace_id;
  common::UtcTime recovery_at;  // the next trace's first event
  // recovery_at - override_at in whole milliseconds (toward zero), in
  // seconds; negative when the traces overlap.
  double recovery_latency_seconds = 0;

  static const auto& json_record() {
    using namespace common::json;
    using R = RecoveryEvent;
    static const auto r = record<R>(
        "RecoveryEvent", field("override_trace_id", &R::override_trace_id), field("override_at", &R::override_at),
        field("recovery_trace_id", &R::recovery_trace_id), field("recovery_at", &R::recovery_at),
        field("recovery_latency_seconds", &R::recovery_latency_seconds));
    return r;
  }
  friend bool operator==(const RecoveryEvent&, const RecoveryEvent&) = default;
};

}  // namespace daskor::read
