// Record rows on SQLite: the RowReader and RowBinder of common/sql_row.hpp
// over a SqliteRow and a list of SqlParam, so that a record description
// drives both the INSERT and the mapping of a result row.
//
//   SqliteRowBinder b;
//   common::sql::bind_row(record, b);                        // b.params(): ?1, ?2 ... in column order
//   c.run(sqlite_insert_sql("federation_keys", row_columns<KeyRecord>()), b.params());
//   c.query_list(sql, params, [](const SqliteRow& r) { return read_sqlite_row<KeyRecord>(r); });
//
// Failures name their column: the frame's own read texts ("Invalid column
// type Null at index: 3, name: x") and, for a value that was read but does
// not convert (text that is no instant, no JSON), "column x: <why>".
//
// A binder owns the texts and bytes it binds; a reader borrows its row.
// Neither is thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_sql.hpp"
#include "common/sql_row.hpp"
#include "daskor/store/sqlite_connection.hpp"

namespace daskor::store {

class SqliteRowReader final : public common::sql::RowReader {
 public:
  explicit SqliteRowReader(const SqliteRow& row) : row_(row) {}

  common::sql::RowResult<bool> is_null(std::string_view column) override;
  common::sql::RowResult<std::int64_t> read_integer(std::string_view column, common::sql::IntegerWidth width) override;
  common::sql::RowResult<double> read_double(std::string_view column) override;
  common::sql::RowResult<std::string> read_text(std::string_view column) override;
  common::sql::RowResult<std::vector<std::uint8_t>> read_blob(std::string_view column) override;
  common::sql::RowResult<bool> read_bool(std::string_view column) override;

 private:
  const SqliteRow& row_;
};

class SqliteRowBinder final : public common::sql::RowBinder {
 public:
  common::sql::RowResult<void> bind_null(std::string_view column) override;
  common::sql::RowResult<void> bind_int64(std::string_view column, std::int64_t value) override;
  common::sql::RowResult<void> bind_double(std::string_view column, double value) override;
  common::sql::RowResult<void> bind_text(std::string_view column, std::string_view value) override;
  common::sql::RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> value) override;
  common::sql::RowResult<void> bind_bool(std::string_view column, bool value) override;

  // The values bound so far, in order; valid while the binder lives.
  std::span<const SqlParam> params() const { return params_; }
  // Adds a value after the row's own (a key for WHERE, say).
  void append(SqlParam param) { params_.push_back(std::move(param)); }
  void append_text(std::string text);

 private:
  std::vector<SqlParam> params_;
  std::deque<std::string> texts_;  // a deque: growing it moves no text a SqlParam refers to
  std::deque<std::vector<std::uint8_t>> blobs_;
};

// "INSERT INTO table (c1, c2) VALUES (?1, ?2)".
std::string sqlite_insert_sql(std::string_view table, const std::vector<std::string_view>& columns);
// "c1, c2": a column list for SELECT.
std::string sqlite_column_list(const std::vector<std::string_view>& columns);

// The record of the row, or the failure of its first bad column as a
// SqliteError (so that list reads stop there).
template <class T>
SqliteResult<T> read_sqlite_row(const SqliteRow& row) {
  SqliteRowReader reader(row);
  auto record = common::sql::read_row<T>(reader);
  if (!record) return common::make_unexpected(SqliteError(SqliteError::Database{0, std::move(record.error().message)}));
  return std::move(*record);
}

}  // namespace daskor::store
