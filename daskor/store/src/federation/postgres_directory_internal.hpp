// What the PostgreSQL directory's translation units share: error builders,
// statement text from record descriptions, the connection frame of an
// operation and the transaction steps. Internal to the store library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/record_sql.hpp"
#include "daskor/store/federation/postgres_directory.hpp"
#include "daskor/store/postgres_row_adapter.hpp"

namespace daskor::store::federation::postgres_internal {

using common::sql::row_columns;
using directory::Attestation;
using directory::KeyRecord;
using directory::PeerMetadataRow;
using directory::Revocation;

template <class T>
inline DirectoryResult<T> failure(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

inline FederationError backend_error(std::string text) {
  return FederationError(FederationError::Backend{std::move(text)});
}
inline FederationError invalid_argument(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}
inline FederationError conflict(std::string text) {
  return FederationError(FederationError::Conflict{std::move(text)});
}

// Backend "<prefix>: <the client's text>".
inline FederationError pg_failure(std::string_view prefix, const PgError& e) {
  return backend_error(fmt::format("{}: {}", prefix, e.message()));
}

// The cause a directory error quotes: the server's primary message, else the
// client's own text.
inline std::string cause_of(const PgError& e) {
  if (const auto* server = e.get_if<PgError::Server>()) return server->primary;
  return e.message();
}

inline bool has_sqlstate(const PgError& e, std::string_view state) {
  auto s = e.sqlstate();
  return s && *s == state;
}

inline constexpr std::string_view kForeignKeyViolation = "23503";

// The current instant as the SQLite backend keeps it (whole milliseconds),
// so that rows hash alike on both backends.
inline common::UtcTime stored_now() { return common::UtcTime::from_unix_millis(common::utc_now().unix_millis()); }

inline std::string column_list(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

template <class T>
inline const std::string& select_list() {
  static const std::string list = column_list(row_columns<T>());
  return list;
}

template <class T>
inline std::string insert_statement(std::string_view table) {
  const auto columns = row_columns<T>();
  return fmt::format("INSERT INTO vistrel.{} ({}) VALUES ({})", table, column_list(columns),
                     postgres_placeholders(columns.size()));
}

template <class T>
inline DirectoryResult<PgRowBinder> bound_row(const T& record) {
  PgRowBinder binder;
  if (auto b = common::sql::bind_row(record, binder); !b)
    return failure<PgRowBinder>(backend_error(fmt::format("bind row: {}", b.error().message)));
  return binder;
}

// A connection from the backend's pool, then `body(PgConnection&)`, which
// returns a DirectoryResult, on the pool's lane.
template <class T, class Body>
DirectoryTask<T> on_connection(std::shared_ptr<PostgresBackend> backend, std::string_view operation, Body body) {
  auto lease = co_await pool_get_with_retry(backend->pool());
  if (!lease) co_return failure<T>(backend_error(fmt::format("{}: {}", operation, lease.error().message())));
  co_return co_await lease->run(std::move(body));
}

// Every row of a query read as a record.
template <class T>
inline DirectoryResult<std::vector<T>> query_records(PgConnection& c, std::string_view operation, std::string_view sql,
                                                     const std::vector<PgParam>& params) {
  auto result = c.query(sql, params);
  if (!result) return failure<std::vector<T>>(pg_failure(operation, result.error()));
  auto rows = read_pg_rows<T>(*result);
  if (!rows) return failure<std::vector<T>>(pg_failure(operation, rows.error()));
  return std::move(*rows);
}

template <class T>
inline DirectoryResult<std::optional<T>> query_record(PgConnection& c, std::string_view operation, std::string_view sql,
                                                      const std::vector<PgParam>& params) {
  auto rows = query_records<T>(c, operation, sql, params);
  if (!rows) return failure<std::optional<T>>(std::move(rows).error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

// Every row of a query read by `read(const PgRow&) -> DirectoryResult<T>`.
template <class T, class Read>
inline DirectoryResult<std::vector<T>> query_mapped(PgConnection& c, std::string_view operation, std::string_view sql,
                                                    const std::vector<PgParam>& params, Read read) {
  auto result = c.query(sql, params);
  if (!result) return failure<std::vector<T>>(pg_failure(operation, result.error()));
  std::vector<T> out;
  for (const PgRow& row : result->rows()) {
    auto value = read(row);
    if (!value) return failure<std::vector<T>>(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

template <class T, class Read>
inline DirectoryResult<std::optional<T>> query_mapped_one(PgConnection& c, std::string_view operation,
                                                          std::string_view sql, const std::vector<PgParam>& params,
                                                          Read read) {
  auto rows = query_mapped<T>(c, operation, sql, params, read);
  if (!rows) return failure<std::optional<T>>(std::move(rows).error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

inline DirectoryResult<void> executed(const PgResultOr<std::int64_t>& outcome, std::string_view operation) {
  if (!outcome) return failure<void>(pg_failure(operation, outcome.error()));
  return {};
}

inline DirectoryResult<PgTransaction> begun(PgConnection& c, std::string_view operation) {
  auto tx = c.begin();
  if (!tx) return failure<PgTransaction>(pg_failure(operation, tx.error()));
  return std::move(*tx);
}

inline DirectoryResult<void> committed(PgTransaction& tx, std::string_view operation) {
  if (auto done = tx.commit(); !done) return failure<void>(pg_failure(operation, done.error()));
  return {};
}

// A single-row insert's outcome through map_fk_violation, its count dropped.
inline DirectoryResult<void> inserted(const PgResultOr<std::int64_t>& outcome, std::string_view record_kind) {
  auto mapped = map_fk_violation(outcome, record_kind);
  if (!mapped) return failure<void>(std::move(mapped).error());
  return {};
}

inline constexpr std::string_view kKeysTable = "federation_keys";

// A caller's instants cut to whole milliseconds before the row hash is
// taken, the precision the SQLite backend keeps, so that one record hashes
// alike on every backend and the stored hash is the hash of the row read back.
inline void keep_stored_precision(common::UtcTime& t) { t = common::UtcTime::from_unix_millis(t.unix_millis()); }
inline void keep_stored_precision(std::optional<common::UtcTime>& t) {
  if (t) keep_stored_precision(*t);
}

inline PgParam optional_time(const std::optional<common::UtcTime>& t) {
  return t ? PgParam::timestamptz(*t) : PgParam();
}

}  // namespace daskor::store::federation::postgres_internal
