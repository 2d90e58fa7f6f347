/*
 * Carries typed values between the common row interface and SQLite. On the way in, each bind adds
 * one SqlParam to an ordered list, with text and bytes copied into storage the binder holds,
 * because a SqlParam only views them. On the way out, reads turn a column name into a position and
 * then read that position of the current row. A failure goes back to the caller as a RowError of
 * column and message, while the full SqliteError stays in the reader until take_error collects it.
 */
#include "sqlite/sqlite_row_adapter.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "common/overloaded.hpp"

#include "columns/column_positions.hpp"

namespace daskor::db {

using common::sql::RowError;
using common::sql::RowResult;

// --- Binder ------------------------------------------------------------------

RowResult<void> SqliteRowBinder::bind_null(std::string_view) {
  // A NULL still takes its place in the list: column names are ignored, so the order of the bind
  // calls alone decides which placeholder gets which value.
  params_.emplace_back();
  return {};
}

RowResult<void> SqliteRowBinder::bind_int64(std::string_view, std::int64_t value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> SqliteRowBinder::bind_double(std::string_view, double value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> SqliteRowBinder::bind_text(std::string_view, std::string_view value) {
  // The parameter views the string just stored, not the caller's text, so texts_ must keep its
  // elements in place while it grows.
  params_.emplace_back(texts_.emplace_back(value));
  return {};
}

RowResult<void> SqliteRowBinder::bind_blob(std::string_view, std::span<const std::uint8_t> value) {
  params_.emplace_back(blobs_.emplace_back(value.begin(), value.end()));
  return {};
}

RowResult<void> SqliteRowBinder::bind_bool(std::string_view, bool value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> SqliteRowBinder::bind_time(std::string_view column, const common::UtcTime& value) {
  // The formatted text is a temporary; bind_text's copy is what outlives this call.
  return bind_text(column, sqlite_timestamp_text(value));
}

// Takes over a parameter made elsewhere. Viewed text and bytes are copied, so the source may go
// away before the statement is bound.
void SqliteRowBinder::append(const SqlParam& param) {
  std::visit(
      common::Overloaded{
          [&](std::monostate) { params_.emplace_back(); },
          [&](std::int64_t v) { params_.emplace_back(v); },
          [&](double v) { params_.emplace_back(v); },
          [&](std::string_view v) { params_.emplace_back(texts_.emplace_back(v)); },
          [&](std::span<const std::uint8_t> v) { params_.emplace_back(blobs_.emplace_back(v.begin(), v.end())); },
          [&](const std::string& v) { params_.emplace_back(texts_.emplace_back(v)); },
      },
      param.value());
}

// Numbers run on from first, so a list can follow parameters already placed: count 3 and first 4
// give "?4, ?5, ?6". A count of 0 gives an empty string.
std::string sqlite_placeholders(std::size_t count, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("?{}", first + i);
  }
  return out;
}

// --- Reader ------------------------------------------------------------------

RowError SqliteRowReader::fail(std::string_view column, SqliteError error) {
  RowError out{std::string(column), error.message()};
  last_error_ = std::move(error);
  return out;
}

// With no positions_, every read resolves its name against the statement.
SqliteResult<int> SqliteRowReader::position(std::string_view column) {
  if (positions_ == nullptr) return row_.resolve(column);
  return positions_->find(
      column, [&](std::string_view name) { return row_.resolve(name); }, [&] { return row_.column_names(); },
      &SqliteRow::same_column_name);
}

// Both ways to fail, an unknown column and a refused value, go through fail(), so last_error_ is
// set whenever a read returns an error.
template <class T, class Read>
RowResult<T> SqliteRowReader::read(std::string_view column, Read&& read_at) {
  auto index = position(column);
  if (!index) return tl::unexpected(fail(column, std::move(index).error()));
  auto value = read_at(*index);
  if (!value) return tl::unexpected(fail(column, std::move(value).error()));
  return std::move(*value);
}

SqliteError SqliteRowReader::take_error(const RowError& error) {
  // The kept error has its code and kind intact, so it wins over the argument; clearing it hands
  // it out once.
  if (last_error_) return *std::exchange(last_error_, std::nullopt);
  auto index = position(error.column);
  // An error not recorded here is rebuilt as a Conversion; a column that does not resolve reports
  // "Null" and -1.
  return SqliteError::Conversion{index ? std::string(row_.type_word(*index)) : std::string("Null"), index ? *index : -1,
                                 error.message};
}

RowResult<bool> SqliteRowReader::is_null(std::string_view column) {
  // A missing column is an error, not a null.
  return read<bool>(column, [&](int i) -> SqliteResult<bool> { return row_.type_word(i) == "Null"; });
}

RowResult<std::int64_t> SqliteRowReader::read_integer(std::string_view column, common::sql::IntegerWidth width) {
  // Every SQLite integer is 64 bits wide; a narrower member checks its range
  // here so that the failure is the frame's own.
  return read<std::int64_t>(column, [&](int i) -> SqliteResult<std::int64_t> {
    auto value = row_.int64(i);
    if (!value) return value;
    const int bits = static_cast<int>(width);
    if (bits < 64) {
      // For 16 bits the limit is 32768: -32768 passes, 32768 fails. At 64 bits the limit would not
      // fit, hence the guard above.
      const std::int64_t limit = std::int64_t{1} << (bits - 1);
      if (*value < -limit || *value >= limit)
        return common::make_unexpected(SqliteError(SqliteError::IntegerOutOfRange{*value, i}));
    }
    return value;
  });
}

RowResult<double> SqliteRowReader::read_double(std::string_view column) {
  return read<double>(column, [&](int i) { return row_.real(i); });
}

RowResult<std::string> SqliteRowReader::read_text(std::string_view column) {
  return read<std::string>(column, [&](int i) { return row_.text(i); });
}

RowResult<std::vector<std::uint8_t>> SqliteRowReader::read_blob(std::string_view column) {
  return read<std::vector<std::uint8_t>>(column, [&](int i) { return row_.blob(i); });
}

RowResult<bool> SqliteRowReader::read_bool(std::string_view column) {
  return read<bool>(column, [&](int i) { return row_.boolean(i); });
}

RowResult<common::UtcTime> SqliteRowReader::read_time(std::string_view column) {
  return read<common::UtcTime>(column, [&](int i) { return row_.timestamp(i); });
}

// If the column does not resolve, the lookup failure replaces the given message.
RowError SqliteRowReader::conversion_error(std::string_view column, std::string_view message) {
  auto index = position(column);
  if (!index) return fail(column, std::move(index).error());
  return fail(column, SqliteError::Conversion{std::string(row_.type_word(*index)), *index,
                                              fmt::format("{}: {}", column, message)});
}

// Unlike conversion_error, leaves the message unprefixed and lets named replace the reported
// index; the type word still comes from the column's real position.
RowError SqliteRowReader::mapped_conversion_error(std::string_view column, std::string_view message,
                                                  std::optional<int> named) {
  auto index = position(column);
  if (!index) return fail(column, std::move(index).error());
  return fail(column,
              SqliteError::Conversion{std::string(row_.type_word(*index)), named.value_or(*index), std::string(message)});
}

}  // namespace daskor::db
