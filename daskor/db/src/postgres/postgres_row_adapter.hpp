// The PostgreSQL side of record rows (common/record_sql.hpp): a binder that
// collects a record's columns as the parameters ($1, $2 ...) of one
// statement, and a reader over one row of a result of the frame
// (postgres_connection.hpp).
//
//   PgRowBinder binder;
//   if (auto b = common::sql::bind_row(key, binder); !b) return ...;   // $1, $2 ... in column order
//   conn.execute(fmt::format("INSERT INTO vistrel.federation_keys ({}) VALUES ({})",
//                            fmt::join(common::sql::row_columns<KeyRecord>(), ", "),
//                            postgres_placeholders(binder.size())),
//                binder.params());
//   auto rows = conn.query("SELECT ... FROM vistrel.federation_keys", {});
//   auto keys = read_pg_rows<KeyRecord>(*rows);
//
// Parameters: integers as int8, reals as float8, booleans as bool, instants
// as timestamptz (PostgreSQL keeps microseconds), bytes as binary bytea;
// text, JSON documents and lists of text go untyped, so that the column
// decides (text, uuid, jsonb, json, an enumeration type ...). Lists of text
// go as an array literal, for a text[] column. A NULL goes untyped too.
//
// Reads take the server's text forms: integers at the width of the member
// (a smallint member reads through int4 and is checked), timestamptz in the
// ISO DateStyle (the server's default) at any session time zone, arrays of
// text without NULL elements and with the default lower bound.
//
// Reads fail with the frame's own texts (PgError): a missing column is
// UnknownColumn ("invalid column `x`"), a NULL or a value that does not read
// as the member Conversion ("error deserializing column x: ...").
//
// Ownership: the binder owns its parameters; a reader refers to its row,
// which refers to its PgResult. Thread-safety: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_sql.hpp"
#include "common/sql_row.hpp"
#include "postgres/postgres_connection.hpp"

namespace daskor::db {

class PgRowBinder final : public common::sql::RowBinder {
 public:
  common::sql::RowResult<void> bind_null(std::string_view column) override;
  common::sql::RowResult<void> bind_int64(std::string_view column, std::int64_t value) override;
  common::sql::RowResult<void> bind_double(std::string_view column, double value) override;
  common::sql::RowResult<void> bind_text(std::string_view column, std::string_view value) override;
  common::sql::RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> value) override;
  common::sql::RowResult<void> bind_bool(std::string_view column, bool value) override;
  common::sql::RowResult<void> bind_time(std::string_view column, const common::UtcTime& value) override;
  common::sql::RowResult<void> bind_text_list(std::string_view column, std::span<const std::string> items) override;

  // A parameter of the statement's own after the row's; it takes the next
  // number.
  void append(PgParam param) { params_.push_back(std::move(param)); }

  // The values in binding order: $1 is params()[0].
  std::span<const PgParam> params() const noexcept { return params_; }
  std::size_t size() const noexcept { return params_.size(); }

 private:
  std::vector<PgParam> params_;
};

class ColumnPositions;

class PgRowReader final : public common::sql::RowReader {
 public:
  // Finds each column by its name.
  explicit PgRowReader(const PgRow& row) noexcept : row_(row) {}
  // Finds each name once per statement through `positions`, which the
  // statement's query owns (a Db's rows).
  PgRowReader(const PgRow& row, ColumnPositions& positions) noexcept : row_(row), positions_(&positions) {}

  common::sql::RowResult<bool> is_null(std::string_view column) override;
  common::sql::RowResult<std::int64_t> read_integer(std::string_view column, common::sql::IntegerWidth width) override;
  common::sql::RowResult<double> read_double(std::string_view column) override;
  common::sql::RowResult<std::string> read_text(std::string_view column) override;
  common::sql::RowResult<std::vector<std::uint8_t>> read_blob(std::string_view column) override;
  common::sql::RowResult<bool> read_bool(std::string_view column) override;
  common::sql::RowResult<std::vector<std::string>> read_text_list(std::string_view column) override;
  common::sql::RowError conversion_error(std::string_view column, std::string_view message) override;
  // "{column} decode: {message}", the mapper's own failure of the value,
  // wherever the mapping names the conversion.
  common::sql::RowError value_error(std::string_view column, std::string_view message,
                                    std::optional<int> position) override;

  // The frame's own failure behind the last RowError this reader returned
  // (a RowError that did not come from this reader reads as a Conversion of
  // its text).
  PgError take_error(const common::sql::RowError& error);

 private:
  common::sql::RowError fail(std::string_view column, PgError error);
  PgResultOr<int> position(std::string_view column);
  template <class T, class Read>
  common::sql::RowResult<T> read(std::string_view column, Read&& read_at);

  PgRow row_;
  ColumnPositions* positions_ = nullptr;
  std::optional<PgError> last_error_;
};

// "$first, $first+1, ..." for `count` parameters.
std::string postgres_placeholders(std::size_t count, std::size_t first = 1);

// The array literal of a text[] value: every element double-quoted, so that
// no element text changes what the literal means.
std::string postgres_text_array_literal(std::span<const std::string> items);

// The elements of a one-dimensional text array in the server's output form.
// Fails (with the reason) on a NULL element, a nested array, explicit
// bounds or text that is no array.
tl::expected<std::vector<std::string>, std::string> parse_postgres_text_array(std::string_view text);

// The record in one row, or the frame's failure.
template <common::json::IsRecord T>
PgResultOr<T> read_pg_row(const PgRow& row) {
  PgRowReader reader(row);
  auto record = common::sql::read_row<T>(reader);
  if (!record) return common::make_unexpected(reader.take_error(record.error()));
  return std::move(*record);
}

// The records of every row in order, or the first row's failure.
template <common::json::IsRecord T>
PgResultOr<std::vector<T>> read_pg_rows(const PgResult& result) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result.row_count()));
  for (const PgRow& row : result.rows()) {
    auto record = read_pg_row<T>(row);
    if (!record) return common::make_unexpected(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace daskor::db
