// The engine's trace reads, one function per operation, as the Python
// binding, the transport and the C ABI call them: counts, summaries, pages,
// whole traces, tasks, LLM calls, event pages, and the per-thought side
// outputs (TraceReadStore::thought_features, thought_classifications).
//
//   auto page = co_await ops::list_trace_summaries(cell, filter, std::nullopt, 100, caller);
//   if (page) json_text(*page);   // {"items": [...], "next_cursor": ...} (record_json.hpp)
//
// `caller` is the caller's occurrence key id, or none; the reads behind
// caller admission fail with ScopedReadError (AdmissionFailed for a caller
// the directory could not resolve, else the read codes). A listing's limit
// must be in 1..=10000 (InvalidArgument "limit must be in 1..=10000, got {}"
// for the trace summaries, "limit must be in [1, 10000], got {}" for tasks
// and LLM calls) and its cursor of the version this backend's listings hand
// out (InvalidCursor), the limit checked first: both are refused before the
// database is asked. The event page
// takes no caller and fails only with the invalid-argument and backend
// cases; the side outputs fail with an OperationError carrying the full text.
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/operation_error.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/ops/record_json.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_query.hpp"
#include "daskor/read/trace_records.hpp"
#include "daskor/service_errors.hpp"
#include "daskor/trace/event_row.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using daskor::ScopedRead;
using LlmCallListPage = read::LlmCallListPage<read::LlmCallRow>;
using TaskListPage = read::TaskListPage<read::TraceSummary>;
using TraceListPage = read::TraceListPage<read::TraceSummary>;

// The results' compact JSON texts and an event's payload are in
// record_json.hpp.

VISTREL_EXPORT common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<EngineCell> cell,
                                                                   read::TraceFilter filter,
                                                                   std::optional<std::string> caller);
// None when no row of the trace is admitted (or it does not exist).
VISTREL_EXPORT common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<EngineCell> cell,
                                                                            read::TraceFilter filter,
                                                                            std::optional<read::TraceCursor> cursor,
                                                                            std::int64_t limit,
                                                                            std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<EngineCell> cell,
                                                                 read::TaskFilter filter,
                                                                 std::optional<read::TaskCursor> cursor,
                                                                 std::int64_t limit, std::optional<std::string> caller);
VISTREL_EXPORT common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<EngineCell> cell,
                                                                        read::LlmCallFilter filter,
                                                                        std::optional<read::LlmCallCursor> cursor,
                                                                        std::int64_t limit,
                                                                        std::optional<std::string> caller);

// The most events one page holds.
inline constexpr std::int64_t kMaxEventPageLimit = 10000;

// Events after `after_event_id` by event_id, at most `limit`, of one agent
// when `agent_id_hash` is given. No scope. A limit outside 0..=
// kMaxEventPageLimit is refused with InvalidArgument "limit must be in
// 0..=10000, got {}" before the database is asked.
VISTREL_EXPORT common::Task<ScopedRead<std::vector<trace::TraceEventRow>>> fetch_trace_events_page(
    std::shared_ptr<EngineCell> cell, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash);

// The side outputs of a (trace_id, thought_id) pair, decoded into their
// records and written again as their own compact JSON; a stored text that
// does not decode fails with the whole text the caller sees
// ("read_features: backend: extracted_features TEXT decode: missing field
// `declared` ...", the column's type as the dialect stores it).
// The Features JSON of the pair, or none.
VISTREL_EXPORT common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::string thought_id);
// The pair's content-classification matches; "[]" when nothing is stored.
VISTREL_EXPORT common::Task<common::OperationResult<std::string>> read_thought_classifications(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::string thought_id);

}  // namespace daskor::engine::ops
