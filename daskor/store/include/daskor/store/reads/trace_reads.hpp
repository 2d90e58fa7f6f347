// The trace reads: counts, summaries and their pages, event pages, a whole
// trace, tasks and LLM calls, each narrowed to what the caller may see.
//
//   TraceReadStore reads = store.trace_reads();
//   auto page = co_await reads.list_trace_summaries(filter, cursor, 100, admission);
//   if (!page) ... page.error().kind() ...   // "read_invalid_argument", "caller_admission_failed", ...
//
// Who may see what. Every read but the event page takes its caller with the
// engine's admission (reader_facts.hpp), which resolves the caller first, on
// the lane, before any statement of the read: no key reads only the public
// cohort scopes ("affiliations", "species", "biosphere", "federation"); a
// key reads as the identity and groups admission gives it, its "self" rows
// and the "family" and "community" rows of those groups. The caller's key is
// taken as given: this API trusts its in-process caller, and the node API
// authenticates before it asks. Every scoped read applies the same condition
// to every row it reads, so a trace detail shows only the components, and
// only the LLM calls of traces, that the caller may see. A caller that may
// see nothing gets empty answers, never an error.
//
// Paged reads take a limit and a keyset cursor; pages never use offsets, so
// walking a listing with the cursors each page hands out lists every item
// once, ties of equal times included. The engine's reads bound the limit to
// 1..=10000 and check the cursor's version (ops/reads.hpp) before they ask:
// the statements take the limit and cursor they are given.
//
// Errors: ScopedReadError, whose kinds are the Python codes of the read
// failures ("read_backend", "read_scope_refused") and "caller_admission_failed" for a directory that
// could not resolve the caller. A failed statement is "backend: <read>:
// <the database's text>", a row that does not map "backend: <read>: row
// map: <text>", no connection "backend: pool: <text>".
// fetch_trace_events_page takes no caller, so it fails only with the
// backend cases.
//
// Ownership: a handle shares the store's lane. Every read runs its
// statements in one body on the lane (SQLite's connection, or one pooled
// PostgreSQL connection) and writes nothing.
// Thread-safety: an immutable handle; safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/operation_error.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/errors.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/read/trace_records.hpp"
#include "daskor/service_errors.hpp"
#include "daskor/store/reads/reader_facts.hpp"
#include "daskor/trace/event_row.hpp"

namespace daskor::store {

// ---------------------------------------------------------------------------
// The caller's scope.

// The condition over (cohort_scope, cohort_target_id) that admits exactly the
// rows `scope` may see, in portable text; its values are added to `values`
// (the identity, then the families and communities: one value each on
// SQLite, one text list per non-empty group on PostgreSQL). Column names are
// fixed texts of this code.
std::string reader_scope_clause(db::SqlValues& values, db::SqlDialect dialect, const ReaderScope& scope,
                                std::string_view scope_column = "cohort_scope",
                                std::string_view target_column = "cohort_target_id");

// ---------------------------------------------------------------------------
// The reads. `admission` names the caller (its occurrence key id, or none)
// and the rule that gives its scope.

using TraceListPage = read::TraceListPage<read::TraceSummary>;
using TaskListPage = read::TaskListPage<read::TraceSummary>;
using LlmCallListPage = read::LlmCallListPage<read::LlmCallRow>;

class TraceReadStore {
 public:
  explicit TraceReadStore(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

  // Distinct traces with at least one admitted row matching the filter.
  common::Task<ScopedRead<std::int64_t>> count_traces(read::TraceFilter filter, ReaderAdmission admission) const;

  // The trace's admitted rows folded into one summary; none when no row is
  // admitted (or the trace does not exist).
  common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(std::string trace_id,
                                                                                ReaderAdmission admission) const;

  // Newest first by (started_at, trace_id).
  common::Task<ScopedRead<TraceListPage>> list_trace_summaries(read::TraceFilter filter,
                                                               std::optional<read::TraceCursor> cursor,
                                                               std::int64_t limit, ReaderAdmission admission) const;

  // The summary, the admitted components in time order, the LLM calls of the
  // trace in time order (none unless a row of the trace is admitted) and the
  // envelope of the earliest admitted component; none when nothing is
  // admitted.
  common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(std::string trace_id,
                                                                              ReaderAdmission admission) const;

  // Newest first by (earliest_at, task_id), each task with its traces.
  common::Task<ScopedRead<TaskListPage>> list_tasks(read::TaskFilter filter, std::optional<read::TaskCursor> cursor,
                                                    std::int64_t limit, ReaderAdmission admission) const;

  // Newest first by (ts, trace_id, attempt_index); a call is listed when the
  // caller may see a row of its trace.
  common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(read::LlmCallFilter filter,
                                                           std::optional<read::LlmCallCursor> cursor,
                                                           std::int64_t limit, ReaderAdmission admission) const;

  // Events after `after_event_id` by event_id, at most `limit`, of one agent
  // when `agent_id_hash` is given. No scope. The engine's read bounds the
  // limit (ops/reads.hpp); the statement takes the one it is given.
  common::Task<ScopedRead<std::vector<trace::TraceEventRow>>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit, std::optional<std::string> agent_id_hash) const;

  // The per-thought side outputs the pipeline stores on trace rows, of one
  // (trace_id, thought_id) pair: the column's text as stored, or none when no
  // row of the pair carries it. No caller, no scope. Decoding them into their
  // records is the engine's (ops/reads.hpp). A failure is the whole text the
  // caller sees ("read_features: backend: read_features: <the database's
  // text>", "read_classifications: backend: ...").
  common::Task<common::OperationResult<std::optional<std::string>>> thought_features(std::string trace_id,
                                                                                     std::string thought_id) const;
  common::Task<common::OperationResult<std::optional<std::string>>> thought_classifications(
      std::string trace_id, std::string thought_id) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store
