/*
 * Checks which cohort scopes a writer may use and how a writer's group ids are gathered. The
 * admission check returns an empty optional when the write is allowed and a refusal with a kind
 * otherwise, so the table pairs each scope and target with the expected refusal, if there is one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daskor/directory/cohort_scope.hpp"

namespace {

using daskor::ScopeRefusalReason;
using daskor::directory::cohort_scope_admits;
using daskor::directory::WriterScope;
using Kind = ScopeRefusalReason::Kind;

TEST(CohortScopeAdmits, Cases) {
  const WriterScope member{"occ", "id", {"fam"}, {"com"}};
  // Belongs to no group, which shows that the first five scopes in the table need no membership.
  const WriterScope loner{"occ", "id", {}, {}};
  struct Case {
    const WriterScope* writer;
    const char* scope;
    std::optional<std::string> target;
    std::optional<Kind> refused;
  };
  // Family and community are checked against separate id sets: "com" is refused as a family
  // although the member has it as a community. Scope names match exactly, so a capital letter or
  // trailing space makes them invalid.
  const std::vector<Case> cases{
      {&loner, "self", std::nullopt, std::nullopt},
      {&loner, "affiliations", std::nullopt, std::nullopt},
      {&loner, "species", std::nullopt, std::nullopt},
      {&loner, "biosphere", std::nullopt, std::nullopt},
      {&loner, "federation", std::nullopt, std::nullopt},
      {&member, "family", std::string("fam"), std::nullopt},
      {&member, "family", std::nullopt, Kind::NoFamilyMembership},
      {&member, "family", std::string("com"), Kind::NoFamilyMembership},
      {&member, "community", std::string("com"), std::nullopt},
      {&member, "community", std::string("fam"), Kind::NoCommunityMembership},
      {&member, "Family", std::string("fam"), Kind::InvalidCohortScope},
      {&member, "family ", std::string("fam"), Kind::InvalidCohortScope},
      {&member, "global", std::nullopt, Kind::InvalidCohortScope},
      {&member, "", std::nullopt, Kind::InvalidCohortScope},
  };
  for (const auto& c : cases) {
    auto refused = cohort_scope_admits(*c.writer, c.scope, c.target);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << '"' << c.scope << '"';
    if (!refused) continue;
    EXPECT_EQ(refused->kind(), *c.refused) << c.scope;
    if (*c.refused == Kind::InvalidCohortScope) {
      EXPECT_EQ(refused->label(), c.scope);
    }
  }
}

// Three families with the ids b, a and b collapse to the set {a, b}.
TEST(BuildWriterScope, SortsAndMergesGroupIds) {
  daskor::groups::Family f1, f2, f3;
  f1.family_key_id = "b";
  f2.family_key_id = "a";
  f3.family_key_id = "b";
  auto scope = daskor::directory::build_writer_scope("w", "i", {f1, f2, f3}, {});
  EXPECT_EQ(scope.family_ids, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(scope.community_ids.empty());
}

}  // namespace
