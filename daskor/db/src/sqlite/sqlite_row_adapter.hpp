// The SQLite side of record rows (common/record_sql.hpp): a binder that
// collects a record's columns as the positional parameters of one statement,
// and a reader over one result row of the frame (sqlite_connection.hpp).
//
//   SqliteRowBinder binder;
//   if (auto b = common::sql::bind_row(key, binder); !b) return ...;   // ?1, ?2 ... in column order
//   conn.run(fmt::format("INSERT INTO federation_keys ({}) VALUES ({})",
//                        fmt::join(common::sql::row_columns<KeyRecord>(), ", "),
//                        sqlite_placeholders(binder.size())),
//            binder.params());
//   auto key = conn.query_one("SELECT * FROM federation_keys WHERE key_id = ?1", {SqlParam(id)},
//                             read_sqlite_row<KeyRecord>);
//
// Storage: integers, reals and text as themselves; booleans as 0 or 1;
// instants as text in the frame's one timestamp form (sqlite_timestamp_text:
// whole milliseconds, fixed width, so that text order is instant order and
// matches the schema's defaults; a finer instant keeps its millisecond); JSON
// documents and lists of text as JSON text; bytes as BLOB.
//
// Reads fail with the frame's own texts (SqliteError): a missing column is
// InvalidColumnName, a wrong storage class InvalidColumnType, an integer
// beyond the member's width IntegerOutOfRange, and a value the record
// mapping cannot convert (an unknown enumeration name, text that is no
// instant, JSON that does not read) Conversion naming the column.
//
// Ownership: the binder owns copies of the texts and bytes it was given, so
// its params() stay valid as long as the binder does (it may be moved, not
// copied). A reader refers to its row and lives inside the mapper call.
// Thread-safety: none; one binder or reader serves one statement on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_sql.hpp"
#include "common/sql_row.hpp"
#include "sqlite/sqlite_connection.hpp"

namespace daskor::db {

class SqliteRowBinder final : public common::sql::RowBinder {
 public:
  SqliteRowBinder() = default;
  SqliteRowBinder(SqliteRowBinder&&) noexcept = default;
  SqliteRowBinder& operator=(SqliteRowBinder&&) noexcept = default;
  SqliteRowBinder(const SqliteRowBinder&) = delete;
  SqliteRowBinder& operator=(const SqliteRowBinder&) = delete;

  common::sql::RowResult<void> bind_null(std::string_view column) override;
  common::sql::RowResult<void> bind_int64(std::string_view column, std::int64_t value) override;
  common::sql::RowResult<void> bind_double(std::string_view column, double value) override;
  common::sql::RowResult<void> bind_text(std::string_view column, std::string_view value) override;
  common::sql::RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> value) override;
  common::sql::RowResult<void> bind_bool(std::string_view column, bool value) override;
  common::sql::RowResult<void> bind_time(std::string_view column, const common::UtcTime& value) override;

  // A parameter of the statement's own after the row's (a key in a WHERE
  // clause); it takes the next number. Text and bytes are copied.
  void append(const SqlParam& param);

  // The values in binding order: ?1 is params()[0].
  std::span<const SqlParam> params() const noexcept { return params_; }
  std::size_t size() const noexcept { return params_.size(); }

 private:
  std::vector<SqlParam> params_;
  // Element addresses survive both growth and a move of the deque, so the
  // parameters may refer into it.
  std::deque<std::string> texts_;
  std::deque<std::vector<std::uint8_t>> blobs_;
};

class ColumnPositions;

class SqliteRowReader final : public common::sql::RowReader {
 public:
  // Finds each column by its name.
  explicit SqliteRowReader(const SqliteRow& row) noexcept : row_(row) {}
  // Finds each name once per statement through `positions`, which the
  // statement's query owns (a Db's rows).
  SqliteRowReader(const SqliteRow& row, ColumnPositions& positions) noexcept : row_(row), positions_(&positions) {}

  common::sql::RowResult<bool> is_null(std::string_view column) override;
  common::sql::RowResult<std::int64_t> read_integer(std::string_view column, common::sql::IntegerWidth width) override;
  common::sql::RowResult<double> read_double(std::string_view column) override;
  common::sql::RowResult<std::string> read_text(std::string_view column) override;
  common::sql::RowResult<std::vector<std::uint8_t>> read_blob(std::string_view column) override;
  common::sql::RowResult<bool> read_bool(std::string_view column) override;
  common::sql::RowResult<common::UtcTime> read_time(std::string_view column) override;
  common::sql::RowError conversion_error(std::string_view column, std::string_view message) override;
  // The frame's "Conversion error from type {} at index: {}, {}": the
  // column's storage class, the position given (else the column's) and the
  // message alone.
  common::sql::RowError mapped_conversion_error(std::string_view column, std::string_view message,
                                                std::optional<int> position) override;

  // The frame's own failure behind the last RowError this reader returned
  // (a RowError that did not come from this reader reads as a Conversion of
  // its text).
  SqliteError take_error(const common::sql::RowError& error);

 private:
  common::sql::RowError fail(std::string_view column, SqliteError error);
  SqliteResult<int> position(std::string_view column);
  template <class T, class Read>
  common::sql::RowResult<T> read(std::string_view column, Read&& read_at);

  SqliteRow row_;
  ColumnPositions* positions_ = nullptr;
  std::optional<SqliteError> last_error_;
};

// "?first, ?first+1, ..." for `count` parameters.
std::string sqlite_placeholders(std::size_t count, std::size_t first = 1);

// A mapper for SqliteConnection::query_*: the record in the row, or the
// frame's failure.
template <common::json::IsRecord T>
SqliteResult<T> read_sqlite_row(const SqliteRow& row) {
  SqliteRowReader reader(row);
  auto record = common::sql::read_row<T>(reader);
  if (!record) return common::make_unexpected(reader.take_error(record.error()));
  return std::move(*record);
}

}  // namespace daskor::db
