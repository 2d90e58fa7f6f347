// The directory's contract, as tests any backend runs unchanged: the
// provided operations (batch local writes, content ratings, encryption keys
// of an occurrence, the "active" listings, the write-scope check) over rows
// put through the directory itself.
//
// A backend's test file includes this header once and instantiates the
// suite with a factory of its own:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, DirectoryContractTest,
//                            ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}));
//
// The factory gives an empty directory and two seeders for what the public
// operations only admit with signatures this suite does not make: a key row
// and a federation-tier attestation row, stored as given.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "directory_test_support.hpp"

namespace store_test {

using daskor::FederationError;
using daskor::ScopeRefusalReason;
using daskor::store::federation::FederationDirectory;

class DirectoryContractTest : public ::testing::TestWithParam<DirectoryBackend> {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override { under_ = GetParam().make(runtime_); }

  FederationDirectory& dir() { return *under_.directory; }

  template <class Task>
  auto run(Task task) {
    return runtime_->block_on(std::move(task));
  }

  // Keys every test may reference: identities, occurrences and groups.
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) under_.seed_key(contract_key(id));
  }

  void put_occurrence(const std::string& identity, const std::string& occurrence,
                      std::optional<common::UtcTime> valid_until = std::nullopt,
                      std::optional<daskor::directory::EncryptionPubkeys> keys = std::nullopt) {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = occurrence;
    o.device_class = "laptop";
    o.asserted_at = common::UtcTime::from_unix_seconds(1'700'000'100);
    o.valid_until = valid_until;
    o.encryption_pubkeys = std::move(keys);
    ASSERT_TRUE(run(dir().put_identity_occurrence(std::move(o)))) << identity << "/" << occurrence;
  }

  void put_family(const std::string& family, const std::vector<std::string>& members) {
    daskor::groups::Family f;
    f.family_key_id = family;
    f.family_name = "family " + family;
    for (const auto& m : members) f.members.push_back({m, common::UtcTime::from_unix_seconds(1'700'000'000), {}});
    f.founded_at = common::UtcTime::from_unix_seconds(1'700'000'000);
    f.consensus_protocol = "majority";
    ASSERT_TRUE(run(dir().put_family(std::move(f)))) << family;
  }

  void put_community(const std::string& community, const std::vector<std::string>& members) {
    daskor::groups::Community c;
    c.community_key_id = community;
    c.community_name = "community " + community;
    for (const auto& m : members) c.members.push_back({m, common::UtcTime::from_unix_seconds(1'700'000'000), {}});
    c.founded_at = common::UtcTime::from_unix_seconds(1'700'000'000);
    c.consensus_protocol = "majority";
    ASSERT_TRUE(run(dir().put_community(std::move(c)))) << community;
  }

  void remove_from_family(const std::string& family, const std::string& member, common::UtcTime effective_at) {
    daskor::groups::FamilyMembershipRevocation r;
    r.family_key_id = family;
    r.removed_identity_key_id = member;
    r.removed_at = common::UtcTime::from_unix_seconds(1'700'000'200);
    r.effective_at = effective_at;
    ASSERT_TRUE(run(dir().put_family_membership_revocation(std::move(r))));
  }

  void remove_from_community(const std::string& community, const std::string& member, common::UtcTime effective_at) {
    daskor::groups::CommunityMembershipRevocation r;
    r.community_key_id = community;
    r.removed_identity_key_id = member;
    r.removed_at = common::UtcTime::from_unix_seconds(1'700'000'200);
    r.effective_at = effective_at;
    ASSERT_TRUE(run(dir().put_community_membership_revocation(std::move(r))));
  }

  void revoke_occurrence(const std::string& identity, const std::string& occurrence, common::UtcTime effective_at) {
    daskor::groups::IdentityOccurrenceRevocation r;
    r.identity_key_id = identity;
    r.occurrence_key_id = occurrence;
    r.revoked_at = common::UtcTime::from_unix_seconds(1'700'000'200);
    r.effective_at = effective_at;
    ASSERT_TRUE(run(dir().put_identity_occurrence_revocation(std::move(r))));
  }

  static daskor::directory::LocalAttestationInput local_input(const std::string& writer, const std::string& dimension,
                                                              std::string cohort_scope = "self") {
    daskor::directory::LocalAttestationInput in;
    in.attesting_key_id = writer;
    in.attestation_type = "scores";
    common::json::Object envelope;
    envelope.insert_or_assign("dimension", common::json::Value(dimension));
    in.attestation_envelope = common::json::Value(std::move(envelope));
    in.cohort_scope = std::move(cohort_scope);
    return in;
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  DirectoryUnderTest under_;
};

// ---------------------------------------------------------------------------
// Batch writes of local attestations.

TEST_P(DirectoryContractTest, BatchLocalWritesReturnIdsInInputOrder) {
  seed_keys({"writer"});
  std::vector<daskor::directory::LocalAttestationInput> inputs{local_input("writer", "mood:v1"),
                                                               local_input("writer", "focus:v1")};
  auto ids = run(dir().attestation_upsert_local_many(std::move(inputs)));
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  for (std::size_t i = 0; i < ids->size(); ++i) {
    auto row = run(dir().get_attestation((*ids)[i]));
    ASSERT_TRUE(row && *row) << i;
    const auto* dimension = (*row)->attestation_envelope.as_object().find("dimension");
    ASSERT_NE(dimension, nullptr);
    EXPECT_EQ(dimension->as_string(), i == 0 ? "mood:v1" : "focus:v1");
  }
}

TEST_P(DirectoryContractTest, BatchLocalWriteStopsAtFirstFailureAndKeepsEarlierRows) {
  seed_keys({"writer"});
  std::vector<daskor::directory::LocalAttestationInput> inputs{
      local_input("writer", "a:v1"), local_input("writer", "b:v1"), local_input("writer", "c:v1", "family"),
      local_input("writer", "d:v1")};
  auto ids = run(dir().attestation_insert_local_many(std::move(inputs)));
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().is<FederationError::InvalidArgument>()) << ids.error().message();
  auto pending = run(dir().list_hybrid_pending_attestations(100));
  ASSERT_TRUE(pending) << pending.error().message();
  std::vector<std::string> dimensions;
  for (const auto& row : *pending) dimensions.push_back(row.envelope.as_object().find("dimension")->as_string());
  std::sort(dimensions.begin(), dimensions.end());
  EXPECT_EQ(dimensions, (std::vector<std::string>{"a:v1", "b:v1"}));
}

TEST_P(DirectoryContractTest, EmptyBatchReturnsEmptyList) {
  auto ids = run(dir().attestation_insert_local_many({}));
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

// ---------------------------------------------------------------------------
// Content ratings.

TEST_P(DirectoryContractTest, ContentRatingsKeepOnlyRatingsOfTheHashByTrustedPublishers) {
  const std::string hash(64, 'a');
  const std::string upper(64, 'A');
  under_.seed_key(contract_key("publisher", "trusted_publisher"));
  under_.seed_key(contract_key("stranger", "temporary"));
  under_.seed_key(contract_key("subject"));
  struct Row {
    const char* id;
    const char* attester;
    const char* type;
    const char* dimension;
    std::string ref;
    bool kept;
  };
  const std::vector<Row> rows{
      {"kept", "publisher", "scores", "content_rating:v1", hash, true},
      {"bare-prefix", "publisher", "scores", "content_rating:", hash, true},
      {"type-score", "publisher", "score", "content_rating:v1", hash, false},
      {"short-dimension", "publisher", "scores", "content_rating", hash, false},
      {"other-prefix", "publisher", "scores", "content_ratings:v1", hash, false},
      {"upper-ref", "publisher", "scores", "content_rating:v1", upper, false},
      {"other-hash", "publisher", "scores", "content_rating:v1", std::string(64, 'b'), false},
      {"not-a-publisher", "stranger", "scores", "content_rating:v1", hash, false},
  };
  // Attestation ids are UUIDs on every backend; each row's is derived from its name's position.
  auto id_of = [&](std::string_view name) {
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == name; });
    return fmt::format("00000000-0000-4000-8000-{:012d}", at - rows.begin());
  };
  int minute = 0;
  for (const auto& r : rows) {
    daskor::directory::Attestation a;
    a.attestation_id = id_of(r.id);
    a.attesting_key_id = r.attester;
    a.attested_key_id = "subject";
    a.attestation_type = r.type;
    a.asserted_at = common::UtcTime::from_unix_seconds(1'700'000'000 + 60 * ++minute);
    common::json::Object envelope;
    envelope.insert_or_assign("dimension", common::json::Value(std::string(r.dimension)));
    common::json::Array refs;
    refs.emplace_back(r.ref);
    envelope.insert_or_assign("evidence_refs", common::json::Value(std::move(refs)));
    a.attestation_envelope = common::json::Value(std::move(envelope));
    a.original_content_hash = std::string(64, 'c');
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = r.attester;
    a.scrub_timestamp = a.asserted_at;
    a.pqc_completed_at = a.asserted_at;
    a.scrub_signature_pqc = "pqc";
    under_.seed_attestation(a);
  }
  auto ratings = run(dir().list_content_ratings_for(hash));
  ASSERT_TRUE(ratings) << ratings.error().message();
  std::vector<std::string> ids;
  for (const auto& a : *ratings) ids.push_back(a.attestation_id);
  // Newest first within the publisher's listing.
  EXPECT_EQ(ids, (std::vector<std::string>{id_of("bare-prefix"), id_of("kept")}));

  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')}) {
    auto none = run(dir().list_content_ratings_for(bad));
    ASSERT_TRUE(none) << bad;
    EXPECT_TRUE(none->empty()) << bad;
  }
}

// ---------------------------------------------------------------------------
// Encryption keys of an occurrence.

TEST_P(DirectoryContractTest, EncryptionKeysOnlyForBoundUnexpiredOccurrences) {
  seed_keys({"id", "occ-open", "occ-expired", "occ-later", "occ-bare"});
  const daskor::directory::EncryptionPubkeys keys{std::string(43, 'A') + "=", std::string(1579, 'A') + "="};
  put_occurrence("id", "occ-open", std::nullopt, keys);
  put_occurrence("id", "occ-expired", hours_from_now(-1), keys);
  put_occurrence("id", "occ-later", hours_from_now(1), keys);
  put_occurrence("id", "occ-bare");
  struct Case {
    const char* occurrence;
    bool has_keys;
  };
  for (const Case c : {Case{"occ-open", true}, Case{"occ-expired", false}, Case{"occ-later", true},
                       Case{"occ-bare", false}, Case{"occ-unknown", false}}) {
    auto found = run(dir().encryption_pubkeys_for_occurrence(c.occurrence));
    ASSERT_TRUE(found) << c.occurrence << ": " << found.error().message();
    EXPECT_EQ(found->has_value(), c.has_keys) << c.occurrence;
    if (c.has_keys && *found) {
      EXPECT_EQ(**found, keys);
    }
  }
}

// ---------------------------------------------------------------------------
// Listings with revocations in force applied.

TEST_P(DirectoryContractTest, ActiveOccurrencesDropOnlyRevocationsInForce) {
  seed_keys({"id", "occ-a", "occ-b", "occ-c"});
  put_occurrence("id", "occ-a");
  put_occurrence("id", "occ-b");
  put_occurrence("id", "occ-c");
  revoke_occurrence("id", "occ-a", hours_from_now(-1));
  revoke_occurrence("id", "occ-c", hours_from_now(24));
  auto active = run(dir().list_active_identity_occurrences_for("id"));
  ASSERT_TRUE(active) << active.error().message();
  std::vector<std::string> ids;
  for (const auto& o : *active) ids.push_back(o.occurrence_key_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"occ-b", "occ-c"}));
}

TEST_P(DirectoryContractTest, ActiveGroupsDropOnlyTheMembersRemovalInForce) {
  seed_keys({"me", "other", "fam-removed", "fam-later", "fam-other-removed", "com-removed", "com-kept"});
  put_family("fam-removed", {"me", "other"});
  put_family("fam-later", {"me"});
  put_family("fam-other-removed", {"me", "other"});
  put_community("com-removed", {"me"});
  put_community("com-kept", {"me", "other"});
  remove_from_family("fam-removed", "me", hours_from_now(-1));
  remove_from_family("fam-later", "me", hours_from_now(24));
  remove_from_family("fam-other-removed", "other", hours_from_now(-1));
  remove_from_community("com-removed", "me", hours_from_now(-1));
  remove_from_community("com-kept", "other", hours_from_now(-1));

  auto families = run(dir().list_active_families_for_member("me"));
  ASSERT_TRUE(families) << families.error().message();
  std::vector<std::string> family_ids;
  for (const auto& f : *families) family_ids.push_back(f.family_key_id);
  EXPECT_EQ(family_ids, (std::vector<std::string>{"fam-later", "fam-other-removed"}));

  auto communities = run(dir().list_active_communities_for_member("me"));
  ASSERT_TRUE(communities) << communities.error().message();
  std::vector<std::string> community_ids;
  for (const auto& c : *communities) community_ids.push_back(c.community_key_id);
  EXPECT_EQ(community_ids, (std::vector<std::string>{"com-kept"}));

  auto other = run(dir().list_active_families_for_member("other"));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ(other->front().family_key_id, "fam-removed");
}

// ---------------------------------------------------------------------------
// The write-scope check.

TEST_P(DirectoryContractTest, WriteScopeAdmitsOrRefusesByTheWritersGroupsInForce) {
  seed_keys({"ident", "occ", "fam", "fam-left", "com", "com-left", "outsider"});
  put_occurrence("ident", "occ");
  put_family("fam", {"ident"});
  put_family("fam-left", {"ident"});
  put_community("com", {"ident"});
  put_community("com-left", {"ident"});
  remove_from_family("fam-left", "ident", hours_from_now(-1));
  remove_from_community("com-left", "ident", hours_from_now(-1));

  const ScopeRefusalReason no_family = ScopeRefusalReason::NoFamilyMembership{};
  const ScopeRefusalReason no_community = ScopeRefusalReason::NoCommunityMembership{};
  const auto invalid = [](std::string label) -> ScopeRefusalReason {
    return ScopeRefusalReason::InvalidCohortScope{std::move(label)};
  };
  struct Case {
    const char* writer;
    const char* scope;
    std::optional<std::string> target;
    std::optional<ScopeRefusalReason> refused;
  };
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
    auto outcome = run(dir().check_write_scope(c.writer, "put_attestation", c.scope, c.target));
    if (!c.refused) {
      EXPECT_TRUE(outcome) << outcome.error().message();
      continue;
    }
    ASSERT_FALSE(outcome);
    const auto* refused = outcome.error().get_if<FederationError::WriteScopeRefused>();
    ASSERT_NE(refused, nullptr) << outcome.error().message();
    EXPECT_EQ(refused->reason, *c.refused);
    if (const auto* label = c.refused->get_if<ScopeRefusalReason::InvalidCohortScope>()) {
      EXPECT_EQ(outcome.error().message(),
                std::string("write-path cohort_scope refused: cohort_scope label is not in the closed KVX "
                            "vocabulary: ") +
                    label->label);
    }
  }
}

TEST_P(DirectoryContractTest, RefusedWriteScopeLogsOneWarningWithItsFields) {
  seed_keys({"writer"});
  common::log::ScopedCapture capture("warn");
  auto admitted = run(dir().check_write_scope("writer", "put_attestation", "self", std::nullopt));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(capture.count(common::log::Level::Warn, "daskor::federation"), 0u);

  auto refused = run(dir().check_write_scope("writer", "put_attestation", "family", std::string("fam-x")));
  ASSERT_FALSE(refused);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events.front();
  EXPECT_EQ(e.level, common::log::Level::Warn);
  EXPECT_EQ(e.target, "daskor::federation");
  EXPECT_EQ(e.message, "daskor: write-path cohort_scope refused (AV-45)");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : e.fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"metric", "daskor_refused_write_scope_total"},
                                                                      {"write_path", "put_attestation"},
                                                                      {"scope", "family"},
                                                                      {"reason", "scope_no_family_membership"},
                                                                      {"target", "Some(\"fam-x\")"}}));
}

}  // namespace store_test
