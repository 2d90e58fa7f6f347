/*
 * Checks the SQL condition that limits rows to what a reader may see, together with the values
 * bound to its placeholders. Each case starts from an empty value list, asks for the clause in one
 * dialect, then compares the text and after it the values in placeholder order. The two must
 * agree, since $1 in the text stands for the first value in the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "daskor/store/reads/trace_reads.hpp"

namespace reader_scope_clause_test {

using daskor::db::SqlDialect;
using daskor::db::SqlValues;
using daskor::store::AuthenticatedReader;
using daskor::store::ReaderScope;

// The sets are ordered, so ids given as F2, F1 are bound as F1, F2. The "A" is what the 'self'
// branch compares with and so is bound first, as $1; "occ" appears in no expected text or value.
ReaderScope reader(std::set<std::string> families, std::set<std::string> communities) {
  return AuthenticatedReader{"occ", "A", std::move(families), std::move(communities)};
}

const std::string kOpen = "cohort_scope IN ('affiliations','species','biosphere','federation')";

// The texts and values of each dialect, numbered from the first placeholder.
TEST(ReaderScopeClause, Cases) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    SqlDialect dialect;
    ReaderScope reader;
    std::string text;
    // PostgreSQL takes the whole family set as one list, so two families give two values in all,
    // while SQLite needs a placeholder per member and gives three.
    std::vector<std::variant<std::string, Texts>> values;  // a text, or a text list
  };
  const std::vector<Case> cases{
      {"unauthenticated, PostgreSQL", SqlDialect::postgres, std::nullopt, "(" + kOpen + ")", {}},
      {"unauthenticated, SQLite", SqlDialect::sqlite, std::nullopt, "(" + kOpen + ")", {}},
      {"families, PostgreSQL: one list, ascending",
       SqlDialect::postgres,
       reader({"F2", "F1"}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND "
           "cohort_target_id = ANY($2::text[])) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("A"), Texts{"F1", "F2"}}},
      {"families, SQLite: one value per member, ascending",
       SqlDialect::sqlite,
       reader({"F2", "F1"}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND "
           "cohort_target_id IN ($2, $3)) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("A"), std::string("F1"), std::string("F2")}},
      {"no groups",
       SqlDialect::sqlite,
       reader({}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND 1=0))",
       {std::string("A")}},
      {"a hostile id is a value, never text",
       SqlDialect::sqlite,
       reader({"x') OR 1=1 --"}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND "
           "cohort_target_id IN ($2)) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("A"), std::string("x') OR 1=1 --")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlValues values;
    EXPECT_EQ(daskor::store::reader_scope_clause(values, c.dialect, c.reader), c.text);
    // Fatal, because the loop below indexes the bound values by the expected count.
    ASSERT_EQ(values.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      if (const auto* list = std::get_if<Texts>(&c.values[i])) {
        // The kind of value is checked as well as its content: a list bound as a plain text gives
        // a null pointer here.
        const auto* got = std::get_if<SqlValues::TextList>(&values.values()[i]);
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(got->items, *list) << i;
      } else {
        const auto* got = std::get_if<std::string>(&values.values()[i]);
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(*got, std::get<std::string>(c.values[i])) << i;
      }
    }
  }
}

// Other columns, as the directory's attestation reads name them.
TEST(ReaderScopeClause, NamesTheColumnsItIsGiven) {
  SqlValues values;
  // An empty set becomes 1=0 and takes no placeholder, so the community list follows the reader as
  // $2.
  EXPECT_EQ(
      daskor::store::reader_scope_clause(values, SqlDialect::postgres, reader({}, {"C1"}), "scope", "attested_key_id"),
      "(scope IN ('affiliations','species','biosphere','federation') OR (scope = 'self' AND attested_key_id = "
      "$1) OR (scope = 'family' AND 1=0) OR (scope = 'community' AND attested_key_id = ANY($2::text[])))");
}

}  // namespace reader_scope_clause_test
