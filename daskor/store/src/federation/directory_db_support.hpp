// More of what the StoreDirectory's operation files share (beside
// store_directory_rows.hpp): how a failed statement is quoted and reported,
// inserts with extra columns, and the frame that runs an operation's body on
// the lane. Internal to the store library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/sql/db.hpp"
#include "store_directory_rows.hpp"

namespace daskor::store::federation::dirrows {

// The cause a directory error quotes: SQLite's text, or PostgreSQL's primary
// message without its severity and the DETAIL and HINT lines below it (the
// server's words, which stay stable where the rest names values).
inline std::string statement_cause(const DbError& e) {
  std::string text = e.message();
  const auto* statement = e.get_if<DbError::Statement>();
  if (statement == nullptr || !statement->sqlstate) return text;
  if (auto line_end = text.find('\n'); line_end != std::string::npos) text.resize(line_end);
  if (auto severity_end = text.find(": "); severity_end != std::string::npos) text.erase(0, severity_end + 2);
  return text;
}

// One statement's outcome as the directory reports it: its failure after
// `prefix`.
template <class T>
inline DirectoryResult<T> statement_reported(DbResult<T> outcome, std::string_view prefix) {
  if (!outcome) return failure<T>(db_failure(prefix, outcome.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// A single-row insert as the directory reports it: InvalidArgument
// "FK constraint violated on {kind} insert: {cause}" when it names a key that
// is not stored, else Backend "insert {kind}: {cause}".
inline DirectoryResult<void> insert_reported(const DbResult<std::int64_t>& outcome, std::string_view record_kind) {
  if (outcome) return {};
  const std::string cause = statement_cause(outcome.error());
  if (outcome.error().violates(Constraint::foreign_key))
    return failure<void>(invalid_argument(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return failure<void>(backend_error(fmt::format("insert {}: {}", record_kind, cause)));
}

// "INSERT INTO vistrel.{table} (c1, ...) VALUES ($1, ...)" for T's row and
// `extra` columns bound after it.
template <class T>
inline std::string record_insert_sql(std::string_view table, const std::vector<std::string_view>& extra = {}) {
  if (extra.empty()) return insert_statement<T>(table);
  std::string columns = select_list<T>();
  for (auto c : extra) columns += fmt::format(", {}", c);
  return fmt::format("INSERT INTO vistrel.{} ({}) VALUES ({})", table, columns,
                     placeholders(common::sql::row_columns<T>().size() + extra.size()));
}

// Runs body(Db&) -> DirectoryResult<T> on the lane; a lane that gives no
// connection is Backend "<operation>: <why>".
template <class T, class Body>
DirectoryTask<T> on_lane(std::shared_ptr<DbLane> lane, std::string_view operation, Body body) {
  auto ran = co_await lane->run(std::move(body));
  co_return flattened<T>(std::move(ran), operation);
}

}  // namespace daskor::store::federation::dirrows
