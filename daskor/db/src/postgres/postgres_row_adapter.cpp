/*
 * Carries values between the program and PostgreSQL: PgRowBinder collects statement parameters and
 * PgRowReader reads typed columns of a result row by name. A list of text crosses as a single
 * array literal, written by one helper and parsed back by another. Each read finds the column's
 * position, then converts the value there; a failure at either step becomes a RowError, while the
 * fuller PgError stays in the reader until take_error collects it.
 */
#include "postgres/postgres_row_adapter.hpp"

#include <fmt/format.h>
#include <utility>

#include <limits>

#include "common/time.hpp"

#include "columns/column_positions.hpp"

namespace daskor::db {

using common::sql::RowError;
using common::sql::RowResult;

// --- Binder ------------------------------------------------------------------

RowResult<void> PgRowBinder::bind_null(std::string_view) {
  // The column name is ignored, here and in the other bind methods: a parameter's place is the
  // order of the calls. A null therefore still takes an entry, or every later value would move to
  // the wrong placeholder.
  params_.emplace_back();
  return {};
}

RowResult<void> PgRowBinder::bind_int64(std::string_view, std::int64_t value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> PgRowBinder::bind_double(std::string_view, double value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> PgRowBinder::bind_text(std::string_view, std::string_view value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> PgRowBinder::bind_blob(std::string_view, std::span<const std::uint8_t> value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> PgRowBinder::bind_bool(std::string_view, bool value) {
  params_.emplace_back(value);
  return {};
}

RowResult<void> PgRowBinder::bind_time(std::string_view, const common::UtcTime& value) {
  params_.push_back(PgParam::timestamptz(value));
  return {};
}

RowResult<void> PgRowBinder::bind_text_list(std::string_view, std::span<const std::string> items) {
  params_.emplace_back(postgres_text_array_literal(items));
  return {};
}

// Numbers run on from first, so a count of 3 from 2 gives "$2, $3, $4"; a count of 0 gives an
// empty string.
std::string postgres_placeholders(std::size_t count, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("${}", first + i);
  }
  return out;
}

// Quoting each element keeps commas, braces, spaces, empty strings and the word NULL as plain
// text. The items a"b and an empty string become {"a\"b",""}, and no items become {}.
std::string postgres_text_array_literal(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

bool is_array_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result depends on no locale and other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Accepts a one-dimensional array of non-null text and returns its elements, or a message saying
// what stopped the parse. The index only moves forward, and each read of a character comes after a
// bounds check, so input cut off at any point ends in an error.
tl::expected<std::vector<std::string>, std::string> parse_postgres_text_array(std::string_view text) {
  using Failure = tl::unexpected<std::string>;
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && is_array_space(text[at])) ++at;
  };
  skip_space();
  if (at < text.size() && text[at] == '[') return Failure("an array with explicit bounds is not a list");
  if (at >= text.size() || text[at] != '{') return Failure("not an array");
  ++at;
  std::vector<std::string> out;
  skip_space();
  // The empty array is settled before the loop, which demands an element on every pass.
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skip_space();
      if (at >= text.size()) return Failure("unterminated array");
      if (text[at] == '{') return Failure("a nested array is not a list of text");
      std::string element;
      if (text[at] == '"') {
        ++at;
        for (;;) {
          if (at >= text.size()) return Failure("unterminated quoted element");
          char c = text[at++];
          if (c == '"') break;
          if (c == '\\') {
            if (at >= text.size()) return Failure("unterminated quoted element");
            // The escaped character is taken as it is, so \" adds a quote instead of ending the
            // element.
            c = text[at++];
          }
          element += c;
        }
      } else {
        // Unquoted: up to the delimiter, without surrounding space; a
        // backslash takes the next character as it is (and keeps a space it
        // escapes).
        std::size_t kept = 0;  // length up to the last character not to trim
        bool escaped = false;
        for (;;) {
          if (at >= text.size()) return Failure("unterminated array");
          char c = text[at];
          if (c == ',' || c == '}') break;
          if (c == '"' || c == '{') return Failure("misplaced quote or brace in an element");
          ++at;
          if (c == '\\') {
            if (at >= text.size()) return Failure("unterminated array");
            element += text[at++];
            // Counts the escaped character as kept even when it is a space, so the trim below
            // cannot remove it.
            kept = element.size();
            escaped = true;
            continue;
          }
          element += c;
          // Spaces inside an element survive because a later character moves the mark past them:
          // for "a b  " it goes from 1 to 3, and the resize leaves "a b".
          if (!is_array_space(c)) kept = element.size();
        }
        element.resize(kept);
        // Catches {a,} and {,a}; an empty string has to be written as "".
        if (element.empty()) return Failure("an empty unquoted element");
        // An unquoted NULL is the null value; the server quotes the text.
        if (!escaped && equals_ignoring_ascii_case(element, "NULL")) return Failure("a NULL element in a list of text");
      }
      out.push_back(std::move(element));
      skip_space();
      if (at >= text.size()) return Failure("unterminated array");
      if (text[at] == ',') {
        ++at;
        continue;
      }
      if (text[at] == '}') {
        ++at;
        break;
      }
      return Failure("expected ',' or '}' after an element");
    }
  }
  skip_space();
  if (at != text.size()) return Failure("text after the array");
  return out;
}

// --- Reader ------------------------------------------------------------------

RowError PgRowReader::fail(std::string_view column, PgError error) {
  // The message is copied out before the error is moved into last_error_; the other order would
  // read a moved-from object.
  RowError out{std::string(column), error.message()};
  last_error_ = std::move(error);
  return out;
}

PgError PgRowReader::take_error(const RowError& error) {
  // The kept error is handed over once and cleared; the argument serves only when none is kept.
  if (last_error_) return *std::exchange(last_error_, std::nullopt);
  return PgError::Conversion{error.column, error.message};
}

PgResultOr<int> PgRowReader::position(std::string_view column) {
  if (positions_ == nullptr) return row_.resolve(column);
  auto names = [&] {
    std::vector<std::string_view> out;
    out.reserve(static_cast<std::size_t>(row_.column_count()));
    // Entry i names column i, so an index into this list is also a column position.
    for (int i = 0; i < row_.column_count(); ++i) out.push_back(row_.column_name(i));
    return out;
  };
  // Names are exact here (see PgRow::resolve).
  return positions_->find(
      column, [&](std::string_view name) { return row_.resolve(name); }, names,
      [](std::string_view a, std::string_view b) { return a == b; });
}

// Both failure paths go through fail, so the PgError behind the returned RowError is kept for
// take_error.
template <class T, class Read>
RowResult<T> PgRowReader::read(std::string_view column, Read&& read_at) {
  auto index = position(column);
  if (!index) return tl::unexpected(fail(column, std::move(index).error()));
  auto value = read_at(*index);
  if (!value) return tl::unexpected(fail(column, std::move(value).error()));
  return std::move(*value);
}

RowResult<bool> PgRowReader::is_null(std::string_view column) {
  // The declared result type keeps a false answer apart from a failure, since read tests the
  // result and not the bool inside it.
  return read<bool>(column, [&](int i) -> PgResultOr<bool> { return row_.is_null(i); });
}

RowResult<std::int64_t> PgRowReader::read_integer(std::string_view column, common::sql::IntegerWidth width) {
  return read<std::int64_t>(column, [&](int i) -> PgResultOr<std::int64_t> {
    if (width == common::sql::IntegerWidth::i64) return row_.int64(i);
    auto value = row_.int32(i);
    if (!value) return common::make_unexpected(std::move(value).error());
    // Widths other than i64 are read as 32-bit, so i16 needs its own range check: 40000 passes the
    // read but exceeds 32767 and becomes a conversion error.
    if (width == common::sql::IntegerWidth::i16 && !std::in_range<std::int16_t>(*value))
      return common::make_unexpected(
          PgError(PgError::Conversion{std::string(column), fmt::format("{} is not a 16-bit integer", *value)}));
    return *value;
  });
}

RowResult<double> PgRowReader::read_double(std::string_view column) {
  return read<double>(column, [&](int i) { return row_.float64(i); });
}

RowResult<std::string> PgRowReader::read_text(std::string_view column) {
  return read<std::string>(column, [&](int i) { return row_.text(i); });
}

RowResult<std::vector<std::uint8_t>> PgRowReader::read_blob(std::string_view column) {
  return read<std::vector<std::uint8_t>>(column, [&](int i) { return row_.bytea(i); });
}

RowResult<bool> PgRowReader::read_bool(std::string_view column) {
  return read<bool>(column, [&](int i) { return row_.boolean(i); });
}

RowResult<std::vector<std::string>> PgRowReader::read_text_list(std::string_view column) {
  auto text = read_text(column);
  // Passed on unchanged, because read_text has already recorded this failure; a parse failure is
  // recorded by conversion_error below.
  if (!text) return tl::unexpected(std::move(text).error());
  auto items = parse_postgres_text_array(*text);
  if (!items) return tl::unexpected(conversion_error(column, items.error()));
  return std::move(*items);
}

RowError PgRowReader::conversion_error(std::string_view column, std::string_view message) {
  return fail(column, PgError::Conversion{std::string(column), std::string(message)});
}

RowError PgRowReader::value_error(std::string_view column, std::string_view message, std::optional<int>) {
  return fail(column, PgError::Value{std::string(column), std::string(message)});
}

}  // namespace daskor::db
