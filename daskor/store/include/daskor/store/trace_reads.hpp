// The trace reads over either backend: counts, summaries and their pages,
// event pages, a whole trace, tasks and LLM calls, each narrowed to what the
// caller may see.
//
//   auto page = co_await list_trace_summaries(sqlite_backend, filter, cursor, 100, caller_key);
//   if (!page) ... page.error().kind() ...   // "read_invalid_argument", "caller_admission_failed", ...
//
// Who may see what. A caller is resolved first: no key reads only the public
// cohort scopes ("affiliations", "species", "biosphere", "federation"); a key
// stands for the identity it is bound to (itself when it is bound to none or
// its binding's revocation has taken effect) and also reads that identity's
// "self" rows and the "family" and "community" rows of the families and
// communities whose rosters list the identity and whose removal of it has not
// taken effect. The caller's key is taken as given: this API trusts its
// in-process caller, and the node API authenticates before it asks. Every
// scoped read applies the same condition to every row it reads, so a trace
// detail shows only the components, and only the LLM calls of traces, that
// the caller may see. A caller that may see nothing gets empty answers, never
// an error.
//
// Paged reads take a limit of 1 to 10000 and a keyset cursor ("v1"); pages
// never use offsets, so walking a listing with the cursors each page hands
// out lists every item once, ties of equal times included.
//
// Errors: ScopedReadError, whose kinds are the Python codes of the read
// failures ("read_invalid_argument", "read_invalid_cursor", "read_backend",
// "read_scope_refused") and "caller_admission_failed" for a directory that
// could not resolve the caller. fetch_trace_events_page, which takes no
// caller, fails with a StoreError of the backend kind.
//
// Every function runs its statements on the backend's own frame (the SQLite
// lane, or one pooled PostgreSQL connection taken in a single attempt) and
// writes nothing. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/errors.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/read/trace_records.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/sqlite_backend.hpp"
#include "daskor/store/trace_filters.hpp"
#include "daskor/trace/event_row.hpp"

namespace daskor::store {

// ---------------------------------------------------------------------------
// The caller.

struct AuthenticatedReader {
  std::string occurrence_key_id;  // as passed, the empty text included
  std::string identity_key_id;
  std::set<std::string> family_key_ids;     // ascending, the order they bind in
  std::set<std::string> community_key_ids;  // ascending

  friend bool operator==(const AuthenticatedReader&, const AuthenticatedReader&) = default;
};
// No value: a caller without a key.
using ReaderScope = std::optional<AuthenticatedReader>;

// The condition over (cohort_scope, cohort_target_id) that admits exactly the
// rows `scope` may see, its placeholders numbered after `already_bound`
// values ("?n" or "$n"), and its values in placeholder order: the identity,
// then the families and communities (SQLite: one value each; PostgreSQL: one
// text array per non-empty group). Column names are fixed texts of this code.
struct ReaderScopeClause {
  std::string text;
  std::vector<std::string> texts;                     // SQLite values, or PostgreSQL text values
  std::vector<std::vector<std::string>> text_arrays;  // PostgreSQL only, after `texts`
  std::vector<std::size_t> order;                     // PostgreSQL: 0 text, 1 array, per placeholder
};
ReaderScopeClause reader_scope_clause(SqlDialect dialect, const ReaderScope& scope, std::size_t already_bound,
                                      std::string_view scope_column = "cohort_scope",
                                      std::string_view target_column = "cohort_target_id");

// ---------------------------------------------------------------------------
// Errors.

struct VISTREL_EXPORT ReadErrorCases {
  struct InvalidArgument {
    static constexpr std::string_view kind = "read_invalid_argument";
    std::string text;
    std::string message() const;  // "invalid argument: {}"
  };
  struct InvalidCursor {
    static constexpr std::string_view kind = "read_invalid_cursor";
    std::string text;
    std::string message() const;  // "invalid cursor: {}"
  };
  struct Backend {
    static constexpr std::string_view kind = "read_backend";
    std::string text;
    std::string message() const;  // "backend: {}"
  };
  struct ScopeRefused {
    static constexpr std::string_view kind = "read_scope_refused";
    ScopeRefusalReason reason;
    std::string message() const;  // "scope refused: {}"
  };
  // The directory could not say who the caller is.
  struct AdmissionFailed {
    static constexpr std::string_view kind = "caller_admission_failed";
    std::string detail;
    // "caller admission resolution failed: admission resolution failed: {}"
    std::string message() const;
  };
};

class VISTREL_EXPORT ScopedReadError
    : public ReadErrorCases,
      public common::ErrorCases<ReadErrorCases::InvalidArgument, ReadErrorCases::InvalidCursor, ReadErrorCases::Backend,
                                ReadErrorCases::ScopeRefused, ReadErrorCases::AdmissionFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using ScopedRead = common::Result<T, ScopedReadError>;

// ---------------------------------------------------------------------------
// Resolving the caller (on the backend's frame; `now` decides which
// revocations have taken effect).

ScopedRead<ReaderScope> resolve_reader_scope(SqliteConnection& conn, const std::optional<std::string>& caller,
                                             const common::UtcTime& now);
ScopedRead<ReaderScope> resolve_reader_scope(PgConnection& conn, const std::optional<std::string>& caller,
                                             const common::UtcTime& now);

// ---------------------------------------------------------------------------
// The reads. `caller` is the caller's occurrence key id, or none.

using TraceListPage = read::TraceListPage<read::TraceSummary>;
using TaskListPage = read::TaskListPage<read::TraceSummary>;
using LlmCallListPage = read::LlmCallListPage<read::LlmCallRow>;

// Distinct traces with at least one admitted row matching the filter.
VISTREL_EXPORT common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<SqliteBackend> backend,
                                                                   read::TraceFilter filter,
                                                                   std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<PostgresBackend> backend,
                                                                   read::TraceFilter filter,
                                                                   std::optional<std::string> caller);

// The trace's admitted rows folded into one summary; none when no row is
// admitted (or the trace does not exist).
VISTREL_EXPORT common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(
    std::shared_ptr<SqliteBackend> backend, std::string trace_id, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(
    std::shared_ptr<PostgresBackend> backend, std::string trace_id, std::optional<std::string> caller);

// Newest first by (started_at, trace_id). Limit text "limit must be in
// 1..=10000, got {}"; cursor text "cursor version {} not supported
// (expected v1)".
VISTREL_EXPORT common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<SqliteBackend> backend,
                                                                            read::TraceFilter filter,
                                                                            std::optional<read::TraceCursor> cursor,
                                                                            std::int64_t limit,
                                                                            std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<PostgresBackend> backend,
                                                                            read::TraceFilter filter,
                                                                            std::optional<read::TraceCursor> cursor,
                                                                            std::int64_t limit,
                                                                            std::optional<std::string> caller);

// The summary, the admitted components in time order, the LLM calls of the
// trace in time order (none unless a row of the trace is admitted) and the
// envelope of the earliest admitted component; none when nothing is admitted.
VISTREL_EXPORT common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(
    std::shared_ptr<SqliteBackend> backend, std::string trace_id, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(
    std::shared_ptr<PostgresBackend> backend, std::string trace_id, std::optional<std::string> caller);

// Newest first by (earliest_at, task_id), each task with its traces.
VISTREL_EXPORT common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<SqliteBackend> backend,
                                                                 read::TaskFilter filter,
                                                                 std::optional<read::TaskCursor> cursor,
                                                                 std::int64_t limit, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<PostgresBackend> backend,
                                                                 read::TaskFilter filter,
                                                                 std::optional<read::TaskCursor> cursor,
                                                                 std::int64_t limit, std::optional<std::string> caller);

// Newest first by (ts, trace_id, attempt_index); a call is listed when the
// caller may see a row of its trace.
VISTREL_EXPORT common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<SqliteBackend> backend,
                                                                        read::LlmCallFilter filter,
                                                                        std::optional<read::LlmCallCursor> cursor,
                                                                        std::int64_t limit,
                                                                        std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<PostgresBackend> backend,
                                                                        read::LlmCallFilter filter,
                                                                        std::optional<read::LlmCallCursor> cursor,
                                                                        std::int64_t limit,
                                                                        std::optional<std::string> caller);

// Events after `after_event_id` by event_id, at most `limit` (0 to 10000;
// any other limit is refused with "invalid argument: limit must be in
// 0..=10000, got {}" before a statement runs), of one agent when
// `agent_id_hash` is given. No scope. A failure is the store error's text
// ("backend: prepare: ...").
VISTREL_EXPORT common::Task<common::Result<std::vector<trace::TraceEventRow>, std::string>> fetch_trace_events_page(
    std::shared_ptr<SqliteBackend> backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash);
VISTREL_EXPORT common::Task<common::Result<std::vector<trace::TraceEventRow>, std::string>> fetch_trace_events_page(
    std::shared_ptr<PostgresBackend> backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash);

// The compact JSON texts of the results: every key written, absent values as
// null, non-finite numbers as null.
VISTREL_EXPORT std::string json_text(const read::TraceSummary& summary);
VISTREL_EXPORT std::string json_text(const read::TraceDetail& detail);
VISTREL_EXPORT std::string json_text(const TraceListPage& page);
VISTREL_EXPORT std::string json_text(const TaskListPage& page);
VISTREL_EXPORT std::string json_text(const LlmCallListPage& page);

// The payload as compact JSON, members in ascending key order at every level.
VISTREL_EXPORT std::string payload_json_text(const trace::TraceEventRow& event);

// ---------------------------------------------------------------------------
// PostgreSQL row mappers of the trace tables (by column name).

// "decode column {}: {}" for a NULL in a required column or a value that is
// not of the column's type.
PgResultOr<common::UtcTime> pg_read_time(const PgRow& row, std::string_view column);
common::Result<read::TraceSummary, std::string> pg_row_to_trace_summary(const PgRow& row);
common::Result<trace::TraceEventRow, std::string> pg_row_to_trace_event(const PgRow& row);
common::Result<read::LlmCallRow, std::string> pg_row_to_llm_call(const PgRow& row);

// The PostgreSQL summary select list. A payload member stored with the wrong
// JSON type (a flag as a string, a depth as a fraction) reads as absent rather
// than failing the statement for every trace it is part of.
const std::string& pg_trace_summary_select_list();

}  // namespace daskor::store
