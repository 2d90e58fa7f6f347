// The cohort-scope rule of an envelope's claim: the judgement alone, the
// reading of a peer's recorded scope from its policy, and the directory
// service applying the rule to the peer metadata it holds, on a SQLite file
// and on PostgreSQL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "daskor/engine/cohort_admission.hpp"
#include "daskor/engine/directory_service.hpp"
#include "database_directory_backends.hpp"
#include "directory_service_fixture.hpp"
#include "directory_test_support.hpp"

namespace cohort_admission_test {

namespace cs = daskor::trace::cohort_scope;
using daskor::engine::CohortAdmission;
using daskor::engine::CohortEnforcement;
using daskor::trace::CohortScope;
using Verdict = CohortAdmission::Verdict;

// Every claim against every recorded scope, under each mode: only no claim,
// Public, or the recorded scope itself (a cohort's id byte for byte) is
// heard whatever the mode; anything else is what the mode makes of it.
TEST(CohortScopeRule, AClaimIsHeardOnlyAsTheDirectoryRecordsIt) {
  struct Case {
    const char* name;
    std::optional<CohortScope> claimed;
    std::optional<CohortScope> recorded;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"no claim, nothing recorded", std::nullopt, std::nullopt, true},
      {"public, nothing recorded", CohortScope(cs::Public{}), std::nullopt, true},
      {"public, family recorded", CohortScope(cs::Public{}), CohortScope(cs::Family{}), true},
      {"family, family recorded", CohortScope(cs::Family{}), CohortScope(cs::Family{}), true},
      {"family, nothing recorded", CohortScope(cs::Family{}), std::nullopt, false},
      {"family, public recorded", CohortScope(cs::Family{}), CohortScope(cs::Public{}), false},
      {"self only, family recorded", CohortScope(cs::SelfOnly{}), CohortScope(cs::Family{}), false},
      {"the recorded cohort", CohortScope(cs::Cohort{"c-1"}), CohortScope(cs::Cohort{"c-1"}), true},
      {"another cohort", CohortScope(cs::Cohort{"c-1"}), CohortScope(cs::Cohort{"c-2"}), false},
      {"a cohort id in another case", CohortScope(cs::Cohort{"c-1"}), CohortScope(cs::Cohort{"C-1"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [mode, violation] :
         {std::pair{CohortEnforcement::strict, Verdict::refused}, std::pair{CohortEnforcement::warn_only, Verdict::bypassed},
          std::pair{CohortEnforcement::off, Verdict::admitted}}) {
      const CohortAdmission judged = daskor::engine::judge_cohort_scope(c.claimed, c.recorded, mode);
      EXPECT_EQ(judged.verdict, c.matches ? Verdict::admitted : violation);
      EXPECT_EQ(judged.admitted(), c.matches || mode != CohortEnforcement::strict);
      EXPECT_EQ(judged.recorded, c.recorded);
      EXPECT_FALSE(judged.lookup_failure);
    }
  }
}

// The recorded scope is the policy's "cohort_scope" member as a scope; a
// policy without one records none, and a member that is no scope records
// none and says why.
TEST(CohortScopeRule, TheRecordedScopeIsThePolicysMemberWhenItReads) {
  auto row_with = [](std::optional<common::json::Value> policy) {
    daskor::directory::PeerMetadataRow row;
    row.key_id = "peer";
    row.policy_blob = std::move(policy);
    return std::optional<daskor::directory::PeerMetadataRow>(std::move(row));
  };
  auto policy_of = [](common::json::Value member) {
    common::json::Object policy;
    policy.insert_or_assign("cohort_scope", std::move(member));
    return common::json::Value(std::move(policy));
  };
  const CohortScope cohort = cs::Cohort{"c-1"};
  EXPECT_EQ(daskor::engine::recorded_cohort_scope(row_with(policy_of(common::json::to_value(cohort)))).scope, cohort);
  for (const auto& none : {std::optional<daskor::directory::PeerMetadataRow>(), row_with(std::nullopt),
                           row_with(common::json::Value(nullptr)), row_with(common::json::Value(common::json::Object{}))}) {
    const auto read = daskor::engine::recorded_cohort_scope(none);
    EXPECT_FALSE(read.scope);
    EXPECT_FALSE(read.malformed);
  }
  const auto malformed = daskor::engine::recorded_cohort_scope(row_with(policy_of(common::json::Value("family"))));
  EXPECT_FALSE(malformed.scope);
  EXPECT_TRUE(malformed.malformed);
  EXPECT_EQ(malformed.member_text, R"("family")");
}

class CohortAdmissionTest : public engine_test::DirectoryServiceFixture {};

// The service judges a claim against the scope the sender's live metadata
// records: a sender it holds no metadata for records none.
TEST_P(CohortAdmissionTest, TheServiceJudgesAClaimByTheSendersMetadata) {
  const std::string pub = store_test::contract_key("p").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::nullopt)));
  common::json::Object policy;
  policy.insert_or_assign("cohort_scope", common::json::to_value(CohortScope(cs::Family{})));
  ASSERT_TRUE(run(service_.update_peer_policy("peer", common::json::Value(std::move(policy)))));
  struct Case {
    const char* name;
    std::string sender;
    std::optional<CohortScope> claimed;
    Verdict verdict;
    std::optional<CohortScope> recorded;
  };
  const std::vector<Case> cases = {
      {"as recorded", "peer", CohortScope(cs::Family{}), Verdict::admitted, CohortScope(cs::Family{})},
      {"another scope", "peer", CohortScope(cs::Cohort{"c-1"}), Verdict::refused, CohortScope(cs::Family{})},
      {"no claim: nothing read", "peer", std::nullopt, Verdict::admitted, std::nullopt},
      {"a sender without metadata", "stranger", CohortScope(cs::Family{}), Verdict::refused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CohortAdmission judged = run(service_.admit_cohort_scope(c.sender, c.claimed, CohortEnforcement::strict));
    EXPECT_EQ(judged.verdict, c.verdict);
    EXPECT_EQ(judged.recorded, c.recorded);
    EXPECT_FALSE(judged.lookup_failure);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CohortAdmissionTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace cohort_admission_test
