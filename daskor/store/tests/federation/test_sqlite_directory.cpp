// The SQLite directory's own bodies against a real SQLite file, one table of
// cases per group of operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/federation/sqlite_directory.hpp"
#include "hybrid_test_keys.hpp"
#include "sqlite_directory_support.hpp"
#include "verification/python_canonical.hpp"

namespace store_test {
namespace sqlite_directory_test {

using daskor::FederationError;
using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::store::federation::map_fk_violation;
using daskor::store::federation::parse_ed25519_public_key;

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

TEST_F(SqliteDirectoryTest, KeyRegistration) {
  auto key = contract_key("k1");
  key.daskor_row_hash = "whatever the caller sent";
  ASSERT_TRUE(run(dir().put_public_key(key))) << "first put";
  ASSERT_TRUE(run(dir().put_public_key(key))) << "same content again";

  auto changed = key;
  changed.identity_ref = "elsewhere";
  auto small_order = contract_key("k2");
  small_order.pubkey_ed25519_base64 = common::base64_encode(std::vector<std::uint8_t>{
      1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto classical = contract_key("k3");
  classical.algorithm = "ed25519";
  auto bad_hash = contract_key("k4");
  bad_hash.original_content_hash = "zz";
  struct Case {
    const char* name;
    KeyRecord record;
    const char* error;
  };
  const std::vector<Case> cases{
      {"other content under the key_id", changed,
       "conflicts with existing row: key_id k1 already exists with different content"},
      {"small-order key", small_order, "invalid argument: public_key parse: not a point of the prime-order group"},
      {"not hybrid", classical, "invalid argument: algorithm must be 'hybrid' (got 'ed25519')"},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_public_key(c.record));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().message(), c.error) << c.name;
  }
  auto hex = run(dir().put_public_key(bad_hash));
  ASSERT_FALSE(hex);
  EXPECT_TRUE(hex.error().message().starts_with("invalid argument: original_content_hash hex decode: "));
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_keys"), 1);

  auto found = run(dir().lookup_public_key("k1"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->daskor_row_hash, daskor::directory::row_hash_key(key));
  EXPECT_EQ((*found)->identity_ref, "ref-k1");
  auto unknown = run(dir().lookup_public_key("nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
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

TEST_F(SqliteDirectoryTest, KeyListings) {
  for (const char* id : {"b", "a", "c"})
    ASSERT_TRUE(run(dir().put_public_key(contract_key(id, id == std::string("c") ? "partnered" : "temporary"))));
  auto temporary = run(dir().list_keys_by_identity_type("temporary"));
  ASSERT_TRUE(temporary);
  ASSERT_EQ(temporary->size(), 2u);
  EXPECT_EQ((*temporary)[0].key_id, "a");
  EXPECT_EQ((*temporary)[1].key_id, "b");
  auto by_ref = run(dir().lookup_keys_for_identity("ref-c"));
  ASSERT_TRUE(by_ref);
  ASSERT_EQ(by_ref->size(), 1u);
  auto pending = run(dir().list_hybrid_pending_keys(2));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  auto none = run(dir().list_hybrid_pending_keys(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------------------
// Post-quantum completion.

// Deterministic hybrid key pairs and their signatures over an envelope's
// canonical bytes.
class Signer {
 public:
  explicit Signer(std::uint8_t seed_byte) : keys_(verification::testing::signer(seed_byte)) {}

  KeyRecord key(std::string key_id, bool with_ml_dsa = true) const {
    auto k = contract_key(std::move(key_id));
    k.pubkey_ed25519_base64 = keys_.ed_pub_b64();
    if (with_ml_dsa) k.pubkey_ml_dsa_65_base64 = keys_.pq_pub_b64();
    return k;
  }
  static std::string bytes(const common::json::Value& envelope) { return verification::to_canonical_bytes(envelope); }
  static std::string digest(const common::json::Value& envelope) {
    return common::hex_encode(crypto::sha256(bytes(envelope)));
  }
  std::string classical(const common::json::Value& envelope) const {
    return keys_.ed_sign_b64(verification::testing::bytes_of(bytes(envelope)));
  }
  std::string pqc(const common::json::Value& envelope) const {
    return keys_.pq_sign_b64(verification::testing::bytes_of(bytes(envelope)));
  }

 private:
  const verification::testing::TestSigner& keys_;
};

Attestation pending_attestation(const Signer& signer, std::string id, std::string signer_key, std::int64_t seconds) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = signer_key;
  a.attested_key_id = signer_key;
  a.attestation_type = "vouch";
  a.asserted_at = at(seconds);
  common::json::Object envelope;
  envelope.insert_or_assign("dimension", common::json::Value(std::string("care:v1")));
  envelope.insert_or_assign("id", common::json::Value(a.attestation_id));
  a.attestation_envelope = common::json::Value(std::move(envelope));
  a.original_content_hash = Signer::digest(a.attestation_envelope);
  a.scrub_signature_classical = signer.classical(a.attestation_envelope);
  a.scrub_key_id = signer_key;
  a.scrub_timestamp = a.asserted_at;
  return a;
}

TEST_F(SqliteDirectoryTest, AttestationCompletionVerifiesAgainstTheRegisteredKey) {
  const Signer signer(1), stranger(2);
  ASSERT_EQ(db_->insert_row("federation_keys", signer.key("signer")), "");
  ASSERT_EQ(db_->insert_row("federation_keys", signer.key("classical-only", false)), "");
  const auto a = pending_attestation(signer, "att-1", "signer", 1'700'000'000);
  const auto b = pending_attestation(signer, "att-2", "classical-only", 1'700'000'060);
  ASSERT_EQ(db_->insert_row("federation_attestations", a), "");
  ASSERT_EQ(db_->insert_row("federation_attestations", b), "");

  struct Case {
    const char* name;
    std::string id;
    std::string signature;
    const char* error_prefix;  // nullptr: completes
  };
  const std::vector<Case> cases{
      {"signed by another ML-DSA-65 key", "att-1", stranger.pqc(a.attestation_envelope),
       "invalid argument: scrub_signature_pqc of federation_attestations row att-1 does not verify: "},
      {"not base64", "att-1", "***",
       "invalid argument: scrub_signature_pqc of federation_attestations row att-1 does not verify: "},
      {"signer without an ML-DSA-65 key", "att-2", signer.pqc(b.attestation_envelope),
       "invalid argument: scrub key classical-only of federation_attestations row att-2 has no registered ML-DSA-65 "
       "key"},
      {"unknown row", "att-x", signer.pqc(a.attestation_envelope),
       "invalid argument: federation_attestations row att-x does not exist"},
      {"the signer's own half", "att-1", signer.pqc(a.attestation_envelope), nullptr},
      {"again", "att-1", signer.pqc(a.attestation_envelope),
       "conflicts with existing row: federation_attestations row att-1 is already PQC-complete"},
  };
  for (const auto& c : cases) {
    auto attached = run(dir().attach_attestation_pqc_signature(c.id, c.signature));
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(attached) << c.name << ": " << attached.error().message();
    } else {
      ASSERT_FALSE(attached) << c.name;
      EXPECT_TRUE(attached.error().message().starts_with(c.error_prefix))
          << c.name << ": " << attached.error().message();
    }
    // A refused signature stamps nothing.
    if (std::string_view(c.name) == "signed by another ML-DSA-65 key") {
      EXPECT_EQ(db_->count("SELECT count(*) FROM federation_attestations WHERE pqc_completed_at IS NOT NULL OR "
                           "scrub_signature_pqc IS NOT NULL"),
                0);
    }
  }
  auto completed = run(dir().get_attestation("att-1"));
  ASSERT_TRUE(completed && *completed);
  ASSERT_TRUE((*completed)->pqc_completed_at);
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_attestation(**completed));
  auto pending = run(dir().list_hybrid_pending_attestations(10));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, "att-2");
}

TEST_F(SqliteDirectoryTest, PendingListsSkipCompletedRowsAndFailWholeOnABrokenEnvelope) {
  const Signer signer(1);
  ASSERT_EQ(db_->insert_row("federation_keys", signer.key("signer")), "");
  auto done = pending_attestation(signer, "done", "signer", 1'700'000'000);
  done.pqc_completed_at = done.asserted_at;  // complete although its signature column is NULL
  ASSERT_EQ(db_->insert_row("federation_attestations", done), "");
  ASSERT_EQ(db_->insert_row("federation_attestations", pending_attestation(signer, "late", "signer", 1'700'000'120)),
            "");
  ASSERT_EQ(db_->insert_row("federation_attestations", pending_attestation(signer, "early", "signer", 1'700'000'060)),
            "");
  auto listed = run(dir().list_hybrid_pending_attestations(10));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "early");
  EXPECT_EQ((*listed)[1].id, "late");
  auto one = run(dir().list_hybrid_pending_attestations(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // The row with pqc_completed_at but no signature is not completed again.
  auto again = run(dir().attach_attestation_pqc_signature("done", signer.pqc(done.attestation_envelope)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "conflicts with existing row: federation_attestations row was concurrently completed");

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

TEST_F(SqliteDirectoryTest, LocalAttestations) {
  seed_keys({"occ", "other"});
  auto input = [](const char* writer, common::json::Value envelope, std::string scope = "self") {
    daskor::directory::LocalAttestationInput in;
    in.attesting_key_id = writer;
    in.attestation_type = "scores";
    in.attestation_envelope = std::move(envelope);
    in.cohort_scope = std::move(scope);
    return in;
  };
  auto dimension = [](std::string d) {
    common::json::Object o;
    o.insert_or_assign("dimension", common::json::Value(std::move(d)));
    return common::json::Value(std::move(o));
  };
  common::json::Object numeric;
  numeric.insert_or_assign("dimension", common::json::Value(std::int64_t{3}));
  struct Refusal {
    const char* name;
    daskor::directory::LocalAttestationInput input;
    const char* error;
  };
  const std::vector<Refusal> refusals{
      {"dimension not a string", input("occ", common::json::Value(std::move(numeric))),
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"envelope an array", input("occ", common::json::Value(common::json::Array{})),
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"family scope", input("occ", dimension("mood:v1"), "family"),
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the producing occurrence "
       "until promotion; KVX §10.1.5 tier read-gate, AV-59) — got 'family'"},
      {"unregistered writer", input("ghost", dimension("mood:v1")),
       "invalid argument: attesting_key_id ghost does not exist in federation_keys"},
  };
  for (const auto& r : refusals) {
    auto written = run(dir().attestation_upsert_local(r.input));
    ASSERT_FALSE(written) << r.name;
    EXPECT_EQ(written.error().message(), r.error) << r.name;
  }
  auto unregistered_subject = input("occ", dimension("mood:v1"));
  unregistered_subject.attested_key_id = "ghost";
  auto fk = run(dir().attestation_upsert_local(unregistered_subject));
  ASSERT_FALSE(fk);
  EXPECT_TRUE(fk.error().message().starts_with("invalid argument: FK constraint violated on local attestation insert"));

  auto first = run(dir().attestation_upsert_local(input("occ", dimension("mood:v1"))));
  auto second = run(dir().attestation_upsert_local(input("occ", dimension("mood:v1"))));
  auto other_key = run(dir().attestation_upsert_local(input("other", dimension("mood:v1"))));
  ASSERT_TRUE(first && second && other_key);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_attestations WHERE attesting_key_id = 'occ'"), 1);
  auto kept = run(dir().get_attestation(*second));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->tier, "local");
  EXPECT_EQ((*kept)->attested_key_id, "occ");
  EXPECT_EQ((*kept)->scrub_key_id, "occ");
  EXPECT_EQ((*kept)->daskor_row_hash, daskor::directory::row_hash_attestation(**kept));
  ASSERT_TRUE(run(dir().attestation_insert_local(input("occ", dimension("mood:v1")))));
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_attestations WHERE attesting_key_id = 'occ'"), 2);

  // Promotion: once, with the new signatures.
  auto promoted =
      run(dir().promote_attestation(*second, "c2ln", std::nullopt, std::string(64, 'a'), "occ", at(1'700'000'000)));
  ASSERT_TRUE(promoted) << promoted.error().message();
  EXPECT_TRUE(*promoted);
  auto repeat = run(dir().promote_attestation(*second, "c2ln", std::nullopt, "not hex", "occ", at(1'700'000'000)));
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  auto row = run(dir().get_attestation(*second));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->tier, "federation");
  EXPECT_EQ((*row)->promoted_at, at(1'700'000'000));
  EXPECT_FALSE((*row)->pqc_completed_at);
  EXPECT_EQ((*row)->daskor_row_hash, daskor::directory::row_hash_attestation(**row));
}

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

TEST_F(SqliteDirectoryTest, TrustGrants) {
  seed_keys({"granter", "a", "b", "c"});
  using daskor::directory::TrustGrant;
  using daskor::directory::TrustRelationship;
  using daskor::directory::TrustType;
  auto grant = [](std::string key, TrustType type, std::optional<std::vector<std::string>> domains,
                  std::optional<common::UtcTime> expires) {
    TrustGrant g;
    g.key = std::move(key);
    g.trust_type = type;
    g.trust_relationship = domains ? TrustRelationship::registry : TrustRelationship::direct;
    g.trust_domains = std::move(domains);
    g.trusted_by = "granter";
    g.expires_at = expires;
    return g;
  };
  auto granted =
      run(dir().grant_trust(grant("a", TrustType::partnered, std::vector<std::string>{"medical"}, std::nullopt)));
  ASSERT_TRUE(granted) << granted.error().message();
  ASSERT_TRUE(run(dir().grant_trust(grant("b", TrustType::temporary, std::nullopt, hours_from_now(-1)))));
  ASSERT_TRUE(run(dir().grant_trust(grant("c", TrustType::partnered, std::nullopt, std::nullopt))));
  auto unknown = run(dir().grant_trust(grant("ghost", TrustType::partnered, std::nullopt, std::nullopt)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid argument: federation_keys row ghost does not exist — call put_public_key first");

  struct Case {
    const char* name;
    daskor::read::TrustFilter filter;
    std::vector<std::string> keys;
  };
  daskor::read::TrustFilter all;
  daskor::read::TrustFilter with_expired;
  with_expired.include_expired = true;
  daskor::read::TrustFilter partnered;
  partnered.trust_type = TrustType::partnered;
  daskor::read::TrustFilter medical;
  medical.domain = "medical";
  daskor::read::TrustFilter capital;
  capital.domain = "Medical";
  const std::vector<Case> cases{
      {"in force", all, {"c", "a"}},
      {"expired included", with_expired, {"c", "b", "a"}},
      {"by type", partnered, {"c", "a"}},
      {"by domain", medical, {"a"}},
      {"domain compared exactly", capital, {}},
  };
  for (const auto& c : cases) {
    auto listed = run(dir().list_trusted_keys(c.filter));
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message();
    std::vector<std::string> keys;
    for (const auto& row : *listed) keys.push_back(row.key);
    std::sort(keys.begin(), keys.end(), std::greater<>());
    auto expected = c.keys;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    EXPECT_EQ(keys, expected) << c.name;
  }

  ASSERT_EQ(db_->exec("UPDATE federation_keys SET trust_domains = '[]' WHERE key_id = 'b'"), "");
  auto empty_domains = run(dir().lookup_trust("b"));
  ASSERT_TRUE(empty_domains && *empty_domains);
  EXPECT_EQ((*empty_domains)->trust_domains, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  auto no_domains = run(dir().lookup_trust("c"));
  ASSERT_TRUE(no_domains && *no_domains);
  EXPECT_FALSE((*no_domains)->trust_domains);

  ASSERT_TRUE(run(dir().revoke_trust("a", "granter")));
  auto revoked = run(dir().lookup_trust("a"));
  ASSERT_TRUE(revoked && *revoked);
  ASSERT_TRUE((*revoked)->expires_at);
  const auto first_end = *(*revoked)->expires_at;
  ASSERT_TRUE(run(dir().revoke_trust("a", "granter")));
  EXPECT_EQ((*run(dir().lookup_trust("a")))->expires_at, first_end);
  auto no_revoker = run(dir().revoke_trust("ghost", ""));
  ASSERT_FALSE(no_revoker);
  EXPECT_EQ(no_revoker.error().message(), "invalid argument: revoked_by must be non-empty");
  auto none = run(dir().lookup_trust("granter"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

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

daskor::directory::Revocation key_revocation(std::string id, std::string revoked, std::int64_t signed_at) {
  daskor::directory::Revocation r;
  r.revocation_id = std::move(id);
  r.revoked_key_id = std::move(revoked);
  r.revoking_key_id = "steward";
  r.revoked_at = at(signed_at);
  r.effective_at = at(signed_at);
  r.revocation_envelope = common::json::Value(common::json::Object{});
  r.original_content_hash = std::string(64, 'a');
  r.scrub_signature_classical = "c2ln";
  r.scrub_key_id = "steward";
  r.scrub_timestamp = at(signed_at);
  r.observed_region = "eu";
  return r;
}

class UnknownKeys final : public daskor::store::federation::TrustScoring {
 public:
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string key_id,
                                                                            std::uint32_t) override {
    co_return common::Result<double, daskor::TrustScoringError>(
        common::make_unexpected(daskor::TrustScoringError(daskor::TrustScoringError::KeyNotFound{key_id})));
  }
};

TEST_F(SqliteDirectoryTest, KeyRevocations) {
  seed_keys({"steward", "k1"});
  auto region = key_revocation("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "k1", 1'700'000'100);
  region.observed_region = "EU";
  struct Case {
    const char* name;
    daskor::directory::Revocation record;
    const char* error_prefix;  // nullptr: stored
  };
  const std::vector<Case> cases{
      {"region outside the closed set", region, "observed_region \"EU\" is not in the closed set"},
      {"id that is no UUID", key_revocation("r-1", "k1", 1'700'000'100),
       "invalid argument: revocation_id is not a valid UUID: "},
      {"unregistered key", key_revocation("7f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "ghost", 1'700'000'100),
       "invalid argument: FK constraint violated on revocation insert: FOREIGN KEY constraint failed"},
      {"first", key_revocation("{0B6F8E52-3C1A-4D7E-8F90-1A2B3C4D5E6F}", "k1", 1'700'000'100), nullptr},
      {"same signed time", key_revocation("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100),
       "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"earlier signed time", key_revocation("2b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'000),
       "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"later", key_revocation("3b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'101), nullptr},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_revocation(c.record));
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
    } else {
      ASSERT_FALSE(put) << c.name;
      EXPECT_TRUE(put.error().message().starts_with(c.error_prefix)) << c.name << ": " << put.error().message();
    }
  }
  auto listed = run(dir().revocations_for("k1"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].revocation_id, "3b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");  // newest effective first
  EXPECT_EQ((*listed)[1].revocation_id, "0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  EXPECT_EQ((*listed)[1].daskor_row_hash, daskor::directory::row_hash_revocation((*listed)[1]));

  dir().set_admission_gate(daskor::store::federation::AdmissionGate{std::make_shared<UnknownKeys>(), 0.5, 1});
  auto gated = run(dir().put_revocation(key_revocation("4b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'200)));
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message(), "trust score 0 for key_id=steward is below threshold 0.5");
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_revocations"), 2);
}

}  // namespace sqlite_directory_test
}  // namespace store_test
