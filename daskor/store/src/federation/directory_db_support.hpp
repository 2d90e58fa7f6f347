// What the StoreDirectory's operation files share: the FederationError
// values a Db failure becomes, statement text from record descriptions, the
// frame that runs an operation's body on the lane, and the precision rows
// are hashed at. Internal to the store library.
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

namespace daskor::store::federation::directory_db {

template <class T>
inline DirectoryResult<T> refused(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

inline FederationError backend_failure(std::string text) {
  return FederationError(FederationError::Backend{std::move(text)});
}
inline FederationError invalid_input(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}
inline FederationError content_conflict(std::string text) {
  return FederationError(FederationError::Conflict{std::move(text)});
}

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

// Backend "<prefix>: <the database's text>".
inline FederationError db_failure(std::string_view prefix, const DbError& e) {
  return backend_failure(fmt::format("{}: {}", prefix, e.message()));
}

template <class T>
inline DirectoryResult<T> reported(DbResult<T> outcome, std::string_view prefix) {
  if (!outcome) return refused<T>(db_failure(prefix, outcome.error()));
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
    return refused<void>(invalid_input(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return refused<void>(backend_failure(fmt::format("insert {}: {}", record_kind, cause)));
}

inline std::string joined_columns(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// "c1, c2, ...": the columns of T's row.
template <class T>
inline const std::string& record_columns() {
  static const std::string list = joined_columns(common::sql::row_columns<T>());
  return list;
}

// "INSERT INTO vistrel.{table} (c1, ...) VALUES ($1, ...)" for T's row and
// `extra` columns bound after it.
template <class T>
inline std::string record_insert_sql(std::string_view table, const std::vector<std::string_view>& extra = {}) {
  auto columns = common::sql::row_columns<T>();
  columns.insert(columns.end(), extra.begin(), extra.end());
  return fmt::format("INSERT INTO vistrel.{} ({}) VALUES ({})", table, joined_columns(columns),
                     placeholders(columns.size()));
}

// T's row as the values of its insert; the mapping only refuses a NaN or
// infinite number.
template <class T>
inline DirectoryResult<SqlValues> record_values(const T& record) {
  SqlValues values;
  if (auto bound = common::sql::bind_row(record, values); !bound)
    return refused<SqlValues>(backend_failure(fmt::format("bind row: {}", bound.error().message)));
  return values;
}

// Runs body(Db&) -> DirectoryResult<T> on the lane; a lane that gives no
// connection is Backend "<operation>: <why>".
template <class T, class Body>
DirectoryTask<T> on_lane(std::shared_ptr<DbLane> lane, std::string_view operation, Body body) {
  auto ran = co_await lane->run(std::move(body));
  if (!ran) co_return refused<T>(db_failure(operation, ran.error()));
  co_return std::move(*ran);
}

// body(Db&) -> DirectoryResult<T> in one transaction: committed when it
// succeeds, rolled back when it fails; a failed begin or commit is Backend
// "<operation>: <the database's text>".
template <class Body>
auto in_transaction(Db& db, std::string_view operation, Body&& body) -> std::invoke_result_t<Body&, Db&> {
  using R = std::invoke_result_t<Body&, Db&>;
  if (auto begun = db.begin(); !begun) return R(common::make_unexpected(db_failure(operation, begun.error())));
  R outcome = body(db);
  if (!outcome) {
    db.rollback_quietly();
    return outcome;
  }
  if (auto committed = db.commit(); !committed) {
    db.rollback_quietly();
    return R(common::make_unexpected(db_failure(operation, committed.error())));
  }
  return outcome;
}

// The current instant as a timestamp column keeps it (whole milliseconds),
// so that a row hash taken over it matches the row read back on every
// dialect.
inline common::UtcTime stored_now() { return common::UtcTime::from_unix_millis(common::utc_now().unix_millis()); }

// A caller's instants cut to what a timestamp column keeps, before the row
// hash is taken, for the same reason.
inline void keep_stored_precision(common::UtcTime& t) { t = common::UtcTime::from_unix_millis(t.unix_millis()); }
inline void keep_stored_precision(std::optional<common::UtcTime>& t) {
  if (t) keep_stored_precision(*t);
}

// Locks the rows a read returns for the rest of the transaction where
// several engines may share the database; SQLite's one lane already
// serializes the whole body.
inline std::string_view row_lock_clause(SqlDialect dialect) {
  return dialect == SqlDialect::postgres ? " FOR UPDATE" : "";
}

}  // namespace daskor::store::federation::directory_db
