// The per-thought side outputs of TraceReadStore (reads/trace_reads.hpp).

#include <utility>

#include <fmt/format.h>

#include "daskor/store/reads/trace_reads.hpp"

namespace daskor::store {

namespace {

// One side output of a pair, as stored.
struct OutputColumn {
  // Serves as both the selected column and its alias in the SQL, so the row is read back under the
  // same name.
  std::string_view name;       // "extracted_features"
  std::string_view operation;  // "read_features"
};
// These constants have static storage, so the references to them held by the coroutine and its
// lambdas stay valid across suspension.
constexpr OutputColumn kFeatures{"extracted_features", "read_features"};
constexpr OutputColumn kClassifications{"classifications", "read_classifications"};

// "<operation>: backend: <detail>", the text every storage failure carries.
std::string output_failure(const OutputColumn& column, std::string_view detail) {
  return fmt::format("{}: backend: {}", column.operation, detail);
}

// Shared by both public reads. The ids are taken by value because a coroutine may resume after the
// caller's arguments are gone, and they are then moved into the body handed to the lane.
common::Task<common::Result<std::optional<std::string>, std::string>> stored_text(db::DbLane& lane,
                                                                                  const OutputColumn& column,
                                                                                  std::string trace_id,
                                                                                  std::string thought_id) {
  using Stored = common::Result<std::optional<std::string>, std::string>;
  auto body = [&column, trace_id = std::move(trace_id), thought_id = std::move(thought_id)](db::Db& db) -> Stored {
    db::SqlValues values;
    values.text(trace_id);
    values.text(thought_id);
    // Rows where the column is null are filtered out, so a missing thought and a thought without
    // this output both come back as an empty optional, which is a success and not an error.
    auto text = db.query_optional<std::string>(
        fmt::format("SELECT {0}::text AS {0} FROM vistrel.trace_events WHERE trace_id = $1 AND thought_id = $2 AND "
                    "{0} IS NOT NULL LIMIT 1",
                    column.name),
        values, [&column](db::DbRow& row) { return row.text(column.name); });
    // The operation appears twice in this text: a message "timeout" becomes "read_features:
    // backend: read_features: timeout". Code that matches on the text depends on that shape.
    if (!text)
      return common::make_unexpected(
          output_failure(column, fmt::format("{}: {}", column.operation, text.error().message())));
    return std::move(*text);
  };
  auto unavailable = [&column](const db::DbError& e) { return fmt::format("{}: {}", column.operation, e.message()); };
  co_return co_await lane.run(std::move(body), unavailable);
}

}  // namespace

common::Task<common::OperationResult<std::optional<std::string>>> TraceReadStore::thought_features(
    std::string trace_id, std::string thought_id) const {
  auto stored = co_await stored_text(*lane_, kFeatures, std::move(trace_id), std::move(thought_id));
  // Only a storage error becomes a failed operation; an absent output passes through below as an
  // empty optional.
  if (!stored) co_return common::operation_failed(std::move(stored).error());
  co_return std::move(*stored);
}

common::Task<common::OperationResult<std::optional<std::string>>> TraceReadStore::thought_classifications(
    std::string trace_id, std::string thought_id) const {
  // Takes the same path as thought_features, and the column constant alone selects what is read
  // and how errors are labelled.
  auto stored = co_await stored_text(*lane_, kClassifications, std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::operation_failed(std::move(stored).error());
  co_return std::move(*stored);
}

}  // namespace daskor::store
