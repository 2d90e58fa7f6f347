#include "daskor/engine/thought_outputs.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/scrub/classification.hpp"

namespace daskor::engine {

namespace {

using Classifications = std::vector<std::vector<scrub::ContentClassMatch>>;

// One side output of a pair, as stored, or none.
struct Column {
  std::string_view name;       // "extracted_features"
  std::string_view operation;  // "read_features"
  std::string_view record;     // "Features"
};
constexpr Column kFeatures{"extracted_features", "read_features", "Features"};
constexpr Column kClassifications{"classifications", "read_classifications", "classifications"};

// "<operation>: backend: <detail>", the text every storage failure carries.
std::string failure(const Column& column, std::string_view detail) {
  return fmt::format("{}: backend: {}", column.operation, detail);
}

common::Task<common::Result<std::optional<std::string>, std::string>> stored_text(
    std::shared_ptr<store::SqliteBackend> backend, const Column& column, std::string trace_id, std::string thought_id) {
  using R = common::Result<std::optional<std::string>, std::string>;
  auto job = [&column, trace_id = std::move(trace_id),
              thought_id = std::move(thought_id)](store::SqliteConnection& conn) -> R {
    auto found = conn.query_optional(
        fmt::format("SELECT {0} FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 AND {0} IS NOT NULL LIMIT 1",
                    column.name),
        {store::SqlParam(trace_id), store::SqlParam(thought_id)},
        [](const store::SqliteRow& row) { return row.text(0); });
    if (!found)
      return common::make_unexpected(failure(column, fmt::format("{}: {}", column.operation, found.error().message())));
    return std::move(*found);
  };
  co_return co_await backend->run(std::move(job));
}

common::Task<common::Result<std::optional<std::string>, std::string>> stored_text(
    std::shared_ptr<store::PostgresBackend> backend, const Column& column, std::string trace_id,
    std::string thought_id) {
  using R = common::Result<std::optional<std::string>, std::string>;
  auto lease = co_await store::pool_get_with_retry(backend->pool());
  if (!lease) co_return common::make_unexpected(fmt::format("{}: {}", column.operation, lease.error().message()));
  auto job = [&column, trace_id = std::move(trace_id),
              thought_id = std::move(thought_id)](store::PgConnection& conn) -> R {
    auto result = conn.query(
        fmt::format(
            "SELECT {0}::text AS {0} FROM vistrel.trace_events WHERE trace_id = $1 AND thought_id = $2 AND {0} IS "
            "NOT NULL LIMIT 1",
            column.name),
        {store::PgParam::text(trace_id), store::PgParam::text(thought_id)});
    if (!result)
      return common::make_unexpected(
          failure(column, fmt::format("{}: {}", column.operation, result.error().message())));
    if (result->row_count() == 0) return std::optional<std::string>();
    auto text = result->row(0).text(column.name);
    if (!text)
      return common::make_unexpected(
          failure(column, fmt::format("decode column {}: {}", column.name, text.error().message())));
    return std::optional<std::string>(std::move(*text));
  };
  co_return co_await lease->run(std::move(job));
}

// The stored text decoded into T and written again.
template <class T>
common::Result<std::string, std::string> rewrite(const Column& column, std::string_view dialect_word,
                                                 const std::string& stored) {
  auto decoded = common::json::from_text<T>(stored);
  if (!decoded)
    return common::make_unexpected(
        failure(column, fmt::format("{} {} decode: {}", column.name, dialect_word, decoded.error().to_string())));
  return common::json::to_text(*decoded);
}

template <class Backend>
constexpr std::string_view dialect_word() {
  return std::is_same_v<Backend, store::SqliteBackend> ? "TEXT" : "JSONB";
}

// A stored text that cannot be read back is the operation's failure.
template <class Backend>
common::Task<common::OperationResult<std::optional<std::string>>> features_impl(std::shared_ptr<Backend> backend,
                                                                                std::string trace_id,
                                                                                std::string thought_id) {
  auto stored = co_await stored_text(std::move(backend), kFeatures, std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::operation_failed(std::move(stored).error());
  if (!*stored) co_return std::optional<std::string>();
  auto text = rewrite<derived::Features>(kFeatures, dialect_word<Backend>(), **stored);
  if (!text) co_return common::operation_failed(std::move(text).error());
  co_return std::optional<std::string>(std::move(*text));
}

template <class Backend>
common::Task<common::OperationResult<std::string>> classifications_impl(std::shared_ptr<Backend> backend,
                                                                        std::string trace_id, std::string thought_id) {
  auto stored = co_await stored_text(std::move(backend), kClassifications, std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::operation_failed(std::move(stored).error());
  if (!*stored) co_return std::string("[]");
  auto text = rewrite<Classifications>(kClassifications, dialect_word<Backend>(), **stored);
  if (!text) co_return common::operation_failed(std::move(text).error());
  co_return std::move(*text);
}

}  // namespace

common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(
    std::shared_ptr<store::SqliteBackend> backend, std::string trace_id, std::string thought_id) {
  return features_impl(std::move(backend), std::move(trace_id), std::move(thought_id));
}
common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(
    std::shared_ptr<store::PostgresBackend> backend, std::string trace_id, std::string thought_id) {
  return features_impl(std::move(backend), std::move(trace_id), std::move(thought_id));
}
common::Task<common::OperationResult<std::string>> read_thought_classifications(
    std::shared_ptr<store::SqliteBackend> backend, std::string trace_id, std::string thought_id) {
  return classifications_impl(std::move(backend), std::move(trace_id), std::move(thought_id));
}
common::Task<common::OperationResult<std::string>> read_thought_classifications(
    std::shared_ptr<store::PostgresBackend> backend, std::string trace_id, std::string thought_id) {
  return classifications_impl(std::move(backend), std::move(trace_id), std::move(thought_id));
}

}  // namespace daskor::engine
