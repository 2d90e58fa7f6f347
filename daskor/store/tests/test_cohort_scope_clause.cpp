/*
 * Checks the SQL condition that limits rows to the cohort scopes a caller may read, with the
 * parameters that go with it. The first test compares whole texts and parameter lists in both
 * dialects, from an unauthenticated caller to one with families or communities. The second checks
 * the variants that number their placeholders after those a query already uses. The last makes
 * sure that ids travel as parameters and stay out of the SQL text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/store/filters/cohort_scope_clause.hpp"

namespace cohort_scope_clause_test {

using daskor::directory::AuthenticatedCaller;
using daskor::directory::CallerScope;
using daskor::store::ScopeClause;
using daskor::store::ScopeParam;
using daskor::store::SqlDialect;

// The groups are std::set, so {"F2", "F1"} is iterated as F1, F2; the expected parameter order
// rests on that. "A" is the id expected as the 'self' parameter.
CallerScope caller(std::set<std::string> families, std::set<std::string> communities) {
  return AuthenticatedCaller{"occ", "A", std::move(families), std::move(communities)};
}

const std::string kOpen = "cohort_scope IN ('affiliations','species','biosphere','federation')";

TEST(CohortScopeClause, Cases) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    SqlDialect dialect;
    CallerScope caller;
    std::string text;
    std::vector<ScopeParam> params;
  };
  // An empty group list becomes 1=0, which matches no row and takes no parameter; that is why the
  // communities move up to $2 when there are no families. PostgreSQL binds a list as one array
  // parameter, SQLite one value per member.
  const std::vector<Case> cases{
      {"unauthenticated, PostgreSQL", SqlDialect::postgres, std::nullopt, "(" + kOpen + ")", {}},
      {"unauthenticated, SQLite", SqlDialect::sqlite, std::nullopt, "(" + kOpen + ")", {}},
      {"families, PostgreSQL",
       SqlDialect::postgres,
       caller({"F2", "F1"}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND "
           "cohort_target_id = ANY($2)) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("A"), Texts{"F1", "F2"}}},
      {"families, SQLite: one ? per member, ascending",
       SqlDialect::sqlite,
       caller({"F2", "F1"}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?) OR (cohort_scope = 'family' AND "
           "cohort_target_id IN (?,?)) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("A"), std::string("F1"), std::string("F2")}},
      {"no family: the community list takes $2",
       SqlDialect::postgres,
       caller({}, {"C1"}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND cohort_target_id = ANY($2)))",
       {std::string("A"), Texts{"C1"}}},
      {"no groups",
       SqlDialect::sqlite,
       caller({}, {}),
       "(" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND 1=0))",
       {std::string("A")}},
  };
  for (const auto& c : cases) {
    auto clause = daskor::store::cohort_scope_clause(c.dialect, "cohort_scope", "cohort_target_id", c.caller);
    EXPECT_EQ(clause.text, c.text) << c.name;
    EXPECT_EQ(clause.params, c.params) << c.name;
  }
}

TEST(CohortScopeClause, BoundAfterTheReadsOwnParameters) {
  // The query already uses three parameters, so 'self' becomes ?4 and the two families ?5 and ?6.
  auto sqlite = daskor::store::bind_scope_sqlite(caller({"F1", "F2"}, {}), "cohort_scope", "cohort_target_id", 3);
  ASSERT_TRUE(sqlite);
  EXPECT_NE(sqlite->text.find("cohort_target_id = ?4)"), std::string::npos) << sqlite->text;
  EXPECT_NE(sqlite->text.find("IN (?5,?6)"), std::string::npos) << sqlite->text;
  // Here the target column is another one, which shows that the name passed in reaches the text.
  auto pg = daskor::store::bind_scope_postgres(caller({}, {"C1"}), "cohort_scope", "attested_key_id", 3);
  ASSERT_TRUE(pg);
  EXPECT_NE(pg->text.find("attested_key_id = $4)"), std::string::npos) << pg->text;
  EXPECT_NE(pg->text.find("ANY($5)"), std::string::npos) << pg->text;
}

// A hostile id never reaches the text: it is a parameter.
TEST(CohortScopeClause, IdsTravelOnlyAsParameters) {
  auto clause = daskor::store::cohort_scope_clause(SqlDialect::sqlite, "cohort_scope", "cohort_target_id",
                                                   caller({"x') OR 1=1 --"}, {}));
  EXPECT_EQ(clause.text.find("OR 1=1"), std::string::npos);
  EXPECT_EQ(clause.params.back(), ScopeParam(std::string("x') OR 1=1 --")));
}

}  // namespace cohort_scope_clause_test
