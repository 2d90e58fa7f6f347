// The contract of the store's directory for its keys, attestations, key
// revocations, post-quantum completion and trust grants, as tests both
// dialects run unchanged. What may be written (a key's admission, a
// revocation's anti-rollback, a local attestation's eligibility, what may
// complete a row) is the engine's directory service's, tested there. Dialect-only cases (racing engines on PostgreSQL,
// rows SQLite stores past its checks) stay in the dialects' own test files.
//
// A backend's test file includes this header once and instantiates the suite
// with its factory:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, KeyDirectoryContractTest,
//                            ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_test_support.hpp"
#include "key_directory_test_records.hpp"

namespace store_test {

class KeyDirectoryContractTest : public DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    store_ = std::dynamic_pointer_cast<daskor::store::federation::StoreDirectory>(under_.directory);
    ASSERT_TRUE(store_) << "the store's own directory";
  }

  daskor::store::federation::StoreDirectory& store_dir() { return *store_; }
  void seed_key(const daskor::directory::KeyRecord& key) { under_.seed_key(key); }
  void seed_attestation(const daskor::directory::Attestation& a) { under_.seed_attestation(a); }
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) seed_key(contract_key(id));
  }
  // A count(*) statement in the portable text.
  std::int64_t count(const std::string& sql) { return under_.count(sql); }

  std::shared_ptr<daskor::store::federation::StoreDirectory> store_;
};

namespace key_directory_contract {

using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using key_records::at;
using key_records::key_revocation;
using key_records::local_input;
using key_records::pending_attestation;
using key_records::Signer;

constexpr const char* kAtt1 = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kDone = "d0d0d0d0-0000-4000-8000-000000000001";
constexpr const char* kLate = "d0d0d0d0-0000-4000-8000-000000000002";
constexpr const char* kEarly = "d0d0d0d0-0000-4000-8000-000000000003";

TEST_P(KeyDirectoryContractTest, KeyRegistration) {
  auto key = contract_key("k1");
  key.daskor_row_hash = "whatever the caller sent";
  key.roles = {"steward", "with \"quote\""};
  ASSERT_TRUE(run(dir().put_public_key(key))) << "first put";
  ASSERT_TRUE(run(dir().put_public_key(key))) << "same content again";

  auto changed = key;
  changed.identity_ref = "elsewhere";
  auto put = run(dir().put_public_key(changed));
  ASSERT_FALSE(put) << "other content under the key_id";
  // Which row conflicts with which record: both hashes.
  EXPECT_EQ(put.error().message(),
            fmt::format("conflicts with existing row: key_id k1 already exists with different content (the row's "
                        "daskor_row_hash {}, the record's {})",
                        daskor::directory::row_hash_key(key), daskor::directory::row_hash_key(changed)));
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_keys"), 1);

  auto found = run(dir().lookup_public_key("k1"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->daskor_row_hash, daskor::directory::row_hash_key(key));
  EXPECT_EQ((*found)->identity_ref, "ref-k1");
  EXPECT_EQ((*found)->roles, key.roles);
  auto unknown = run(dir().lookup_public_key("nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_P(KeyDirectoryContractTest, KeyListings) {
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
  auto pending = run(dir().list_hybrid_pending_keys("a", 2));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, "a");
  auto none = run(dir().list_hybrid_pending_keys("a", 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(KeyDirectoryContractTest, PendingListsSkipCompletedRowsOldestFirst) {
  const Signer signer(1);
  seed_key(signer.key("signer"));
  auto done = pending_attestation(signer, kDone, "signer", 1'700'000'000);
  done.pqc_completed_at = done.asserted_at;  // complete although its signature column is NULL
  seed_attestation(done);
  seed_attestation(pending_attestation(signer, kLate, "signer", 1'700'000'120));
  seed_attestation(pending_attestation(signer, kEarly, "signer", 1'700'000'060));
  auto listed = run(dir().list_hybrid_pending_attestations("signer", 10));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, kEarly);
  EXPECT_EQ((*listed)[1].id, kLate);
  auto one = run(dir().list_hybrid_pending_attestations("signer", 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // The row with pqc_completed_at but no signature is not completed again.
  auto again = run(dir().attach_attestation_pqc_signature(kDone, signer.pqc(done.attestation_envelope)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "conflicts with existing row: federation_attestations row was concurrently completed");
}

// A completer can only make the half of rows its own key signed: rows of
// other signers are never listed, so they cannot fill its batches, however
// old they are.
TEST_P(KeyDirectoryContractTest, PendingListsHoldOnlyTheSignersOwnRows) {
  const Signer signer(1);
  seed_key(signer.key("own", false));
  seed_key(signer.key("foreign", false));
  auto vouched = signer.key("vouched", false);
  vouched.scrub_key_id = "own";
  seed_key(vouched);
  seed_attestation(pending_attestation(signer, kAtt1, "foreign", 1'700'000'000));
  seed_attestation(pending_attestation(signer, kLate, "own", 1'700'000'120));
  seed_attestation(pending_attestation(signer, kEarly, "own", 1'700'000'060));
  struct Case {
    const char* name;
    bool keys;  // else attestations
    const char* signer_key_id;
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"own key row", true, "own", 10, {"own"}},
      {"a row the key vouched for is not its own", true, "vouched", 10, {}},
      {"own attestations, oldest first", false, "own", 10, {kEarly, kLate}},
      {"an older foreign row takes no place in the batch", false, "own", 1, {kEarly}},
      {"foreign signer", false, "foreign", 10, {kAtt1}},
      {"unknown signer", false, "nobody", 10, {}},
  };
  for (const auto& c : cases) {
    auto listed = run(c.keys ? dir().list_hybrid_pending_keys(c.signer_key_id, c.limit)
                             : dir().list_hybrid_pending_attestations(c.signer_key_id, c.limit));
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message();
    std::vector<std::string> ids;
    for (const auto& row : *listed) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST_P(KeyDirectoryContractTest, LocalAttestations) {
  seed_keys({"occ", "other"});
  auto dimension = [](std::string d) {
    common::json::Object o;
    o.insert_or_assign("dimension", common::json::Value(std::move(d)));
    return common::json::Value(std::move(o));
  };
  struct Refusal {
    const char* name;
    daskor::directory::LocalAttestationInput input;
    const char* error;
  };
  const std::vector<Refusal> refusals{
      {"unregistered writer", local_input("ghost", dimension("mood:v1")),
       "invalid argument: attesting_key_id ghost does not exist in federation_keys"},
  };
  for (const auto& r : refusals) {
    auto written = run(dir().attestation_upsert_local(r.input));
    ASSERT_FALSE(written) << r.name;
    EXPECT_EQ(written.error().message(), r.error) << r.name;
  }
  auto unregistered_subject = local_input("occ", dimension("mood:v1"));
  unregistered_subject.attested_key_id = "ghost";
  auto fk = run(dir().attestation_upsert_local(unregistered_subject));
  ASSERT_FALSE(fk);
  EXPECT_TRUE(fk.error().message().starts_with("invalid argument: FK constraint violated on local attestation insert"));

  auto first = run(dir().attestation_upsert_local(local_input("occ", dimension("mood:v1"))));
  auto second = run(dir().attestation_upsert_local(local_input("occ", dimension("mood:v1"))));
  auto other_key = run(dir().attestation_upsert_local(local_input("other", dimension("mood:v1"))));
  ASSERT_TRUE(first && second && other_key);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = 'occ'"), 1);
  auto kept = run(dir().get_attestation(*second));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->tier, "local");
  EXPECT_EQ((*kept)->attested_key_id, "occ");
  EXPECT_EQ((*kept)->scrub_key_id, "occ");
  EXPECT_EQ((*kept)->daskor_row_hash, daskor::directory::row_hash_attestation(**kept));
  ASSERT_TRUE(run(dir().attestation_insert_local(local_input("occ", dimension("mood:v1")))));
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = 'occ'"), 2);

  // Promotion: once, with the new signatures.
  auto promoted =
      run(dir().promote_attestation(*second, "c2ln", std::nullopt, std::string(64, 'a'), "occ", at(1'700'000'000), std::nullopt));
  ASSERT_TRUE(promoted) << promoted.error().message();
  EXPECT_TRUE(*promoted);
  auto repeat = run(dir().promote_attestation(*second, "c2ln", std::nullopt, "not hex", "occ", at(1'700'000'000), std::nullopt));
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  auto row = run(dir().get_attestation(*second));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->tier, "federation");
  EXPECT_EQ((*row)->promoted_at, at(1'700'000'000));
  EXPECT_FALSE((*row)->pqc_completed_at);
  EXPECT_EQ((*row)->daskor_row_hash, daskor::directory::row_hash_attestation(**row));
}

// A signed record put again, as a replica receives it once more: held, and
// the caller told so; other content under the same id is refused as before.
// Times between two milliseconds make the record read back differ from a
// millisecond column's row, which the repeat must still match.
TEST_P(KeyDirectoryContractTest, ARecordPutAgainIsHeldAndOtherContentUnderItsIdIsRefused) {
  const Signer signer(1);
  seed_keys({"steward", "k1"});
  const common::UtcTime fine{1'700'000'000, 123'456'000};
  auto key = signer.key("repeated");
  key.valid_from = key.scrub_timestamp = fine;
  auto attestation = key_records::pending_attestation(signer, kAtt1, "steward", 1'700'000'000);
  attestation.asserted_at = attestation.scrub_timestamp = fine;
  auto revocation = key_revocation("5c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'000);
  revocation.scrub_timestamp = revocation.revoked_at = fine;

  using Put = std::function<daskor::store::federation::DirectoryResult<bool>()>;
  struct Case {
    const char* kind;
    Put put;            // the record
    Put put_read_back;  // the record as the directory reads it back
    Put put_other;      // other content under the same id
    std::string other_refusal;
    std::string count_sql;
  };
  const std::vector<Case> cases{
      {"key", [&] { return run(store_dir().put_public_key_if_new(key)); },
       [&] { return run(store_dir().put_public_key_if_new(**run(dir().lookup_public_key("repeated")))); },
       [&] {
         auto other = key;
         other.identity_ref = "another identity";
         return run(store_dir().put_public_key_if_new(other));
       },
       "conflicts with existing row: key_id repeated already exists with different content",
       "SELECT count(*) FROM vistrel.federation_keys WHERE key_id = 'repeated'"},
      {"attestation", [&] { return run(store_dir().put_attestation_if_new(attestation)); },
       [&] { return run(store_dir().put_attestation_if_new(**run(dir().get_attestation(kAtt1)))); },
       [&] {
         auto other = attestation;
         other.weight = 0.5;
         return run(store_dir().put_attestation_if_new(other));
       },
       "conflicts with existing row: attestation_id a1a1a1a1-0000-4000-8000-000000000001 already exists with "
       "different content",
       "SELECT count(*) FROM vistrel.federation_attestations"},
      {"revocation", [&] { return run(store_dir().put_revocation_if_new(revocation)); },
       [&] { return run(store_dir().put_revocation_if_new(run(dir().revocations_for("k1"))->at(0))); },
       [&] {
         auto other = revocation;
         other.scrub_timestamp = *fine.plus(std::chrono::seconds(1));
         return run(store_dir().put_revocation_if_new(other));
       },
       "conflicts with existing row: revocation_id 5c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f already exists with "
       "different content",
       "SELECT count(*) FROM vistrel.federation_revocations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto first = c.put();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first) << "stored by the first put";
    auto again = c.put();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again) << "held already";
    auto read_back = c.put_read_back();
    ASSERT_TRUE(read_back) << read_back.error().message();
    EXPECT_FALSE(*read_back) << "the record as read back is the same record";
    auto other = c.put_other();
    ASSERT_FALSE(other) << "other content under the same id";
    EXPECT_THAT(other.error().message(), ::testing::StartsWith(c.other_refusal));
    EXPECT_EQ(count(c.count_sql), 1);
  }
  // The plain puts answer a held record with success.
  EXPECT_TRUE(run(dir().put_public_key(key)));
  EXPECT_TRUE(run(dir().put_attestation(attestation)));
  EXPECT_TRUE(run(dir().put_revocation(revocation)));
}

// A key write reads, in its own trip, what the rule giving the row its
// provenance asks (the giver's grant, the rows naming the identity and,
// only where another row names it, their chains and the registrar's), and
// stores the row as that rule judges it.
TEST_P(KeyDirectoryContractTest, AKeyWriteStoresTheProvenanceItsRuleGivesOverWhatItsTripRead) {
  using StoreDirectory = daskor::store::federation::StoreDirectory;
  using Question = StoreDirectory::KeyGivingQuestion;
  // "bound" names agent "shared", registered by "mid", whose chain ends at
  // the self-signed "top"; "other" registers under a chain of its own.
  seed_keys({"granted", "grantless", "top", "other"});
  auto mid = contract_key("mid");
  mid.scrub_key_id = "top";
  seed_key(mid);
  auto bound = contract_key("bound", "agent");
  bound.identity_ref = "shared";
  bound.scrub_key_id = "mid";
  seed_key(bound);
  ASSERT_TRUE(run(dir().grant_trust(contract_grant("granted", "operator"))));

  auto identity = [](std::string ref) {
    return Question::Identity{"agent", std::move(ref), 256, "other"};
  };
  struct Case {
    const char* name;
    Question question;
    bool grant_read;
    std::vector<std::string> binders;
    std::vector<std::string> chains;  // sorted by key_id, as read
  };
  const std::vector<Case> cases{
      {"nothing asked", {}, false, {}, {}},
      {"a grant holder's grant", {"granted", std::nullopt}, true, {}, {}},
      {"a grantless giver", {"grantless", std::nullopt}, false, {}, {}},
      {"an identity no row names", {"grantless", identity("fresh")}, false, {}, {}},
      {"an identity another chain binds", {"grantless", identity("shared")}, false, {"bound"},
       {"bound", "mid", "other", "top"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = contract_key(fmt::format("new-{}", n++), "agent");
    record.identity_ref = c.question.identity ? c.question.identity->ref : "own";
    std::optional<StoreDirectory::KeyGivingFacts> read;
    auto rule = [&](const StoreDirectory::KeyGivingFacts& facts) {
      read = facts;
      StoreDirectory::KeyProvenance provenance{facts.giver_grant.has_value(), c.question.giver,
                                               facts.giver_grant.has_value(), "registrar-key", false};
      provenance.identity_bound_elsewhere = !facts.identity_binders.empty();
      return provenance;
    };
    auto put = run(store_dir().put_key_row(record, {}, c.question, rule));
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(put->outcome, StoreDirectory::KeyPut::Outcome::inserted);
    ASSERT_TRUE(read) << "the rule ran";
    EXPECT_EQ(read->giver_grant.has_value(), c.grant_read);
    if (read->giver_grant) {
      EXPECT_EQ(read->giver_grant->key, "granted");
    }
    std::vector<std::string> binders, chains;
    for (const auto& k : read->identity_binders) binders.push_back(k.key.key_id);
    for (const auto& k : read->chains) chains.push_back(k.key.key_id);
    EXPECT_EQ(binders, c.binders);
    EXPECT_EQ(chains, c.chains);
    // The row holds what the rule gave, and the put says so.
    auto row = run(dir().lookup_signing_key(record.key_id));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->from_anchor, c.grant_read);
    EXPECT_EQ((*row)->given_by, c.question.giver);
    EXPECT_EQ((*row)->given_on_grant, c.grant_read);
    EXPECT_EQ((*row)->registered_under, std::optional<std::string>("registrar-key"));
    EXPECT_EQ((*row)->identity_bound_elsewhere, !c.binders.empty());
    EXPECT_EQ(put->provenance.from_anchor, c.grant_read);
  }
}

}  // namespace key_directory_contract
}  // namespace store_test
