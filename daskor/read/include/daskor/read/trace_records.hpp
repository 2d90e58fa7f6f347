// What the trace reads and the analytics give back, as the store maps them
// from its rows: a trace's summary (its events folded into one line), the
// components of a trace detail, a stored LLM call, the scoring factors of one
// trace, and the points of the coherence and recovery series.
//
// Plain values: copyable, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/derived/llm_call.hpp"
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

  friend bool operator==(const TraceSummary&, const TraceSummary&) = default;
};

// One event of a trace detail, reduced to what the detail shows.
struct TraceDetailComponent {
  std::optional<std::string> step_point;
  trace::EventKind event_type;
  std::uint32_t attempt_index = 0;
  common::UtcTime ts;
  common::json::Object payload;

  friend bool operator==(const TraceDetailComponent&, const TraceDetailComponent&) = default;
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
    static const auto r = record<R>("CoherenceDecayPoint", field("at", &R::at),
                                    field("coherence_passed_count", &R::coherence_passed_count),
                                    field("trace_count", &R::trace_count),
                                    field("coherence_pass_rate", &R::coherence_pass_rate));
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
    static const auto r = record<R>("RecoveryEvent", field("override_trace_id", &R::override_trace_id),
                                    field("override_at", &R::override_at),
                                    field("recovery_trace_id", &R::recovery_trace_id),
                                    field("recovery_at", &R::recovery_at),
                                    field("recovery_latency_seconds", &R::recovery_latency_seconds));
    return r;
  }
  friend bool operator==(const RecoveryEvent&, const RecoveryEvent&) = default;
};

}  // namespace daskor::read
