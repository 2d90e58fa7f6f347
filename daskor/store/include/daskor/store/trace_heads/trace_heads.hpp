// trace_heads: one row per trace and per distinct set of the event columns
// that caller scopes and trace filters read (agent, deployment, level,
// signature flag, schema, cognitive state, cohort scope and target), holding
// what per-trace counts and statistics need: first and last event time, the
// event count, and each statistic's partial fold over those events (maxima,
// minima, sums and counts that merge across rows and batches).
//
// Statistics read the table instead of grouping every event row:
//
//   TraceSelection s{SqlDialect::sqlite, TraceWindowMarks{"?1", "?2"}, "agent_id_hash = ?3 AND (cohort_scope ...)"};
//   const TraceValue wanted[] = {TraceValue::task_id};
//   sql = "SELECT COUNT(*) FROM (" + per_trace_rows(s, wanted) + ") t";
//
// A selection's condition reads only the columns both trace_heads and
// trace_events carry under one name, so each head row passes or fails it as
// each of its events would. A head row wholly inside the window stands for
// its events; a trace with a passing row that a window edge cuts is folded
// from its event rows instead, so every answer equals grouping the events.
//
// The writers keep the table right inside the caller's transaction: a stored
// batch folds in its new event rows (an upsert that merges, so two engines
// writing one PostgreSQL database concurrently both count), and an erasure
// folds an agent's remaining rows again, each through the caller's Db inside
// its transaction.
// Statement builders are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daskor/db/db.hpp"
#include "daskor/db/sql_dialect.hpp"

namespace daskor::store {

// A per-trace value, named in the result as the statistics' row readers
// expect: task_id, agent_name, ..., plausibility (the mean of the trace's
// DMA_RESULTS csdma_plausibility_score numbers), conscience_passed (all of
// its CONSCIENCE_RESULT flags), and so on.
enum class TraceValue : std::uint8_t {
  task_id,
  agent_name,
  agent_id_hash,
  agent_template,
  deployment_domain,
  deployment_region,
  trace_level,
  pii_scrubbed,
  plausibility,
  alignment,
  conscience_passed,
  action_was_overridden,
  entropy_passed,
  coherence_passed,
  optimization_veto_passed,
  epistemic_humility_passed,
  selected_action,
  action_success,
  fragility_flag,
  fragility_phase,
};

// The placeholders of a window's bounds: events with since <= ts < until.
struct TraceWindowMarks {
  std::string since;
  std::string until;
};

struct TraceSelection {
  db::SqlDialect dialect = db::SqlDialect::sqlite;
  std::optional<TraceWindowMarks> window;  // none: every time
  std::string condition;                   // "" or a predicate over the shared columns
};

// "SELECT trace_id, <value> AS <name>, ... FROM ... GROUP BY trace_id
// [HAVING <having>]": one row per trace with at least one event that the
// selection admits, its values folded over exactly those events. `having`
// may use MAX(task_id) and merged_value().
std::string per_trace_rows(const TraceSelection& selection, std::span<const TraceValue> values,
                           std::string_view having = {});

// The aggregate that gives `value` over a trace's rows in per_trace_rows
// (for a HAVING text).
std::string merged_value(db::SqlDialect dialect, TraceValue value);

// Folds the event rows with these ids (just stored, in the caller's
// transaction) into trace_heads. Ids that are none (rows not stored) are
// skipped.
db::DbResult<void> record_trace_heads(db::Db& db, std::span<const std::optional<std::int64_t>> event_ids);

// Folds again, from the event rows left, every head row of one agent: an
// erasure calls it after deleting the agent's rows, in its transaction.
db::DbResult<void> refold_trace_heads_of_agent(db::Db& db, const std::string& agent_id_hash);

// Folds the whole of trace_events anew, for rows written around the ingest
// path (a bulk load, a benchmark corpus), in one transaction (a failed fold
// leaves the heads as they were), then refreshes the planner's statistics
// of the table, every row of which is new; code that holds a connection of
// its own runs rebuild_trace_heads_sql in the dialect's text.
db::DbResult<void> rebuild_trace_heads(db::Db& db);
std::string rebuild_trace_heads_sql(db::SqlDialect dialect);

// The fold statement over the event rows `where` selects (for the migration
// that fills the table and its test).
std::string trace_heads_fold_sql(db::SqlDialect dialect, std::string_view where);

}  // namespace daskor::store
