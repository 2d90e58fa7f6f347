/*
 * Serves the read side of the trace store: counts, summaries, details, tasks, model calls, raw
 * events and the side outputs of a thought. Reads that take a caller turn it into an admission,
 * which travels to the store with the query. The paged listings that take a cursor first have
 * limit and cursor checked, so a bad page is refused without a query. Side outputs are decoded and
 * written again before they are returned, and a text that does not decode becomes an error.
 */
#include "daskor/engine/ops/reads.hpp"

#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/scrub/classification.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"
#include "reader_scope.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

namespace {

// Every dialect other than sqlite is treated as postgres, so a further dialect would need its own
// case here. The result is what a page cursor is checked against.
read::Backend paging_backend(const EngineCell& cell) {
  return cell.backend().dialect() == db::SqlDialect::sqlite ? read::Backend::sqlite : read::Backend::postgres;
}

// A page's limit, then its cursor's version: refused before the store is
// asked, so a listing never reads rows it would not return. The limit is
// named first when both are wrong.
template <class Cursor>
std::optional<ScopedReadError> page_refusal(std::int64_t limit, read::LimitWording wording,
                                            const std::optional<Cursor>& cursor, read::Backend backend) {
  // The wording is handed to the check whose message becomes the caller's error, so changing it
  // for a listing can change the text its callers see.
  if (auto counted = read::check_page_limit(limit, wording); !counted)
    return ScopedReadError(ReadErrorCases::InvalidArgument{counted.error().message()});
  // Without a cursor there is no position to validate, and the limit has already passed.
  if (!cursor) return std::nullopt;
  // The branch is chosen at compile time and the other one is not instantiated, so a cursor type
  // other than LlmCallCursor needs only check_version. Both branches give a result that is tested
  // in the same way below.
  auto checked = [&] {
    if constexpr (std::is_same_v<Cursor, read::LlmCallCursor>)
      return cursor->check(backend);  // the version, then the cursor's own fields
    else
      return cursor->check_version(backend);
  }();
  if (!checked) return ScopedReadError(ReadErrorCases::InvalidCursor{checked.error().message()});
  return std::nullopt;
}

using Classifications = std::vector<std::vector<scrub::ContentClassMatch>>;

// A side output as the caller sees it: the stored text decoded into its
// record and written again, so it comes out as the record's own compact JSON
// (keys in declaration order, unknown keys dropped, absent optional values
// as null) whatever the pipeline or the database made of it. A stored text
// that cannot be read back is the read's failure, which names the column's
// type as the dialect stores it.
template <class T>
common::OperationResult<std::string> record_text(std::string_view operation, std::string_view column,
                                                 const EngineCell& cell, const std::string& stored) {
  // T decides what is accepted and what is written back, so it must be the record type that
  // belongs to the named column.
  auto decoded = common::json::from_text<T>(stored);
  if (!decoded) {
    // The type is looked up only for the message. On SQLite a bad features text gives
    // "read_features: backend: extracted_features TEXT decode: " followed by the decoder's reason;
    // on the other dialect TEXT becomes JSONB.
    const std::string_view type = cell.backend().dialect() == db::SqlDialect::sqlite ? "TEXT" : "JSONB";
    return common::operation_failed(
        fmt::format("{}: backend: {} {} decode: {}", operation, column, type, decoded.error().to_string()));
  }
  return common::json::to_text(*decoded);
}

}  // namespace

common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<EngineCell> cell, read::TraceFilter filter,
                                                    std::optional<std::string> caller) {
  // The admission is built even when no caller is given, since the optional is passed on as it is;
  // the store receives an admission in either case.
  auto admission = reader_admission(std::move(caller));
  co_return co_await cell->backend().trace_reads().count_traces(std::move(filter), std::move(admission));
}

common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(std::shared_ptr<EngineCell> cell,
                                                                              std::string trace_id,
                                                                              std::optional<std::string> caller) {
  auto admission = reader_admission(std::move(caller));
  // An empty optional is a successful answer without a summary, separate from a failed read.
  co_return co_await cell->backend().trace_reads().get_trace_summary(std::move(trace_id), std::move(admission));
}

common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<EngineCell> cell, read::TraceFilter filter,
                                                             std::optional<read::TraceCursor> cursor,
                                                             std::int64_t limit, std::optional<std::string> caller) {
  // The check borrows the cursor, which is moved into the store call only after it has passed. A
  // refusal returns before the admission is built.
  if (auto refused = page_refusal(limit, read::LimitWording::inclusive_range, cursor, paging_backend(*cell)))
    co_return common::make_unexpected(std::move(*refused));
  auto admission = reader_admission(std::move(caller));
  co_return co_await cell->backend().trace_reads().list_trace_summaries(std::move(filter), std::move(cursor), limit,
                                                                        std::move(admission));
}

common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(std::shared_ptr<EngineCell> cell,
                                                                            std::string trace_id,
                                                                            std::optional<std::string> caller) {
  auto admission = reader_admission(std::move(caller));
  co_return co_await cell->backend().trace_reads().get_trace_detail(std::move(trace_id), std::move(admission));
}

common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<EngineCell> cell, read::TaskFilter filter,
                                                  std::optional<read::TaskCursor> cursor, std::int64_t limit,
                                                  std::optional<std::string> caller) {
  // Follows the same order as list_trace_summaries but passes the bracketed wording for the limit.
  if (auto refused = page_refusal(limit, read::LimitWording::bracketed, cursor, paging_backend(*cell)))
    co_return common::make_unexpected(std::move(*refused));
  auto admission = reader_admission(std::move(caller));
  co_return co_await cell->backend().trace_reads().list_tasks(std::move(filter), std::move(cursor), limit,
                                                              std::move(admission));
}

common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<EngineCell> cell, read::LlmCallFilter filter,
                                                         std::optional<read::LlmCallCursor> cursor, std::int64_t limit,
                                                         std::optional<std::string> caller) {
  // With an LlmCallCursor the helper runs the fuller check, which covers the cursor's own fields
  // as well as its version.
  if (auto refused = page_refusal(limit, read::LimitWording::bracketed, cursor, paging_backend(*cell)))
    co_return common::make_unexpected(std::move(*refused));
  auto admission = reader_admission(std::move(caller));
  co_return co_await cell->backend().trace_reads().list_llm_calls(std::move(filter), std::move(cursor), limit,
                                                                  std::move(admission));
}

common::Task<ScopedRead<std::vector<trace::TraceEventRow>>> fetch_trace_events_page(
    std::shared_ptr<EngineCell> cell, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash) {
  // Refused before the store is asked: SQLite takes a negative LIMIT as none
  // and PostgreSQL refuses it, and a page has to fit in memory.
  if (limit < 0 || limit > kMaxEventPageLimit)
    co_return common::make_unexpected(ScopedReadError(ReadErrorCases::InvalidArgument{
        fmt::format("limit must be in 0..={}, got {}", kMaxEventPageLimit, limit)}));
  // A limit of 0 and one of exactly kMaxEventPageLimit both get this far. No caller is taken and
  // no admission is passed; the optional agent_id_hash is the only narrowing besides the starting
  // id, which is not checked here.
  co_return co_await cell->backend().trace_reads().fetch_trace_events_page(after_event_id, limit,
                                                                           std::move(agent_id_hash));
}

common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(
    std::shared_ptr<EngineCell> cell, std::string trace_id, std::string thought_id) {
  // The answer has two layers: the outer result tells whether the read worked, the optional inside
  // it whether a text is stored. They are tested in that order, because the inner one exists only
  // on success.
  auto stored = co_await cell->backend().trace_reads().thought_features(std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::make_unexpected(std::move(stored).error());
  // Nothing stored is a success with an empty optional, so callers can tell it from an error and
  // from an empty record.
  if (!*stored) co_return std::optional<std::string>();
  // The double dereference takes off the result and then the optional, which is allowed only after
  // both tests above.
  auto text = record_text<derived::Features>("read_features", "extracted_features", *cell, **stored);
  // A stored text that does not decode fails the whole read and is not passed off as missing.
  if (!text) co_return common::make_unexpected(std::move(text).error());
  co_return std::optional<std::string>(std::move(*text));
}

common::Task<common::OperationResult<std::string>> read_thought_classifications(std::shared_ptr<EngineCell> cell,
                                                                                std::string trace_id,
                                                                                std::string thought_id) {
  auto stored =
      co_await cell->backend().trace_reads().thought_classifications(std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::make_unexpected(std::move(stored).error());
  // No matches stored reads as none found.
  if (!*stored) co_return std::string("[]");
  // The text must decode as a list of lists of matches. Having nothing stored gives the same "[]"
  // as an empty outer list, so callers of this read cannot tell the two apart, unlike those of
  // read_thought_features.
  co_return record_text<Classifications>("read_classifications", "classifications", *cell, **stored);
}

}  // namespace daskor::engine::ops
