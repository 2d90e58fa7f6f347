// Readers of the aggregate rows that the trace statistics and the scoring
// analytics select (over the Db of either dialect), and the parser of QA
// task ids. The reads own their statements and build their reports from
// these values; each reader maps one row (a single-row read runs it through
// Db::query_one, so no row is DbError::NoRows).
//
// Columns are read by name (the Db resolves them once per statement). Counts
// are 64-bit integers; a float column takes a real or an integer. Failures
// are the Db's decode failures naming the column, which the read wraps with
// its stage text; timestamps read strictly (text that is no instant fails
// naming its column).
//
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daskor/db/db.hpp"
#include "daskor/read/scoring.hpp"
#include "daskor/read/statistics_records.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/read/trace_records.hpp"
#include "daskor/trace/kinds.hpp"

namespace daskor::store {

// ---------------------------------------------------------------------------
// Statistics.

// One row per trace; never fails: a NULL, and a value of another type than
// the field takes, read as absent. Columns: deployment_domain,
// agent_id_hash, plausibility, alignment, conscience_passed,
// action_was_overridden, entropy_passed, coherence_passed,
// optimization_veto_passed, epistemic_humility_passed, selected_action,
// action_success, fragility_flag, fragility_phase.
read::ScoringFactorRow row_to_scoring_factors(db::DbRow& row);

using LlmCostTotals = read::LlmCostTotals;
// Columns call_count, prompt_tokens, completion_tokens, cost_usd, error_count.
db::DbResult<LlmCostTotals> row_to_llm_cost_totals(db::DbRow& row);

// A total and the classes that occur (count above 0) with their counts.
struct TaskClassCounts {
  std::int64_t total_traces = 0;
  std::map<read::TaskClass, std::int64_t> by_class;

  friend bool operator==(const TaskClassCounts&, const TaskClassCounts&) = default;
};
// Columns total_traces, c_qa, c_rud, c_ruc, c_rua, c_wakeup, c_discord, c_other.
db::DbResult<TaskClassCounts> row_to_task_class_counts(db::DbRow& row);

struct ScrubLevelCounts {
  std::int64_t total_scrubbed = 0;
  std::map<trace::TraceLevel, std::int64_t> by_level;

  friend bool operator==(const ScrubLevelCounts&, const ScrubLevelCounts&) = default;
};
// Columns total_scrubbed, c_generic, c_detailed, c_full.
db::DbResult<ScrubLevelCounts> row_to_scrub_level_counts(db::DbRow& row);

// The language (letters a to z) and optional number of a QA task id:
// "qa" or "qa-eval", then "-" or "_", the language, and optionally a
// separator and a signed 32-bit number ("qa_en_12", "qa-eval-fr-3"). A
// number segment that does not parse leaves the number absent; an id of
// another shape gives nothing.
struct QaTaskId {
  std::string language;
  std::optional<std::int32_t> number;

  friend bool operator==(const QaTaskId&, const QaTaskId&) = default;
};
std::optional<QaTaskId> parse_qa_task_id(std::string_view task_id);

// ---------------------------------------------------------------------------
// Scoring analytics.

struct AgentAggregateCounts {
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_signed_total = 0;
  std::int64_t unsafe_action_count = 0;

  friend bool operator==(const AgentAggregateCounts&, const AgentAggregateCounts&) = default;
};
db::DbResult<AgentAggregateCounts> row_to_agent_aggregate(db::DbRow& row);

// Column gap_count.
db::DbResult<std::int64_t> row_to_gap_count(db::DbRow& row);

struct AuditTotals {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;

  friend bool operator==(const AuditTotals&, const AuditTotals&) = default;
};
db::DbResult<AuditTotals> row_to_audit_totals(db::DbRow& row);

// Columns bucket_epoch (seconds since the epoch), trace_count,
// coherence_passed_count. An epoch beyond the representable years fails as
// a conversion of bucket_epoch.
db::DbResult<read::CoherenceDecayPoint> row_to_coherence_bucket(db::DbRow& row);

// Columns override_trace_id, override_at, recovery_trace_id, recovery_at.
db::DbResult<read::RecoveryEvent> row_to_recovery_event(db::DbRow& row);

// Columns prev_seq, seq, prev_ts, ts; the agent is the request's, not a column.
db::DbResult<read::HashChainGap> row_to_chain_gap(db::DbRow& row, std::string_view agent_id_hash);

// An agent's mean of one metric over its samples.
struct DivergenceSample {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double mean = 0;
  std::int64_t sample_count = 0;

  friend bool operator==(const DivergenceSample&, const DivergenceSample&) = default;
};
// Columns agent_id_hash, agent_name, mean, sample_count. The override form
// requires a mean; the score form (an AVG over payload values) reads a NULL
// mean as 0.
db::DbResult<DivergenceSample> row_to_override_divergence(db::DbRow& row);
db::DbResult<DivergenceSample> row_to_factor_divergence(db::DbRow& row);

// The counts of an override-rate row; the read computes the rates.
struct OverrideRateSample {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;

  friend bool operator==(const OverrideRateSample&, const OverrideRateSample&) = default;
};
db::DbResult<OverrideRateSample> row_to_override_rate(db::DbRow& row);

}  // namespace daskor::store
