// The SQLite directory's own bodies against a real SQLite file, one table of
// cases per group of operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/federation/sqlite_directory.hpp"
#include "key_directory_test_records.hpp"
#include "sqlite_directory_support.hpp"
#include "verification/python_canonical.hpp"

namespace store_test {
namespace sqlite_directory_test {

using daskor::FederationError;
using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::store::federation::map_fk_violation;
using daskor::store::federation::parse_ed25519_public_key;
using key_records::pending_attestation;
using key_records::Signer;

common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

class SqliteDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override { db_ = std::make_unique<SqliteDirectoryFixture>(runtime_); }

  daskor::store::federation::StoreDirectory& dir() { return *db_->directory; }
  template <class Task>
  auto run(Task task) {
    return runtime_->block_on(std::move(task));
  }
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) ASSERT_EQ(db_->insert_row("federation_keys", contract_key(id)), "") << id;
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  std::unique_ptr<SqliteDirectoryFixture> db_;
};

// ---------------------------------------------------------------------------
// Membership and occurrence revocations.

daskor::groups::FamilyMembershipRevocation family_removal(std::string family, std::string member) {
  daskor::groups::FamilyMembershipRevocation r;
  r.family_key_id = std::move(family);
  r.removed_identity_key_id = std::move(member);
  r.removed_at = at(1'700'000'000);
  r.effective_at = at(1'700'003'600);
  return r;
}

TEST_F(SqliteDirectoryTest, MembershipRevocations) {
  seed_keys({"fam", "Zed", "amy", "bob"});

  auto stale = family_removal("fam", "amy");
  stale.daskor_row_hash = "stale";
  stale.witness_set = {"k1", "k2"};
  ASSERT_TRUE(run(dir().put_family_membership_revocation(stale)));
  auto bare = family_removal("fam", "Zed");
  bare.reason = "";
  ASSERT_TRUE(run(dir().put_family_membership_revocation(bare)));

  struct Case {
    const char* name;
    daskor::groups::FamilyMembershipRevocation record;
    const char* error;  // the whole text, or nullptr
  };
  auto other_fields = family_removal("fam", "amy");
  other_fields.reason = "again";
  const std::vector<Case> cases{
      {"unregistered member", family_removal("fam", "nobody"),
       "invalid argument: FK constraint violated on family_membership_revocation insert: FOREIGN KEY constraint "
       "failed"},
      {"second revocation of a binding, other fields differ", other_fields,
       "backend: insert family_membership_revocation: UNIQUE constraint failed: "
       "federation_family_membership_revocations.family_key_id, "
       "federation_family_membership_revocations.removed_identity_key_id"},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_family_membership_revocation(c.record));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().message(), c.error) << c.name;
  }

  auto listed = run(dir().list_family_membership_revocations_for("fam"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // Byte order: upper case before lower case.
  EXPECT_EQ((*listed)[0].removed_identity_key_id, "Zed");
  EXPECT_EQ((*listed)[0].reason, std::optional<std::string>(""));
  EXPECT_TRUE((*listed)[0].witness_set.empty());
  EXPECT_EQ((*listed)[1].removed_identity_key_id, "amy");
  EXPECT_EQ((*listed)[1].reason, std::nullopt);  // the failed repeat changed nothing
  EXPECT_EQ((*listed)[1].witness_set, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ((*listed)[1].daskor_row_hash, daskor::groups::row_hash_family_membership_revocation(stale));
  EXPECT_EQ((*listed)[1].effective_at, at(1'700'003'600));
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_family_membership_revocations WHERE witness_set = "
                       "'[\"k1\",\"k2\"]'"),
            1);

  auto none = run(dir().list_community_membership_revocations_for("fam"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A stored witness set holding something else than strings fails the list.
  ASSERT_EQ(db_->exec("UPDATE federation_family_membership_revocations SET witness_set = '[1]' WHERE "
                      "removed_identity_key_id = 'Zed'"),
            "");
  auto broken = run(dir().list_family_membership_revocations_for("fam"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().message().starts_with("backend: list_family_membership_revocations_for: Conversion error from "
                                           "type Text at index: 5, witness_set: "))
      << broken.error().message();
}

TEST_F(SqliteDirectoryTest, MapFkViolation) {
  using daskor::store::SqliteError;
  using daskor::store::SqliteResult;
  struct Case {
    SqliteResult<std::int64_t> outcome;
    const char* text;  // nullptr: success
  };
  const std::vector<Case> cases{
      {SqliteResult<std::int64_t>(0), nullptr},
      {SqliteResult<std::int64_t>(
           common::make_unexpected(SqliteError(SqliteError::Database{787, "FOREIGN KEY constraint failed"}))),
       "invalid argument: FK constraint violated on organization insert: FOREIGN KEY constraint failed"},
      {SqliteResult<std::int64_t>(
           common::make_unexpected(SqliteError(SqliteError::Database{19, "foreign key mismatch"}))),
       "backend: insert organization: foreign key mismatch"},
      {SqliteResult<std::int64_t>(common::make_unexpected(SqliteError(SqliteError::Database{5, "database is locked"}))),
       "backend: insert organization: database is locked"},
  };
  for (const auto& c : cases) {
    auto mapped = map_fk_violation(c.outcome, "organization");
    if (c.text == nullptr) {
      EXPECT_TRUE(mapped);
    } else {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error().message(), c.text);
    }
  }
}

// ---------------------------------------------------------------------------
// Keys.

TEST_F(SqliteDirectoryTest, Ed25519KeyParsing) {
  struct Case {
    std::string base64;
    const char* error;  // prefix of the failure, nullptr: accepted
  };
  const std::vector<Case> cases{
      {contract_key("k").pubkey_ed25519_base64, nullptr},
      {"not base64!", "public_key_base64 decode: "},
      {common::base64_encode(std::vector<std::uint8_t>(31, 1)), "public_key_base64 wrong length: got 31, expected 32"},
      // The identity point and a point of order 8: small order.
      {common::base64_encode(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "public_key parse: "},
      {common::base64_encode(*common::hex_decode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")),
       "public_key parse: "},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ed25519_public_key(c.base64);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.base64 << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.base64;
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
  }
}

TEST_F(SqliteDirectoryTest, UnreadableTimestampIsAnErrorNamingItsColumn) {
  seed_keys({"k1"});
  ASSERT_EQ(db_->exec("UPDATE federation_keys SET valid_from = 'yesterday' WHERE key_id = 'k1'"), "");
  auto found = run(dir().lookup_public_key("k1"));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with(
      "backend: lookup federation_keys: Conversion error from type Text at index: 6, valid_from parse: "))
      << found.error().message();
  auto listed = run(dir().list_keys_by_identity_type("temporary"));
  ASSERT_FALSE(listed);
}

// ---------------------------------------------------------------------------
// Post-quantum completion.

// SQLite keeps an envelope as text, which a direct write can leave as no
// JSON at all; PostgreSQL's jsonb column refuses it.
TEST_F(SqliteDirectoryTest, PendingListFailsWholeOnABrokenEnvelope) {
  const Signer signer(1);
  ASSERT_EQ(db_->insert_row("federation_keys", signer.key("signer")), "");
  ASSERT_EQ(db_->insert_row("federation_attestations", pending_attestation(signer, "late", "signer", 1'700'000'120)),
            "");
  ASSERT_EQ(db_->insert_row("federation_attestations", pending_attestation(signer, "early", "signer", 1'700'000'060)),
            "");
  ASSERT_EQ(
      db_->exec("UPDATE federation_attestations SET attestation_envelope = '{\"a\":' WHERE attestation_id = 'late'"),
      "");
  auto broken = run(dir().list_hybrid_pending_attestations(10));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("backend: attestation_envelope decode: "))
      << broken.error().message();
}

// ---------------------------------------------------------------------------
// Local attestations and promotion.

// ---------------------------------------------------------------------------
// Groups and location proofs.

TEST_F(SqliteDirectoryTest, GeographicCommunitiesContainingACell) {
  seed_keys({"m"});
  // A resolution-5 cell, one of its resolution-7 descendants, and an
  // unrelated resolution-5 cell.
  const std::string coarse = "85283473fffffff";
  const std::string fine = "872834700ffffff";
  const std::string elsewhere = "851fb467fffffff";
  auto community = [&](std::string id, std::optional<std::string> cell, std::string subkind = "geographic") {
    daskor::groups::Community c;
    c.community_key_id = std::move(id);
    c.community_name = c.community_key_id;
    c.founded_at = at(1'700'000'000);
    c.consensus_protocol = "majority";
    common::json::Object policy;
    policy.insert_or_assign("cohort_subkind", common::json::Value(std::move(subkind)));
    if (cell) {
      common::json::Object constraint;
      constraint.insert_or_assign("cell_id", common::json::Value(*cell));
      policy.insert_or_assign("geographic_constraint", common::json::Value(std::move(constraint)));
    }
    c.policy_blob = common::json::Value(std::move(policy));
    return c;
  };
  for (auto c : {community("c-coarse", coarse), community("c-fine", fine), community("c-elsewhere", elsewhere),
                 community("c-no-cell", std::nullopt), community("c-topical", coarse, "topical")})
    ASSERT_TRUE(run(dir().put_community(c))) << c.community_key_id;

  struct Case {
    std::string cell;
    std::vector<std::string> ids;
  };
  for (const auto& c : {Case{fine, {"c-coarse", "c-fine"}}, Case{coarse, {"c-coarse"}}, Case{"not-a-cell", {}},
                        Case{"85283473FFFFFFF", {"c-coarse"}}}) {
    auto found = run(dir().communities_containing(c.cell));
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> ids;
    for (const auto& x : *found) ids.push_back(x.community_key_id);
    EXPECT_EQ(ids, c.ids) << c.cell;
  }
}

TEST_F(SqliteDirectoryTest, GroupAndOccurrenceWrites) {
  seed_keys({"id", "occ", "fam"});
  daskor::groups::IdentityOccurrence o;
  o.identity_key_id = "id";
  o.occurrence_key_id = "occ";
  o.device_class = "desktop";
  o.asserted_at = at(1'700'000'000);
  auto refused = run(dir().put_identity_occurrence(o));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<FederationError::DeviceClassNotInClosedSet>());
  o.device_class = "laptop";
  o.occurrence_key_id = "ghost";
  auto fk = run(dir().put_identity_occurrence(o));
  ASSERT_FALSE(fk);
  EXPECT_TRUE(
      fk.error().message().starts_with("invalid argument: FK constraint violated on identity_occurrence insert"));
  o.occurrence_key_id = "occ";
  ASSERT_TRUE(run(dir().put_identity_occurrence(o)));
  auto found = run(dir().lookup_identity_for_occurrence("occ"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->daskor_row_hash, daskor::groups::row_hash_identity_occurrence(o));
  EXPECT_FALSE((*found)->encryption_pubkeys);

  daskor::groups::Family f;
  f.family_key_id = "fam";
  f.family_name = "F";
  f.founded_at = at(1'700'000'000);
  f.consensus_protocol = "quorum:3/2";
  auto protocol = run(dir().put_family(f));
  ASSERT_FALSE(protocol);
  EXPECT_TRUE(protocol.error().is<FederationError::ConsensusProtocolUnparseable>());
  f.consensus_protocol = "quorum:2/3";
  f.members.push_back({"id", at(1'700'000'000), std::string("elder")});
  ASSERT_TRUE(run(dir().put_family(f)));
  auto again = run(dir().put_family(f));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("backend: insert family: UNIQUE constraint failed"));
  auto families = run(dir().list_families_for_member("id"));
  ASSERT_TRUE(families);
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ(families->front().members.front().role, std::optional<std::string>("elder"));
  auto missing = run(dir().lookup_family("nobody"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// ---------------------------------------------------------------------------
// Trust grants.

// SQLite keeps the trust columns as text with no check of their own: what a
// direct write leaves there reads back as it is, or fails naming the column.
TEST_F(SqliteDirectoryTest, TrustColumnsWrittenPastTheChecks) {
  seed_keys({"granter", "b", "c"});
  daskor::directory::TrustGrant grant;
  grant.key = "b";
  grant.trust_type = daskor::directory::TrustType::partnered;
  grant.trust_relationship = daskor::directory::TrustRelationship::direct;
  grant.trusted_by = "granter";
  ASSERT_TRUE(run(dir().grant_trust(grant)));
  grant.key = "c";
  ASSERT_TRUE(run(dir().grant_trust(grant)));

  ASSERT_EQ(db_->exec("UPDATE federation_keys SET trust_domains = '[]' WHERE key_id = 'b'"), "");
  auto empty_domains = run(dir().lookup_trust("b"));
  ASSERT_TRUE(empty_domains && *empty_domains);
  EXPECT_EQ((*empty_domains)->trust_domains, std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  ASSERT_EQ(db_->exec("UPDATE federation_keys SET trust_type = 'Temporary' WHERE key_id = 'c'"), "");
  auto bad = run(dir().lookup_trust("c"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "backend: lookup_trust: decode column trust_type: unknown trust_type: Temporary");
}

// ---------------------------------------------------------------------------
// Goals.

daskor::groups::Goal goal(std::string id_text, std::string declarer, std::int64_t declared) {
  daskor::groups::Goal g;
  g.goal_id = *common::parse_uuid(id_text);
  g.declared_by_key_id = std::move(declarer);
  g.declared_at = at(declared);
  g.goal_text = " Grow\t\tthe  commons \n";
  g.scope = daskor::groups::CohortScope{"cohort-1"};
  g.meta_goal_alignment.dimension = daskor::groups::M1Dimension::wonder;
  g.meta_goal_alignment.rationale = "because";
  return g;
}

TEST_F(SqliteDirectoryTest, Goals) {
  seed_keys({"declarer"});
  const auto g1 = goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  auto g2 = goal("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "declarer", 1'700'000'000);
  g2.scope = daskor::groups::FederationScope{};
  g2.meta_goal_alignment.deliberation_ref = daskor::groups::DeliberationRef{"thread", "t-1"};
  ASSERT_TRUE(run(dir().put_goal(g1)));
  ASSERT_TRUE(run(dir().put_goal(g1))) << "same content again";
  ASSERT_TRUE(run(dir().put_goal(g2)));
  EXPECT_EQ(db_->count("SELECT count(*) FROM goals WHERE goal_text_canonical = 'Grow the commons'"), 2);

  auto whitespace = g1;
  whitespace.goal_text = "Grow the commons";
  auto stranger = goal("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "nobody", 1'700'000'000);
  struct Case {
    const char* name;
    daskor::groups::Goal goal;
    const char* error_prefix;
  };
  const std::vector<Case> cases{
      {"other content, whitespace only", whitespace,
       "conflicts with existing row: goal_id 6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61 already exists with different "
       "content"},
      {"unregistered declarer", stranger, "invalid argument: FK constraint violated on put_goal: "},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_goal(c.goal));
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error_prefix)) << c.name << ": " << put.error().message();
  }

  auto back = run(dir().get_goal(g2.goal_id));
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message());
  EXPECT_EQ(**back, g2);
  auto missing = run(dir().get_goal(*common::parse_uuid("2b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f")));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Equal declared_at: ordered by goal_id.
  auto listed = run(dir().list_goals({}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].goal_id, g2.goal_id);

  ASSERT_TRUE(run(dir().retire_goal(g1.goal_id, at(1'700'000'100))));
  ASSERT_TRUE(run(dir().retire_goal(g1.goal_id, at(1'700'000'200))));
  auto retired = run(dir().get_goal(g1.goal_id));
  ASSERT_TRUE(retired && *retired);
  EXPECT_EQ((*retired)->retired_at, at(1'700'000'100));
  auto live = run(dir().list_goals({}));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 1u);

  struct Broken {
    const char* update;
    const char* error;
  };
  // Rows the table's CHECKs would refuse, written past them.
  ASSERT_EQ(db_->exec("PRAGMA ignore_check_constraints = ON"), "");
  for (const auto& b :
       {Broken{"UPDATE goals SET meta_dimension = 'Wonder'",
               "backend: get_goal: Conversion error from type Text at index: 6, unknown meta_dimension: "
               "Wonder"},
        Broken{"UPDATE goals SET meta_dimension = 'wonder', scope_kind = 'cohort', scope_cohort_id = NULL",
               "backend: get_goal: Conversion error from type Text at index: 5, scope_kind=cohort but "
               "scope_cohort_id is NULL (schema CHECK bypass?)"}}) {
    ASSERT_EQ(db_->exec(b.update), "");
    auto read = run(dir().get_goal(g2.goal_id));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), b.error);
  }
}

// ---------------------------------------------------------------------------
// Organizations and partner records: histories and replication feeds.

daskor::groups::Organization organization(std::string id, std::int64_t asserted) {
  daskor::groups::Organization o;
  o.attestation_id = std::move(id);
  o.org_id = "org-1";
  o.name = "Org";
  o.org_type = "partner";
  o.status = "active";
  o.asserted_at = at(asserted);
  o.attesting_key_id = "steward";
  o.signed_envelope = common::json::Value(common::json::Object{});
  o.ed25519_signature_base64 = "c2ln";
  o.daskor_row_hash = "h";
  return o;
}

TEST_F(SqliteDirectoryTest, FeedsNeverEndInsideARunOfEqualTimestamps) {
  // r1 at t1; r2, r3, r4 at t2 (stored out of id order); r5 at t3.
  for (const auto& [id, t] : std::vector<std::pair<const char*, std::int64_t>>{{"r1", 1'700'000'000},
                                                                               {"r4", 1'700'000'060},
                                                                               {"r2", 1'700'000'060},
                                                                               {"r3", 1'700'000'060},
                                                                               {"r5", 1'700'000'120}})
    ASSERT_EQ(db_->insert_row("federation_organizations", organization(id, t)), "") << id;

  struct Case {
    const char* name;
    std::optional<common::UtcTime> since;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"from the start, the run completed past the limit", std::nullopt, 2, {"r1", "r2", "r3", "r4"}},
      {"a page that ends where a run ends", std::nullopt, 1, {"r1"}},
      {"after the run's instant", at(1'700'000'060), 2, {"r5"}},
      {"the cursor is exclusive", at(1'700'000'000), 10, {"r2", "r3", "r4", "r5"}},
      {"limit 0", std::nullopt, 0, {}},
      {"past the end", at(1'700'000'120), 5, {}},
  };
  for (const auto& c : cases) {
    auto page = run(dir().list_organizations_since(c.since, c.limit));
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    std::vector<std::string> ids;
    for (const auto& o : *page) ids.push_back(o.attestation_id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // Paging through with the last instant as the cursor loses nothing.
  std::vector<std::string> walked;
  std::optional<common::UtcTime> cursor;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = run(dir().list_organizations_since(cursor, 1));
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const auto& o : *page) walked.push_back(o.attestation_id);
    cursor = page->back().asserted_at;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));

  auto history = run(dir().list_organizations_for("org-1"));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 5u);
  auto none = run(dir().list_organizations_for("org-2"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SqliteDirectoryTest, SignedPartnerRecordsCarryTheirStewardSet) {
  daskor::groups::PartnerRecord p;
  p.attestation_id = "p1";
  p.license_id = "lic";
  p.partner_id = "partner";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "A1";
  p.requires_supervisor = true;
  p.deployment_limit = 3;
  p.offline_grace_hours = 24;
  p.status = "active";
  p.revision = 1;
  p.issued_at = at(1'700'000'000);
  p.expires_at = at(1'800'000'000);
  p.asserted_at = at(1'700'000'000);
  p.signed_envelope = common::json::Value(common::json::Object{});
  p.daskor_row_hash = "h";
  ASSERT_EQ(db_->insert_row("federation_partner_records", p), "");
  auto signed_records = run(dir().list_signed_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(signed_records) << signed_records.error().message();
  ASSERT_EQ(signed_records->size(), 1u);
  EXPECT_EQ(signed_records->front().partner_record, p);
  EXPECT_TRUE(signed_records->front().steward_signatures.empty());
  EXPECT_EQ(signed_records->front().threshold, 0u);

  ASSERT_EQ(db_->exec("UPDATE federation_partner_records SET steward_signatures = '{'"), "");
  auto broken = run(dir().list_signed_partner_records_since(std::nullopt, 10));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("backend: list_signed_partner_records_since: Conversion error"))
      << broken.error().message();
  auto unsigned_records = run(dir().list_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(unsigned_records);
  EXPECT_EQ(unsigned_records->size(), 1u);
}

// ---------------------------------------------------------------------------
// Peers.

TEST_F(SqliteDirectoryTest, PeerRecords) {
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  const std::string other_pub = Signer(3).key("x").pubkey_ed25519_base64;
  ASSERT_TRUE(run(dir().add_peer_record("peer", pub, "temporary", std::string("tel:1"))));
  ASSERT_TRUE(run(dir().add_peer_record("peer", pub, "temporary", std::string("tel:1")))) << "same key again";

  struct Refusal {
    const char* name;
    std::string key_id;
    std::string pub;
    const char* error;
  };
  const std::vector<Refusal> refusals{
      {"other pubkey", "peer", other_pub,
       "conflicts with existing row: key_id peer already exists with different pubkey"},
      {"empty key id", "", pub, "invalid argument: key_id must be non-empty"},
      {"small-order key", "p2",
       common::base64_encode(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "invalid argument: public_key parse: not a point of the prime-order group"},
  };
  for (const auto& r : refusals) {
    auto added = run(dir().add_peer_record(r.key_id, r.pub, "temporary", std::nullopt));
    ASSERT_FALSE(added) << r.name;
    EXPECT_EQ(added.error().message(), r.error) << r.name;
  }

  auto aliased = run(dir().update_peer_alias("peer", std::string("Alice")));
  ASSERT_TRUE(aliased) << aliased.error().message();
  EXPECT_EQ(aliased->alias, std::optional<std::string>("Alice"));
  EXPECT_EQ(aliased->daskor_row_hash, daskor::directory::row_hash_peer_metadata(*aliased));
  common::json::Object policy;
  policy.insert_or_assign("cohort_scope", common::json::Value(std::string("family")));
  ASSERT_TRUE(run(dir().update_peer_policy("peer", common::json::Value(std::move(policy)))));
  ASSERT_TRUE(run(dir().update_peer_trust("peer", daskor::directory::TrustClass::trusted)));
  auto meta = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(meta && *meta) << (meta ? "" : meta.error().message());
  EXPECT_EQ((*meta)->alias, std::optional<std::string>("Alice"));
  EXPECT_EQ((*meta)->trust, daskor::directory::TrustClass::trusted);
  EXPECT_EQ((*meta)->transport_identity, std::optional<std::string>("tel:1"));
  EXPECT_EQ((*meta)->daskor_row_hash, daskor::directory::row_hash_peer_metadata(**meta));

  // Soft removal: gone from reads and updates, back fresh when added again.
  ASSERT_TRUE(run(dir().remove_peer_record("peer", false)));
  auto gone = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto update_gone = run(dir().update_peer_notes("peer", std::string("n")));
  ASSERT_FALSE(update_gone);
  EXPECT_TRUE(update_gone.error().is<FederationError::PeerNotFound>());
  auto remove_again = run(dir().remove_peer_record("peer", false));
  ASSERT_FALSE(remove_again);
  EXPECT_TRUE(remove_again.error().is<FederationError::PeerNotFound>());
  ASSERT_TRUE(run(dir().add_peer_record("peer", pub, "temporary", std::string("tel:2"))));
  auto fresh = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE((*fresh)->alias);
  EXPECT_EQ((*fresh)->trust, daskor::directory::TrustClass::untrusted);
  EXPECT_EQ((*fresh)->transport_identity, std::optional<std::string>("tel:2"));

  // Hard removal: refused while attestations name the key.
  auto a = pending_attestation(Signer(1), "att", "peer", 1'700'000'000);
  ASSERT_EQ(db_->insert_row("federation_attestations", a), "");
  auto hard = run(dir().remove_peer_record("peer", true));
  ASSERT_FALSE(hard);
  EXPECT_TRUE(hard.error().is<FederationError::HardRemoveWithActiveAttestations>()) << hard.error().message();
  ASSERT_EQ(db_->exec("DELETE FROM federation_attestations"), "");
  ASSERT_TRUE(run(dir().remove_peer_record("peer", true)));
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_keys WHERE key_id = 'peer'"), 0);
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_peer_metadata"), 0);
}

TEST_F(SqliteDirectoryTest, PeerRowsWrittenPastTheChecksAreRefusedOnRead) {
  ASSERT_TRUE(run(dir().add_peer_record("peer", contract_key("p").pubkey_ed25519_base64, "temporary", std::nullopt)));
  ASSERT_EQ(db_->exec("PRAGMA ignore_check_constraints = ON"), "");
  ASSERT_EQ(db_->exec("UPDATE federation_peer_metadata SET trust = 'Trusted'"), "");
  auto read = run(dir().peer_metadata_for("peer"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "backend: federation_peer_metadata.trust has unrecognized value \"Trusted\" (CHECK constraint bypass — "
            "direct SQL write?)");
  ASSERT_EQ(db_->exec("UPDATE federation_peer_metadata SET trust = 'trusted', inserted_at = 'yesterday'"), "");
  auto update = run(dir().update_peer_alias("peer", std::nullopt));
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().message().starts_with("backend: inserted_at parse: ")) << update.error().message();
}

// ---------------------------------------------------------------------------
// Revocations of keys.

}  // namespace sqlite_directory_test
}  // namespace store_test
