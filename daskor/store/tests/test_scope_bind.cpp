/*
 * Checks how a clause with its own placeholders is renumbered so that it can follow parameters
 * already bound. The PostgreSQL form adds the offset to each $n it finds, while the SQLite form
 * turns each bare ? into ?n, counting on from the offset. Both return a result that holds either
 * the new text or an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/store/filters/scope_bind.hpp"

namespace scope_bind_test {

using daskor::store::number_sqlite_placeholders;
using daskor::store::shift_postgres_placeholders;

// Used for both dialects; offset is the number of parameters bound ahead of the clause.
struct ShiftCase {
  std::string name;
  std::string clause;
  std::uint64_t offset;
  std::string expected;
};

TEST(ScopeBind, PostgresPlaceholdersShiftByTheParametersBoundBefore) {
  const std::vector<ShiftCase> cases = {
      {"three shifted by three", "(a = $1 OR (b = 'family' AND c = ANY($2)) OR d = ANY($3))", 3,
       "(a = $4 OR (b = 'family' AND c = ANY($5)) OR d = ANY($6))"},
      {"offset 0 leaves the clause as written", "(a = $1 AND b = $2)", 0, "(a = $1 AND b = $2)"},
      {"two digits read as one number", "x = $12", 5, "x = $17"},
      {"a lone dollar at the end", "x = $1 $", 2, "x = $3 $"},
      {"a dollar before a non-digit", "x = $a AND y = $1", 1, "x = $a AND y = $2"},
      {"no placeholders", "(cohort_scope IN ('species', 'biosphere'))", 7,
       "(cohort_scope IN ('species', 'biosphere'))"},
      {"carry into a new digit", "x = $9", 1, "x = $10"},
      {"the largest number that still fits", "x = $18446744073709551614", 1, "x = $18446744073709551615"},
      {"empty", "", 4, ""},
  };
  for (const auto& c : cases) {
    auto shifted = shift_postgres_placeholders(c.clause, c.offset);
    ASSERT_TRUE(shifted.has_value()) << c.name;
    EXPECT_EQ(*shifted, c.expected) << c.name;
  }
}

TEST(ScopeBind, PostgresNumberThatNoLongerFitsIsRefusedNotWrapped) {
  // The first number fits 64 bits but no longer does after adding 1; the second does not fit even
  // as written. Both are reported with the digits as they stood in the clause.
  for (const auto& [clause, offset, shown] : std::vector<std::tuple<std::string, std::uint64_t, std::string>>{
           {"x = $18446744073709551615", 1, "$18446744073709551615"},
           {"x = $1 AND y = $99999999999999999999", 1, "$99999999999999999999"}}) {
    auto shifted = shift_postgres_placeholders(clause, offset);
    ASSERT_FALSE(shifted.has_value()) << clause;
    EXPECT_EQ(shifted.error().message(), "placeholder " + shown + " out of range");
  }
}

TEST(ScopeBind, SqlitePlaceholdersAreNumberedAfterTheParametersBoundBefore) {
  // The n-th ? becomes offset + n, so with offset 9 the two marks become ?10 and ?11.
  const std::vector<ShiftCase> cases = {
      {"offset 0 still numbers them", "(a = ? OR b IN (?, ?))", 0, "(a = ?1 OR b IN (?2, ?3))"},
      {"after two", "(a = ? OR b = ?)", 2, "(a = ?3 OR b = ?4)"},
      {"into two digits", "? ?", 9, "?10 ?11"},
      {"no placeholders", "(cohort_scope = 'federation')", 3, "(cohort_scope = 'federation')"},
  };
  for (const auto& c : cases) {
    auto numbered = number_sqlite_placeholders(c.clause, c.offset);
    ASSERT_TRUE(numbered.has_value()) << c.name;
    EXPECT_EQ(*numbered, c.expected) << c.name;
  }
}

}  // namespace scope_bind_test
