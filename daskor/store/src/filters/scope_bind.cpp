/*
 * Renumbers the placeholders of an SQL clause so that it can follow values already bound, either
 * by adding an offset to PostgreSQL's $n or by giving numbers to SQLite's bare question marks.
 * Both work on characters and do not parse SQL, so a matching sequence inside a quoted literal is
 * renumbered too.
 */
#include "daskor/store/filters/scope_bind.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace daskor::store {

std::string ScopeBindErrorCases::PlaceholderOutOfRange::message() const {
  return fmt::format("placeholder {} out of range", placeholder);
}

std::string ScopeBindError::message() const { return common::case_message(*this); }

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

void append_number(std::string& out, std::uint64_t n) {
  // Twenty digits hold the largest 64-bit value, so to_chars cannot run out of room and ec needs
  // no check.
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

common::Result<std::string, ScopeBindError> shift_postgres_placeholders(std::string_view clause, std::uint64_t offset) {
  if (offset == 0) return std::string(clause);
  std::string out;
  out.reserve(clause.size() + 4);
  for (std::size_t i = 0; i < clause.size();) {
    // A $ with no digit after it is not a placeholder and is copied as it stands.
    if (clause[i] != '$' || i + 1 >= clause.size() || !is_ascii_digit(clause[i + 1])) {
      out.push_back(clause[i++]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < clause.size() && is_ascii_digit(clause[end])) ++end;
    std::uint64_t n = 0;
    const auto [stop, ec] = std::from_chars(clause.data() + i + 1, clause.data() + end, n);
    // Subtracting from the maximum tests the sum without letting it wrap.
    if (ec != std::errc() || n > std::numeric_limits<std::uint64_t>::max() - offset)
      return common::make_unexpected(ScopeBindError::PlaceholderOutOfRange{std::string(clause.substr(i, end - i))});
    out.push_back('$');
    append_number(out, n + offset);
    i = end;
  }
  return out;
}

common::Result<std::string, ScopeBindError> number_sqlite_placeholders(std::string_view clause, std::uint64_t offset) {
  std::string out;
  out.reserve(clause.size() + 8);
  std::uint64_t i = 0;
  for (const char c : clause) {
    if (c != '?') {
      out.push_back(c);
      continue;
    }
    if (offset + i == std::numeric_limits<std::uint64_t>::max())
      return common::make_unexpected(ScopeBindError::PlaceholderOutOfRange{"?"});
    // Raised before use, so with offset 3 two marks become ?4 and ?5.
    ++i;
    out.push_back('?');
    append_number(out, offset + i);
  }
  return out;
}

}  // namespace daskor::store
