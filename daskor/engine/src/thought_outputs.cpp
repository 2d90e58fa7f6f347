/*
 * Reads one stored side output of a thought, its features or its classifications, and returns it
 * as JSON text. A shared query fetches the column for a trace and thought id pair on the store's
 * lane. The text is then decoded into its type and written again, so stored text that does not
 * decode is refused rather than passed on. The two readers differ in their column and in what they
 * return when nothing is stored.
 */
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
  // Formatted into the SQL as an identifier, which a bound parameter cannot supply, so it must
  // stay a fixed name from the constants below and never come from input.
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

common::Task<common::Result<std::optional<std::string>, std::string>> stored_text(const store::Store& store,
                                                                                  const Column& column,
                                                                                  std::string trace_id,
                                                                                  std::string thought_id) {
  // The ids are moved into the job so that it owns what it binds. The column is captured by
  // reference, which holds because both columns are namespace-scope constants.
  auto job = [&column, trace_id = std::move(trace_id), thought_id = std::move(thought_id)](store::Db& db) {
    store::SqlValues values;
    values.text(trace_id);
    values.text(thought_id);
    // A missing row and a NULL column both come back as an empty optional. The NULL test sits in
    // the WHERE clause, so a row without the value cannot use up LIMIT 1 ahead of one that has it.
    return db.query_optional<std::string>(
        fmt::format("SELECT {0}::text AS {0} FROM vistrel.trace_events WHERE trace_id = $1 AND thought_id = $2 AND "
                    "{0} IS NOT NULL LIMIT 1",
                    column.name),
        values, [&column](store::DbRow& row) { return row.text(column.name); });
  };
  auto ran = co_await store.lane().run(std::move(job));
  // Two layers can fail. A lane error reads "read_features: " and its message, while an error from
  // the query inside it reads "read_features: backend: read_features: " and its message.
  if (!ran) co_return common::make_unexpected(fmt::format("{}: {}", column.operation, ran.error().message()));
  if (!*ran)
    co_return common::make_unexpected(failure(column, fmt::format("{}: {}", column.operation, ran->error().message())));
  co_return std::move(**ran);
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

// Only affects the wording of decode errors; the query text is the same for both dialects.
std::string_view dialect_word(const store::Store& store) {
  return store.dialect() == store::SqlDialect::sqlite ? "TEXT" : "JSONB";
}

// A stored text that cannot be read back is the operation's failure.
}  // namespace

common::Task<common::OperationResult<std::optional<std::string>>> read_thought_features(store::Store store,
                                                                                        std::string trace_id,
                                                                                        std::string thought_id) {
  auto stored = co_await stored_text(store, kFeatures, std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::operation_failed(std::move(stored).error());
  if (!*stored) co_return std::optional<std::string>();
  auto text = rewrite<derived::Features>(kFeatures, dialect_word(store), **stored);
  if (!text) co_return common::operation_failed(std::move(text).error());
  co_return std::optional<std::string>(std::move(*text));
}

common::Task<common::OperationResult<std::string>> read_thought_classifications(store::Store store,
                                                                                std::string trace_id,
                                                                                std::string thought_id) {
  auto stored = co_await stored_text(store, kClassifications, std::move(trace_id), std::move(thought_id));
  if (!stored) co_return common::operation_failed(std::move(stored).error());
  // Nothing stored reads as an empty list, so unlike the features reader this one gives no
  // separate sign of absence.
  if (!*stored) co_return std::string("[]");
  auto text = rewrite<Classifications>(kClassifications, dialect_word(store), **stored);
  if (!text) co_return common::operation_failed(std::move(text).error());
  co_return std::move(*text);
}

}  // namespace daskor::engine
