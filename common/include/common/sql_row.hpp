// The two sides of one SQL row as a database backend sees them: a binder
// that takes a row's values as statement parameters, and a reader that hands
// out the columns of one result row. Record mappings (common/record_sql.hpp)
// speak only to these interfaces, so that one record description serves
// every backend; each backend implements them over its own statement type
// (an SQLite prepared statement, a libpq parameter array and result row).
//
// Both name every value by its column. A binder that binds by position takes
// the values in the order they come (the record's declaration order) and may
// ignore the names; one that binds by name looks each one up.
//
// The few kinds whose storage differs between dialects have a virtual
// function of their own with a default for the common text form: instants
// (text, format_sql_time), JSON documents (their text) and lists of text (a
// JSON array on SQLite, an array column on PostgreSQL). A backend overrides
// only where its dialect differs.
//
// Failures are values. A backend words its own failures (its column lookups,
// storage classes, ranges) and the conversions the mapping does on top of a
// read through conversion_error, so that every text names the column.
//
// Neither interface is thread-safe; one binder or reader serves one
// statement on one thread, and neither owns the values it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/time.hpp"

namespace common::sql {

// A failure while binding or reading a row: the column it concerns and the
// complete text, as the backend or the mapping words it.
struct RowError {
  std::string column;
  std::string message;

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const RowError&, const RowError&) = default;
};

template <class T>
using RowResult = tl::expected<T, RowError>;

// A failure of the mapping itself while binding (a value the column cannot
// hold): "column x: <message>".
RowError bind_error(std::string_view column, std::string_view message);

// The width a member reads an integer at: the narrowest of smallint, integer
// and bigint that holds every value of its type. A backend refuses, with its
// own text, a stored value beyond that width (SQLite stores every integer in
// 64 bits; PostgreSQL's text results carry any width).
enum class IntegerWidth : std::uint8_t { i16 = 16, i32 = 32, i64 = 64 };

class RowBinder {
 public:
  virtual ~RowBinder() = default;

  virtual RowResult<void> bind_null(std::string_view column) = 0;
  virtual RowResult<void> bind_int64(std::string_view column, std::int64_t value) = 0;
  virtual RowResult<void> bind_double(std::string_view column, double value) = 0;
  virtual RowResult<void> bind_text(std::string_view column, std::string_view value) = 0;
  virtual RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> value) = 0;
  // SQLite: 0 or 1; PostgreSQL: a boolean.
  virtual RowResult<void> bind_bool(std::string_view column, bool value) = 0;

  // Default: bind_text with format_sql_time.
  virtual RowResult<void> bind_time(std::string_view column, const UtcTime& value);
  // Default: bind_text of the JSON text.
  virtual RowResult<void> bind_json(std::string_view column, std::string_view json_text);
  // Default: bind_json of a JSON array of the strings.
  virtual RowResult<void> bind_text_list(std::string_view column, std::span<const std::string> items);
};

class RowReader {
 public:
  virtual ~RowReader() = default;

  // Whether the column holds NULL; fails only when there is no such column.
  virtual RowResult<bool> is_null(std::string_view column) = 0;
  // Fails on NULL like every read below.
  virtual RowResult<std::int64_t> read_integer(std::string_view column, IntegerWidth width) = 0;
  virtual RowResult<double> read_double(std::string_view column) = 0;
  virtual RowResult<std::string> read_text(std::string_view column) = 0;
  virtual RowResult<std::vector<std::uint8_t>> read_blob(std::string_view column) = 0;
  virtual RowResult<bool> read_bool(std::string_view column) = 0;

  // Default: read_text, then parse_sql_time; text that is no instant is a
  // conversion error.
  virtual RowResult<UtcTime> read_time(std::string_view column);
  // The column's JSON text. Default: read_text.
  virtual RowResult<std::string> read_json(std::string_view column);
  // Default: read_json, then a JSON array of strings.
  virtual RowResult<std::vector<std::string>> read_text_list(std::string_view column);

  // The failure for a value that was read but does not convert to the
  // member (text that is no instant, no JSON, no known name ...). Default:
  // "column x: <message>".
  virtual RowError conversion_error(std::string_view column, std::string_view message);
  // The failure of a conversion that a record's mapping words itself, as a
  // dialect's frame has it: the conversion's `message` alone, at the
  // position the mapping names for it (`position`, where that is not the
  // column's place in the statement; none: the column's place). Default:
  // conversion_error.
  virtual RowError mapped_conversion_error(std::string_view column, std::string_view message,
                                           std::optional<int> position = std::nullopt) {
    (void)position;
    return conversion_error(column, message);
  }
  // The failure for a column that read as the JSON it must hold but whose
  // value the member cannot take (a list of key ids holding a number), with
  // the JSON reader's `message`: where the dialect gives such a value a
  // failure of its own, "x decode: <message>"; by default the mapping's own
  // conversion failure (at `position` as above).
  virtual RowError value_error(std::string_view column, std::string_view message,
                               std::optional<int> position = std::nullopt) {
    return mapped_conversion_error(column, message, position);
  }
};

// The text form of an instant in a column: "YYYY-MM-DDTHH:MM:SS.sssZ" (24
// characters for years 0..9999), with six or nine fraction digits instead
// of three only when the instant has that precision, so that nothing is cut.
// Texts of the 24-character form sort as their instants do.
std::string format_sql_time(const UtcTime& t);

// Reads what columns hold for an instant: the form above or any RFC 3339
// text (relaxed as the records read it), the zone-less
// "YYYY-MM-DD HH:MM:SS[.fff]" that SQLite's own clock defaults write (taken
// as UTC), and PostgreSQL's "+00" offsets without minutes.
tl::expected<UtcTime, TimeParseError> parse_sql_time(std::string_view text);

}  // namespace common::sql
