/*
 * Carries instants, JSON and string lists through text columns: each bind turns its value into
 * text for bind_text, and each read takes text from read_text and converts it back. Conversion
 * faults come back as a RowError that names the column. Instants are written as RFC 3339 in UTC
 * but read leniently, since databases spell them their own way.
 */
#include "common/sql_row.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/json_writer.hpp"

namespace common::sql {

RowError bind_error(std::string_view column, std::string_view message) {
  return RowError{std::string(column), fmt::format("column {}: {}", column, message)};
}

RowResult<void> RowBinder::bind_time(std::string_view column, const UtcTime& value) {
  return bind_text(column, format_sql_time(value));
}

RowResult<void> RowBinder::bind_json(std::string_view column, std::string_view json_text) {
  return bind_text(column, json_text);
}

// Stores the list as one JSON array, so an empty list becomes an empty array rather than a null;
// read_text_list expects that shape.
RowResult<void> RowBinder::bind_text_list(std::string_view column, std::span<const std::string> items) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
  return bind_json(column, text);
}

RowResult<UtcTime> RowReader::read_time(std::string_view column) {
  auto text = read_text(column);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto t = parse_sql_time(*text);
  if (!t) return tl::unexpected(conversion_error(column, to_string(t.error())));
  return *t;
}

RowResult<std::string> RowReader::read_json(std::string_view column) { return read_text(column); }

RowResult<std::vector<std::string>> RowReader::read_text_list(std::string_view column) {
  auto text = read_json(column);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto parsed = json::parse(*text);
  if (!parsed) return tl::unexpected(conversion_error(column, parsed.error().to_string()));
  const json::Array* items = parsed->if_array();
  if (!items) return tl::unexpected(conversion_error(column, "expected a JSON array of strings"));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    const std::string* s = item.if_string();
    // One element that is not a string fails the whole read; the strings gathered so far are
    // dropped.
    if (!s) return tl::unexpected(conversion_error(column, "expected a JSON array of strings"));
    out.push_back(*s);
  }
  return out;
}

RowError RowReader::conversion_error(std::string_view column, std::string_view message) {
  return RowError{std::string(column), fmt::format("column {}: {}", column, message)};
}

std::string format_sql_time(const UtcTime& t) {
  // Whole milliseconds (everything the system stamps) take the fixed form;
  // finer instants keep their digits rather than lose them.
  if (t.subsec_nanos() % 1'000'000 == 0) return format_rfc3339_millis(t);
  // 1'500'000 ns past the second comes here and is written as .001500Z.
  return format_rfc3339(t, ZoneSuffix::Z);
}

tl::expected<UtcTime, TimeParseError> parse_sql_time(std::string_view text) {
  auto t = parse_stored_rfc3339_relaxed_utc(text);
  if (t) return t;
  // PostgreSQL writes a year past 9999 with all its digits and no sign.
  const std::size_t digits =
      std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }) - text.begin();
  // The relaxed parser takes more than four year digits only after a sign, so 10000-01-01 gets a
  // plus in front.
  const std::string signed_year = digits > 4 ? "+" : "";
  // SQLite's CURRENT_TIMESTAMP and datetime() carry no zone and mean UTC;
  // PostgreSQL writes a whole-hour offset as "+00".
  for (std::string_view completion : {std::string_view(), std::string_view("Z"), std::string_view("00")}) {
    // Without a sign to add, the empty completion would only repeat the first attempt.
    if (completion.empty() && signed_year.empty()) continue;
    std::string completed = signed_year;
    completed.append(text).append(completion);
    if (auto retry = parse_stored_rfc3339_relaxed_utc(completed)) return retry;
  }
  // The error is that of the text as stored, not of a completed variant.
  return t;
}

}  // namespace common::sql
