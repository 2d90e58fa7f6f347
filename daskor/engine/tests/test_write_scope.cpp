// The write-scope rule as the engine decides it, over the store's plain rows
// on both backends: which identity a key writes for, which groups it writes
// into, and the refusal with its one warning. The rule's lookups are counted
// over the in-memory directory.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "database_directory_backends.hpp"
#include "directory_contract_fixture.hpp"
#include "memory_directory.hpp"
#include "write_scope.hpp"

namespace write_scope_test {

using daskor::FederationError;
using daskor::ScopeRefusalReason;
using daskor::engine::check_write_scope;
using daskor::engine::communities_in_force;
using daskor::engine::families_in_force;
using store_test::hours_from_now;

// Gives these tests a suite name of their own, which the instantiation below runs once for each
// database backend.
class WriteScopeTest : public store_test::DirectoryContractTest {};

// A removal takes a group away only when it names the member asked about and its time has come.
TEST_P(WriteScopeTest, GroupsInForceDropOnlyTheMembersRemovalInForce) {
  seed_keys({"me", "other", "fam-removed", "fam-later", "fam-other-removed", "com-removed", "com-kept"});
  put_family("fam-removed", {"me", "other"});
  put_family("fam-later", {"me"});
  put_family("fam-other-removed", {"me", "other"});
  put_community("com-removed", {"me"});
  put_community("com-kept", {"me", "other"});
  // For "me", the removal from "fam-removed" took effect an hour ago, the one from "fam-later"
  // starts in 24 hours, and the one from "fam-other-removed" names somebody else, so the last two
  // families remain.
  remove_from_family("fam-removed", "me", hours_from_now(-1));
  remove_from_family("fam-later", "me", hours_from_now(24));
  remove_from_family("fam-other-removed", "other", hours_from_now(-1));
  remove_from_community("com-removed", "me", hours_from_now(-1));
  remove_from_community("com-kept", "other", hours_from_now(-1));

  auto families = run(families_in_force(dir(), "me"));
  ASSERT_TRUE(families) << families.error().message();
  std::vector<std::string> family_ids;
  for (const auto& f : *families) family_ids.push_back(f.family_key_id);
  // Vectors are compared element by element, so the order in which the groups are returned counts
  // too.
  EXPECT_EQ(family_ids, (std::vector<std::string>{"fam-later", "fam-other-removed"}));

  auto communities = run(communities_in_force(dir(), "me"));
  ASSERT_TRUE(communities) << communities.error().message();
  std::vector<std::string> community_ids;
  for (const auto& c : *communities) community_ids.push_back(c.community_key_id);
  EXPECT_EQ(community_ids, (std::vector<std::string>{"com-kept"}));

  // The same rows seen from the other member: "other" was removed from "fam-other-removed" and
  // stays in "fam-removed", which "me" has left.
  auto other = run(families_in_force(dir(), "other"));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ(other->front().family_key_id, "fam-removed");
}

TEST_P(WriteScopeTest, WriteScopeAdmitsOrRefusesByTheWritersGroupsInForce) {
  seed_keys({"ident", "occ", "fam", "fam-left", "com", "com-left", "outsider"});
  // Only "ident" is put into groups; "occ" is its occurrence and a direct member of none, so a
  // group write by "occ" passes only through its identity.
  put_occurrence("ident", "occ");
  put_family("fam", {"ident"});
  put_family("fam-left", {"ident"});
  put_community("com", {"ident"});
  put_community("com-left", {"ident"});
  remove_from_family("fam-left", "ident", hours_from_now(-1));
  remove_from_community("com-left", "ident", hours_from_now(-1));

  const ScopeRefusalReason no_family = ScopeRefusalReason::NoFamilyMembership{};
  const ScopeRefusalReason no_community = ScopeRefusalReason::NoCommunityMembership{};
  // The reason carries the refused label, so comparing reasons also checks that the label comes
  // back as it was given.
  const auto invalid = [](std::string label) -> ScopeRefusalReason {
    return ScopeRefusalReason::InvalidCohortScope{std::move(label)};
  };
  struct Case {
    const char* writer;
    const char* scope;
    std::optional<std::string> target;
    // Empty means that the write is admitted.
    std::optional<ScopeRefusalReason> refused;
  };
  // A group scope needs a target the writer belongs to, and of the right kind: "fam" as a
  // community target is refused despite the family membership. Labels match exactly, so "Family"
  // is an invalid scope even with a target that "family" would admit. "federation" and
  // "affiliations" admit a writer without any group.
  const std::vector<Case> cases{
      {"occ", "self", std::nullopt, std::nullopt},
      {"outsider", "federation", std::nullopt, std::nullopt},
      {"outsider", "affiliations", std::nullopt, std::nullopt},
      {"occ", "family", std::string("fam"), std::nullopt},    // judged by the occurrence's identity
      {"ident", "family", std::string("fam"), std::nullopt},  // a key that is no occurrence is itself
      {"occ", "family", std::nullopt, no_family},
      {"occ", "family", std::string("fam-left"), no_family},  // removed with effect
      {"outsider", "family", std::string("fam"), no_family},
      {"occ", "community", std::string("com"), std::nullopt},
      {"occ", "community", std::string("com-left"), no_community},
      {"occ", "community", std::string("fam"), no_community},
      {"occ", "global", std::nullopt, invalid("global")},
      {"occ", "Family", std::string("fam"), invalid("Family")},
      {"occ", "", std::nullopt, invalid("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " " + c.scope + " " + c.target.value_or("-"));
    auto outcome = run(check_write_scope(dir(), c.writer, "put_attestation", c.scope, c.target));
    if (!c.refused) {
      EXPECT_TRUE(outcome) << outcome.error().message();
      continue;
    }
    ASSERT_FALSE(outcome);
    // get_if gives null for another kind of error, so a failed database read cannot pass for a
    // refusal.
    const auto* refused = outcome.error().get_if<FederationError::WriteScopeRefused>();
    ASSERT_NE(refused, nullptr) << outcome.error().message();
    EXPECT_EQ(refused->reason, *c.refused);
    // Only this reason's full message is compared, and the label ends it; for the empty label the
    // text stops right after "vocabulary: ".
    if (const auto* label = c.refused->get_if<ScopeRefusalReason::InvalidCohortScope>()) {
      EXPECT_EQ(outcome.error().message(),
                std::string("write-path cohort_scope refused: cohort_scope label is not in the closed KVX "
                            "vocabulary: ") +
                    label->label);
    }
  }
}

TEST_P(WriteScopeTest, RefusedWriteScopeLogsOneWarningWithItsFields) {
  seed_keys({"writer"});
  // Captures from here on, so the admitted check comes first to show that it logs nothing, and the
  // event found later belongs to the refusal.
  common::log::ScopedCapture capture("warn");
  auto admitted = run(check_write_scope(dir(), "writer", "put_attestation", "self", std::nullopt));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(capture.count(common::log::Level::Warn, "daskor::federation"), 0u);

  // "fam-x" was never seeded: a family that does not exist is refused with the same reason as one
  // the writer is not in.
  auto refused = run(check_write_scope(dir(), "writer", "put_attestation", "family", std::string("fam-x")));
  ASSERT_FALSE(refused);
  const auto events = capture.events();
  // This count is not filtered by target, so a second warning from elsewhere would fail it as
  // well.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events.front();
  EXPECT_EQ(e.level, common::log::Level::Warn);
  EXPECT_EQ(e.target, "daskor::federation");
  EXPECT_EQ(e.message, "daskor: write-path cohort_scope refused (AV-45)");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : e.fields) fields.emplace_back(f.name, f.value);
  // Names, values and their order are all compared; a target that is present is written as
  // Some("fam-x"), quotes included.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"metric", "daskor_refused_write_scope_total"},
                                                                      {"write_path", "put_attestation"},
                                                                      {"scope", "family"},
                                                                      {"reason", "scope_no_family_membership"},
                                                                      {"target", "Some(\"fam-x\")"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, WriteScopeTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

// What only a directory that counts its calls can show.
class WriteScopeLookups : public store_test::MemoryDirectoryTest {};

// The other scopes are decided by the label alone, whether it is admitted or invalid, so they cost
// no directory call. The results are dropped because only the counter matters here.
TEST_F(WriteScopeLookups, OnlyGroupScopesLookUpTheWriter) {
  for (const char* scope : {"self", "federation", "species", "global", "Family", ""})
    (void)runtime_->block_on(check_write_scope(dir_, "w", "put_attestation", scope, std::nullopt));
  // The counter adds up over the whole loop, so one zero covers all six labels.
  EXPECT_EQ(dir_.calls, 0);
  (void)runtime_->block_on(check_write_scope(dir_, "w", "put_attestation", "family", std::nullopt));
  // The family scope comes without a target and is still enough to make the check consult the
  // directory.
  EXPECT_GT(dir_.calls, 0);
}

// A lookup that fails must surface as the directory's own error; turned into a refusal, it would
// tell the writer it has no membership when nothing could be read.
TEST_F(WriteScopeLookups, AFailingLookupEndsTheCheckWithItsError) {
  // Both lookups are set to fail, and the message expected below names the identity lookup, so
  // that is the failure which ends the check.
  dir_.failing = {"lookup_identity_for_occurrence", "list_family_membership_revocations_for"};
  dir_.seed_key(store_test::contract_key("fam"));
  auto check = runtime_->block_on(check_write_scope(dir_, "w", "put_attestation", "family", std::string("fam")));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "backend: lookup_identity_for_occurrence failed");
}

}  // namespace write_scope_test
