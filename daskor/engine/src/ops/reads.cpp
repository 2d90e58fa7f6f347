#include "daskor/engine/ops/reads.hpp"

#include <utility>

#include <fmt/format.h>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<EngineCell> cell, read::TraceFilter filter,
                                                    std::optional<std::string> caller) {
  co_return co_await cell->backend().trace_reads().count_traces(std::move(filter), std::move(caller));
}

common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(std::shared_ptr<EngineCell> cell,
                                                                              std::string trace_id,
                                                                              std::optional<std::string> caller) {
  co_return co_await cell->backend().trace_reads().get_trace_summary(std::move(trace_id), std::move(caller));
}

common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<EngineCell> cell, read::TraceFilter filter,
                                                             std::optional<read::TraceCursor> cursor,
                                                             std::int64_t limit, std::optional<std::string> caller) {
  co_return co_await cell->backend().trace_reads().list_trace_summaries(std::move(filter), std::move(cursor), limit,
                                                                        std::move(caller));
}

common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(std::shared_ptr<EngineCell> cell,
                                                                            std::string trace_id,
                                                                            std::optional<std::string> caller) {
  co_return co_await cell->backend().trace_reads().get_trace_detail(std::move(trace_id), std::move(caller));
}

common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<EngineCell> cell, read::TaskFilter filter,
                                                  std::optional<read::TaskCursor> cursor, std::int64_t limit,
                                                  std::optional<std::string> caller) {
  co_return co_await cell->backend().trace_reads().list_tasks(std::move(filter), std::move(cursor), limit,
                                                              std::move(caller));
}

common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<EngineCell> cell, read::LlmCallFilter filter,
                                                         std::optional<read::LlmCallCursor> cursor, std::int64_t limit,
                                                         std::optional<std::string> caller) {
  co_return co_await cell->backend().trace_reads().list_llm_calls(std::move(filter), std::move(cursor), limit,
                                                                  std::move(caller));
}

common::Task<ScopedRead<std::vector<trace::TraceEventRow>>> fetch_trace_events_page(
    std::shared_ptr<EngineCell> cell, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash) {
  // Refused before the store is asked: SQLite takes a negative LIMIT as none
  // and PostgreSQL refuses it, and a page has to fit in memory.
  if (limit < 0 || limit > kMaxEventPageLimit)
    co_return common::make_unexpected(ScopedReadError(ReadErrorCases::InvalidArgument{
        fmt::format("limit must be in 0..={}, got {}", kMaxEventPageLimit, limit)}));
  co_return co_await cell->backend().trace_reads().fetch_trace_events_page(after_event_id, limit,
                                                                           std::move(agent_id_hash));
}

common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::string thought_id) {
  co_return co_await cell->backend().trace_reads().thought_features(std::move(trace_id), std::move(thought_id));
}

common::Task<common::OperationResult<std::string>> read_thought_classifications(std::shared_ptr<EngineCell> cell,
                                                                                std::string trace_id,
                                                                                std::string thought_id) {
  co_return co_await cell->backend().trace_reads().thought_classifications(std::move(trace_id), std::move(thought_id));
}

}  // namespace daskor::engine::ops
