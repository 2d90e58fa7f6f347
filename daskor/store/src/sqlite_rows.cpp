/*
 * Carries column values between SQLite and the common::sql row interface. The reader finds a
 * column in row_ by name and turns a SQLite error into a RowError that names the column. The
 * binder ignores the names it is given and appends to params_ in call order, so values must be
 * bound in the same order as the columns passed to sqlite_insert_sql, which numbers its markers
 * from ?1.
 */
#include "daskor/store/sqlite_rows.hpp"

#include <fmt/format.h>

namespace daskor::store {
namespace {

template <class T>
common::sql::RowResult<T> row_result(SqliteResult<T> read, std::string_view column) {
  if (!read) return tl::unexpected(common::sql::RowError{std::string(column), read.error().message()});
  return std::move(*read);
}

}  // namespace

common::sql::RowResult<bool> SqliteRowReader::is_null(std::string_view column) {
  // Resolved before the type is looked at, so an unknown column comes back as an error and not as
  // "not null".
  auto index = row_.resolve(column);
  if (!index) return tl::unexpected(common::sql::RowError{std::string(column), index.error().message()});
  return row_.type_word(*index) == "Null";
}

common::sql::RowResult<std::int64_t> SqliteRowReader::read_integer(std::string_view column,
                                                                   common::sql::IntegerWidth width) {
  // Must return before the range test: with 64 bits the limit computed below would not fit in an
  // int64.
  if (width == common::sql::IntegerWidth::i64) return row_result(row_.int64(column), column);
  auto value = row_result(row_.int64(column), column);
  if (!value) return value;
  // The enum's value is the bit count. For 16 bits the limit is 32768, so -32768 and 32767 pass
  // while 32768 is refused.
  const int bits = static_cast<int>(width);
  const std::int64_t limit = std::int64_t{1} << (bits - 1);
  if (*value < -limit || *value >= limit) {
    // Looked up only to put the column index in the message; -1 is used if that fails.
    auto index = row_.resolve(column);
    return tl::unexpected(common::sql::RowError{
        std::string(column), SqliteError(SqliteError::IntegerOutOfRange{*value, index ? *index : -1}).message()});
  }
  return value;
}

common::sql::RowResult<double> SqliteRowReader::read_double(std::string_view column) {
  return row_result(row_.real(column), column);
}

common::sql::RowResult<std::string> SqliteRowReader::read_text(std::string_view column) {
  return row_result(row_.text(column), column);
}

common::sql::RowResult<std::vector<std::uint8_t>> SqliteRowReader::read_blob(std::string_view column) {
  return row_result(row_.blob(column), column);
}

common::sql::RowResult<bool> SqliteRowReader::read_bool(std::string_view column) {
  return row_result(row_.boolean(column), column);
}

common::sql::RowResult<void> SqliteRowBinder::bind_null(std::string_view) {
  params_.emplace_back();
  return {};
}

common::sql::RowResult<void> SqliteRowBinder::bind_int64(std::string_view, std::int64_t value) {
  params_.emplace_back(value);
  return {};
}

common::sql::RowResult<void> SqliteRowBinder::bind_double(std::string_view, double value) {
  params_.emplace_back(value);
  return {};
}

common::sql::RowResult<void> SqliteRowBinder::bind_text(std::string_view, std::string_view value) {
  append_text(std::string(value));
  return {};
}

common::sql::RowResult<void> SqliteRowBinder::bind_blob(std::string_view, std::span<const std::uint8_t> value) {
  // The parameter is a span over the copy in blobs_, not over the caller's bytes, so that copy
  // must stay in place until the statement has run.
  const auto& stored = blobs_.emplace_back(value.begin(), value.end());
  params_.emplace_back(std::span<const std::uint8_t>(stored));
  return {};
}

common::sql::RowResult<void> SqliteRowBinder::bind_bool(std::string_view, bool value) {
  params_.emplace_back(value);
  return {};
}

// The string is kept in texts_ and the parameter only views it, so the stored string must not move
// or change while params_ is in use.
void SqliteRowBinder::append_text(std::string text) {
  const auto& stored = texts_.emplace_back(std::move(text));
  params_.emplace_back(std::string_view(stored));
}

std::string sqlite_column_list(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// For table t with columns a and b this gives INSERT INTO t (a, b) VALUES (?1, ?2). Names go in as
// given, without quoting.
std::string sqlite_insert_sql(std::string_view table, const std::vector<std::string_view>& columns) {
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) marks += fmt::format("{}?{}", i ? ", " : "", i + 1);
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, sqlite_column_list(columns), marks);
}

}  // namespace daskor::store
