#include "daskor/db/sql_dialect.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace daskor::db {

namespace {

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The PostgreSQL schemas whose tables SQLite keeps under a prefixed name;
// "vistrel" itself is SQLite's plain namespace.
constexpr std::array<std::string_view, 5> kPrefixedSchemas = {"vistrel_derived", "vistrel_secrets",
                                                              "vistrel_pseudonyms", "brakkel", "halvick"};

}  // namespace

std::string sqlite_statement_text(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    // Quoted text and identifiers pass unchanged ('' and "" escape themselves).
    if (c == '\'' || c == '"') {
      const std::size_t end = sql.find(c, i + 1);
      const std::size_t stop = end == std::string_view::npos ? n : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == '$' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])) != 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // A cast: "::type" or "::type[]" goes.
      std::size_t j = i + 2;
      while (j < n && (is_identifier_char(sql[j]) || sql[j] == ' ')) {
        if (sql[j] == ' ') {
          // "::double precision" is the one type name with a blank.
          if (sql.substr(j, 10) == " precision") {
            j += 10;
            continue;
          }
          break;
        }
        ++j;
      }
      if (j + 1 < n && sql[j] == '[' && sql[j + 1] == ']') j += 2;
      i = j;
      continue;
    }
    if (is_identifier_char(c) && (i == 0 || !is_identifier_char(sql[i - 1]))) {
      std::size_t j = i;
      while (j < n && is_identifier_char(sql[j])) ++j;
      const std::string_view word = sql.substr(i, j - i);
      if (j < n && sql[j] == '.') {
        if (word == "vistrel") {
          i = j + 1;
          continue;
        }
        if (std::find(kPrefixedSchemas.begin(), kPrefixedSchemas.end(), word) != kPrefixedSchemas.end()) {
          out.append(word);
          out.push_back('_');
          i = j + 1;
          continue;
        }
      }
      out.append(word);
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

// A SQLite time text in the millisecond form (SqlValues::time, and rows the
// store wrote before instants were kept to the microsecond) read as its
// microsecond form, so that within the one millisecond julianday() resolves
// texts of either form order and compare as the times they name.
std::string microsecond_text(std::string_view t) {
  return fmt::format("(CASE WHEN length({0}) = 24 AND {0} GLOB '*.[0-9][0-9][0-9]Z' THEN substr({0}, 1, 23) || "
                     "'000Z' ELSE {0} END)",
                     t);
}

}  // namespace

std::string sql_instant(SqlDialect dialect, std::string_view expression) {
  if (dialect == SqlDialect::sqlite) return fmt::format("julianday({})", expression);
  return std::string(expression);
}

std::string sql_instant_compare(SqlDialect dialect, std::string_view a, std::string_view op, std::string_view b) {
  if (dialect == SqlDialect::postgres) return fmt::format("{} {} {}", a, op, b);
  // "a > b" is "b < a": only the two ascending forms are written out.
  const bool ascending = op.front() == '<';
  const std::string_view low = ascending ? a : b;
  const std::string_view high = ascending ? b : a;
  const std::string_view text_test = op.size() == 2 ? "<=" : "<";
  return fmt::format("(julianday({0}) <= julianday({1}) AND (julianday({0}) < julianday({1}) OR {2} {4} {3}))", low,
                     high, microsecond_text(low), microsecond_text(high), text_test);
}

std::string sql_instant_order(SqlDialect dialect, std::string_view column, std::string_view direction) {
  if (dialect == SqlDialect::postgres) return fmt::format("{}{}", column, direction);
  return fmt::format("julianday({0}){1}, {2}{1}", column, direction, microsecond_text(column));
}

std::string placeholders(std::size_t count, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("${}", first + i);
  }
  return out;
}

}  // namespace daskor::db
