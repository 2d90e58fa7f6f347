// The rows of the trace tables as the reads select them, on either dialect:
// stored events, the per-trace summary a grouped read selects, tasks and
// stored LLM calls, with the column lists their statements select.
//
//   auto events = db.query_list<trace::TraceEventRow>(trace_event_page_sql(false), values, row_to_trace_event);
//
// A mapper reads its columns by name (the Db resolves each name once per
// statement) and returns the first failure: the backend's own text for a
// missing, NULL or mistyped column, a Decode naming the column for a value
// the record cannot take. A list read returns every row or that failure,
// never a partial list. Event kinds this build does not know come back as
// their stored text (trace::EventKind), never as a failure.
//
// Mappers hold no state and run no statement; safe from any thread (each on
// its own row).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daskor/db/db.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_records.hpp"
#include "daskor/trace/event_row.hpp"

namespace daskor::store {

// ---------------------------------------------------------------------------
// Stored events.

// Every read of whole events selects these 37 columns in this order. The
// three audit columns (21 to 23) are selected but not mapped.
inline constexpr std::array<std::string_view, 37> kTraceEventColumns = {"event_id",
                                                                        "trace_id",
                                                                        "thought_id",
                                                                        "task_id",
                                                                        "step_point",
                                                                        "event_type",
                                                                        "attempt_index",
                                                                        "ts",
                                                                        "agent_name",
                                                                        "agent_id_hash",
                                                                        "cognitive_state",
                                                                        "trace_level",
                                                                        "payload",
                                                                        "cost_llm_calls",
                                                                        "cost_tokens",
                                                                        "cost_usd",
                                                                        "signature",
                                                                        "signing_key_id",
                                                                        "signature_verified",
                                                                        "schema_version",
                                                                        "pii_scrubbed",
                                                                        "audit_sequence_number",
                                                                        "audit_entry_hash",
                                                                        "audit_signature",
                                                                        "original_content_hash",
                                                                        "scrub_signature",
                                                                        "scrub_key_id",
                                                                        "scrub_timestamp",
                                                                        "agent_role",
                                                                        "agent_template",
                                                                        "deployment_domain",
                                                                        "deployment_type",
                                                                        "deployment_region",
                                                                        "deployment_trust_mode",
                                                                        "verification_source",
                                                                        "cohort_scope",
                                                                        "cohort_target_id"};

// The columns joined by ", ".
const std::string& trace_event_select_list();

// The event reads (portable text): a page after an event_id (all agents: $1
// after, $2 limit; one agent: $1 after, $2 agent_id_hash, $3 limit), and the
// events of one trace ($1 trace_id) by time, events of one instant in
// insertion order.
const std::string& trace_event_page_sql(bool one_agent);
const std::string& trace_components_sql();

// Fails, besides the backend's column failures, with a Decode of the column
// for: a trace_level other than "generic", "detailed" and "full_traces"
// ("unknown trace_level: {}"), an attempt_index outside 0..4294967295
// ("attempt_index out of range: {}"; a negative one on PostgreSQL "attempt_index
// {} negative — schema CHECK should have rejected"), a payload that is no JSON (the JSON
// reader's text), a verification_source other than "daskor" and "wendril"
// ("unknown verification_source: {}" on SQLite, "unknown verification_source
// in trace_events row: {}" on PostgreSQL), a cost beyond 32
// bits. A payload that is JSON but no object reads as an empty object.
// agent_id_hash, signature, signing_key_id and schema_version are required
// though the table allows NULL in them. cohort_scope is taken as stored.
db::DbResult<trace::TraceEventRow> row_to_trace_event(db::DbRow& row);

// ---------------------------------------------------------------------------
// Writing events (both backends).

// The columns an event insert binds, in binding order: the read list without
// event_id, which the database assigns.
inline constexpr std::array<std::string_view, 36> kTraceEventInsertColumns = [] {
  std::array<std::string_view, 36> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kTraceEventColumns[i + 1];
  return out;
}();

// The three audit columns of an event, taken from its payload: only an
// ACTION_RESULT event has them. audit_sequence_number is the payload's
// "audit_sequence_number" when that is a JSON integer that fits 64 bits
// (not a fraction, an exponent or a string of digits); audit_entry_hash and
// audit_signature are the members of those names when they are strings.
struct AuditColumns {
  std::optional<std::int64_t> audit_sequence_number;
  std::optional<std::string> audit_entry_hash;
  std::optional<std::string> audit_signature;

  friend bool operator==(const AuditColumns&, const AuditColumns&) = default;
};
AuditColumns audit_columns_of(const trace::TraceEventRow& event);

// ---------------------------------------------------------------------------
// Trace summaries: trace_events grouped by trace_id.

// The 34 aggregate columns of a summary read, "expression AS name" joined by
// ", ", in the dialect's own JSON functions. Payload members come from the
// events of one kind. A member stored with the wrong JSON type (a flag as a
// string, a depth as a fraction) reads as absent on PostgreSQL; SQLite's
// json_extract hands it over as it is and the row read fails on it.
const std::string& trace_summary_select_list(db::SqlDialect dialect);

// An aggregate over one payload member of the events of one kind
// ("MAX(... task_description ...)"), as the summary list writes them.
enum class PayloadFold : std::uint8_t { min, max, avg, all, any };
enum class PayloadType : std::uint8_t { text, integer, real, flag };
std::string payload_fold(db::SqlDialect dialect, PayloadFold fold, std::string_view event_kind, std::string_view member,
                         PayloadType type);

// Reads by name. Fails with "unknown trace_level: {}" for a level word
// other than the three, with the backend's failures for the other columns.
// signature_verified NULL reads as false; a flag reads from a boolean or an
// integer (non-zero is true); a thought_depth beyond 32 bits reads as
// absent.
db::DbResult<read::TraceSummary> row_to_trace_summary(db::DbRow& row);

// ---------------------------------------------------------------------------
// Tasks.

// One row of the task page: trace_events grouped by task_id.
struct TaskRow {
  std::string task_id;
  std::optional<std::string> initial_observation;
  common::UtcTime earliest_at;
  common::UtcTime latest_at;

  friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

db::DbResult<TaskRow> row_to_task(db::DbRow& row);

// The task columns over trace_events: "task_id, MIN(ts) AS earliest_at,
// MAX(ts) AS latest_at, <first THOUGHT_START's task_description> AS
// initial_observation", for a statement that groups by task_id.
std::string task_select_list(db::SqlDialect dialect);

// The task page's items, one per task row and in their order, each with the
// summaries listed under its task_id in `summaries_by_task` (taken out of
// it; an empty list when there are none) in the order they were listed, and
// its class from its id.
std::vector<read::TaskSummary<read::TraceSummary>> attach_task_traces(
    std::vector<TaskRow> rows, std::map<std::string, std::vector<read::TraceSummary>>& summaries_by_task);

// ---------------------------------------------------------------------------
// Trace details.

read::TraceDetailComponent row_to_detail_component(const trace::TraceEventRow& event);

// ---------------------------------------------------------------------------
// Stored LLM calls.

// The 26 columns the call reads select, in this order.
inline constexpr std::array<std::string_view, 26> kLlmCallColumns = {"trace_id",
                                                                     "thought_id",
                                                                     "task_id",
                                                                     "parent_event_id",
                                                                     "parent_event_type",
                                                                     "parent_attempt_index",
                                                                     "attempt_index",
                                                                     "ts",
                                                                     "duration_ms",
                                                                     "handler_name",
                                                                     "service_name",
                                                                     "model",
                                                                     "base_url",
                                                                     "response_model",
                                                                     "prompt_tokens",
                                                                     "completion_tokens",
                                                                     "prompt_bytes",
                                                                     "completion_bytes",
                                                                     "cost_usd",
                                                                     "status",
                                                                     "error_class",
                                                                     "attempt_count",
                                                                     "retry_count",
                                                                     "prompt_hash",
                                                                     "prompt",
                                                                     "response_text"};

// The columns joined by ", ", each prefixed with `alias` and "." when given.
std::string llm_call_select_list(std::string_view alias = {});

// Reads by name. Fails with "unknown llm_call status: {}" for a status word
// other than the six (case-sensitive), with the backend's failures for a
// NULL or mistyped required column (parent_event_type, parent_attempt_index,
// duration_ms, handler_name, service_name and status are required though
// the table allows NULL) and a Decode for a count beyond 32 bits. An attempt
// index outside 0..4294967295 reads as 0.
db::DbResult<read::LlmCallRow> row_to_llm_call(db::DbRow& row);

}  // namespace daskor::store
