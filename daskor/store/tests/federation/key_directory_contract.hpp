// The contract of the store's directory for its keys, attestations, key
// revocations, post-quantum completion and trust grants, as tests both
// dialects run unchanged. Dialect-only cases (racing engines on PostgreSQL,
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
using key_records::pending_attestation;
using key_records::Signer;

constexpr const char* kAtt1 = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kAtt2 = "a1a1a1a1-0000-4000-8000-000000000002";
constexpr const char* kAttUnknown = "a1a1a1a1-0000-4000-8000-0000000000ff";
constexpr const char* kDone = "d0d0d0d0-0000-4000-8000-000000000001";
constexpr const char* kLate = "d0d0d0d0-0000-4000-8000-000000000002";
constexpr const char* kEarly = "d0d0d0d0-0000-4000-8000-000000000003";

// What the completion tests start from: the signer's key registered with both
// halves ("signer") and with its classical half only ("classical-only"), and
// one pending attestation by each, kAtt1 and kAtt2.
inline std::pair<Attestation, Attestation> seed_pending_by_both_keys(DirectoryUnderTest& under, const Signer& signer) {
  under.seed_key(signer.key("signer"));
  under.seed_key(signer.key("classical-only", false));
  auto a = pending_attestation(signer, kAtt1, "signer", 1'700'000'000);
  auto b = pending_attestation(signer, kAtt2, "classical-only", 1'700'000'060);
  under.seed_attestation(a);
  under.seed_attestation(b);
  return {std::move(a), std::move(b)};
}

// A row's outcome: success when it names no error, else a failure whose text
// starts with `error_prefix`.
inline void expect_outcome(const daskor::store::federation::DirectoryResult<void>& outcome,
                           const std::optional<std::string>& error_prefix, std::string_view name) {
  if (!error_prefix) {
    EXPECT_TRUE(outcome) << name << ": " << outcome.error().message();
    return;
  }
  ASSERT_FALSE(outcome) << name;
  EXPECT_TRUE(outcome.error().message().starts_with(*error_prefix)) << name << ": " << outcome.error().message();
}

TEST_P(KeyDirectoryContractTest, KeyRegistration) {
  auto key = contract_key("k1");
  key.daskor_row_hash = "whatever the caller sent";
  key.roles = {"steward", "with \"quote\""};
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

TEST_P(KeyDirectoryContractTest, AttestationCompletionVerifiesAgainstTheRegisteredKey) {
  const Signer signer(1), stranger(2);
  const auto [a, b] = seed_pending_by_both_keys(under_, signer);

  struct Case {
    const char* name;
    std::string id;
    std::string signature;
    std::optional<std::string> error_prefix;  // none: completes
  };
  const std::vector<Case> cases{
      {"signed by another ML-DSA-65 key", kAtt1, stranger.pqc(a.attestation_envelope),
       fmt::format("invalid argument: scrub_signature_pqc of federation_attestations row {} does not verify: ", kAtt1)},
      {"not base64", kAtt1, "***",
       fmt::format("invalid argument: scrub_signature_pqc of federation_attestations row {} does not verify: ", kAtt1)},
      {"signer without an ML-DSA-65 key", kAtt2, signer.pqc(b.attestation_envelope),
       fmt::format("invalid argument: scrub key classical-only of federation_attestations row {} has no registered "
                   "ML-DSA-65 key",
                   kAtt2)},
      {"unknown row", kAttUnknown, signer.pqc(a.attestation_envelope),
       fmt::format("invalid argument: federation_attestations row {} does not exist", kAttUnknown)},
      {"the signer's own half", kAtt1, signer.pqc(a.attestation_envelope), std::nullopt},
      {"again", kAtt1, signer.pqc(a.attestation_envelope),
       fmt::format("conflicts with existing row: federation_attestations row {} is already PQC-complete", kAtt1)},
  };
  for (const auto& c : cases) {
    auto attached = run(dir().attach_attestation_pqc_signature(c.id, c.signature));
    expect_outcome(attached, c.error_prefix, c.name);
    // A refused signature stamps nothing.
    if (std::string_view(c.name) == "signed by another ML-DSA-65 key") {
      EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE pqc_completed_at IS NOT NULL OR "
                      "scrub_signature_pqc IS NOT NULL"),
                0);
    }
  }
  auto completed = run(dir().get_attestation(kAtt1));
  ASSERT_TRUE(completed && *completed);
  ASSERT_TRUE((*completed)->pqc_completed_at);
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_attestation(**completed));
  auto pending = run(dir().list_hybrid_pending_attestations("classical-only", 10));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, kAtt2);
}

// A batch decides each row as its single attach would; the same row twice in
// one batch is completed once, by the first.
TEST_P(KeyDirectoryContractTest, BatchedAttachDecidesEachRowAsItsSingleAttach) {
  const Signer signer(1), stranger(2);
  const auto [a, b] = seed_pending_by_both_keys(under_, signer);
  using daskor::store::federation::PqcCompletion;
  struct Case {
    const char* name;
    PqcCompletion completion;
    std::optional<std::string> error_prefix;  // none: completes
  };
  const std::vector<Case> cases{
      {"another key's half",
       {kAtt1, "", stranger.pqc(a.attestation_envelope)},
       fmt::format("invalid argument: scrub_signature_pqc of federation_attestations row {} does not verify: ", kAtt1)},
      {"the signer's own half", {kAtt1, "", signer.pqc(a.attestation_envelope)}, std::nullopt},
      {"the same row again",
       {kAtt1, "", signer.pqc(a.attestation_envelope)},
       "conflicts with existing row: federation_attestations row was concurrently completed"},
      {"signer without an ML-DSA-65 key",
       {kAtt2, "", signer.pqc(b.attestation_envelope)},
       fmt::format("invalid argument: scrub key classical-only of federation_attestations row {} has no registered "
                   "ML-DSA-65 key",
                   kAtt2)},
      {"unknown row",
       {kAttUnknown, "", signer.pqc(a.attestation_envelope)},
       fmt::format("invalid argument: federation_attestations row {} does not exist", kAttUnknown)},
  };
  std::vector<PqcCompletion> batch;
  for (const auto& c : cases) batch.push_back(c.completion);
  auto results =
      run(store_dir().attach_pqc_signatures(daskor::store::federation::PqcRowKind::attestation, std::move(batch)));
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) expect_outcome((*results)[i], cases[i].error_prefix, cases[i].name);
  auto completed = run(dir().get_attestation(kAtt1));
  ASSERT_TRUE(completed && *completed);
  EXPECT_EQ((*completed)->scrub_signature_pqc, signer.pqc(a.attestation_envelope));
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_attestation(**completed));
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE pqc_completed_at IS NOT NULL"), 1);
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
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = 'occ'"), 1);
  auto kept = run(dir().get_attestation(*second));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->tier, "local");
  EXPECT_EQ((*kept)->attested_key_id, "occ");
  EXPECT_EQ((*kept)->scrub_key_id, "occ");
  EXPECT_EQ((*kept)->daskor_row_hash, daskor::directory::row_hash_attestation(**kept));
  ASSERT_TRUE(run(dir().attestation_insert_local(input("occ", dimension("mood:v1")))));
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = 'occ'"), 2);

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

TEST_P(KeyDirectoryContractTest, KeyRevocations) {
  seed_keys({"steward", "k1"});
  auto region = key_revocation("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "k1", 1'700'000'100);
  region.observed_region = "EU";
  // Signed a microsecond after the newest: a column that kept milliseconds
  // stored the two equal and took the later one for a replay.
  auto micro_later = key_revocation("8c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'101);
  micro_later.scrub_timestamp = *micro_later.scrub_timestamp.plus(std::chrono::microseconds(1));
  micro_later.effective_at = micro_later.scrub_timestamp;
  auto micro_replay = micro_later;
  micro_replay.revocation_id = "9c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f";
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
       "invalid argument: FK constraint violated on revocation insert: "},
      {"first", key_revocation("{0B6F8E52-3C1A-4D7E-8F90-1A2B3C4D5E6F}", "k1", 1'700'000'100), nullptr},
      {"same signed time", key_revocation("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100),
       "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"earlier signed time", key_revocation("2b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'000),
       "anti-rollback: revocation for \"k1\" signed_timestamp "},
      {"later", key_revocation("3b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'101), nullptr},
      {"a microsecond later", micro_later, nullptr},
      {"that microsecond again", micro_replay, "anti-rollback: revocation for \"k1\" signed_timestamp "},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_revocation(c.record));
    expect_outcome(put, c.error_prefix ? std::optional<std::string>(c.error_prefix) : std::nullopt, c.name);
  }
  auto listed = run(dir().revocations_for("k1"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  // Newest effective first.
  EXPECT_EQ((*listed)[0].revocation_id, "8c6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  EXPECT_EQ((*listed)[0].scrub_timestamp, micro_later.scrub_timestamp);
  EXPECT_EQ((*listed)[1].revocation_id, "3b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  EXPECT_EQ((*listed)[2].revocation_id, "0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  for (const auto& r : *listed) EXPECT_EQ(r.daskor_row_hash, daskor::directory::row_hash_revocation(r));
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
       "backend: insert attestation: ", "SELECT count(*) FROM vistrel.federation_attestations"},
      {"revocation", [&] { return run(store_dir().put_revocation_if_new(revocation)); },
       [&] { return run(store_dir().put_revocation_if_new(run(dir().revocations_for("k1"))->at(0))); },
       [&] {
         auto other = revocation;
         other.scrub_timestamp = *fine.plus(std::chrono::seconds(1));
         return run(store_dir().put_revocation_if_new(other));
       },
       "backend: insert revocation: ", "SELECT count(*) FROM vistrel.federation_revocations"},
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

// A key registered with its classical half only: `scrub_key` signs the
// registration envelope.
KeyRecord classical_key(const Signer& signer, std::string key_id, std::string scrub_key) {
  auto k = signer.key(key_id, false);
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(key_id));
  k.registration_envelope = common::json::Value(std::move(envelope));
  k.original_content_hash = Signer::digest(k.registration_envelope);
  k.scrub_signature_classical = signer.classical(k.registration_envelope);
  k.scrub_key_id = std::move(scrub_key);
  return k;
}

TEST_P(KeyDirectoryContractTest, KeyCompletionVerifiesTheNewOrTheSigningKey) {
  const Signer signer(1), stranger(2);
  auto self = classical_key(signer, "self", "self");
  // Times between two milliseconds: the completed row's hash covers them as
  // stored, to the microsecond.
  self.valid_from = common::UtcTime{self.valid_from.seconds, 123'456'789};
  self.scrub_timestamp = self.valid_from;
  const auto vouched = classical_key(signer, "vouched", "self");
  ASSERT_TRUE(run(dir().put_public_key(self)));
  seed_key(vouched);
  const std::string ml_dsa = signer.key("x").pubkey_ml_dsa_65_base64.value();
  const std::string strangers_ml_dsa = stranger.key("x").pubkey_ml_dsa_65_base64.value();
  struct Case {
    const char* name;
    std::string key_id;
    std::string ml_dsa_key;
    std::string signature;
    std::optional<std::string> error_prefix;  // none: completes
  };
  const std::vector<Case> cases{
      {"unknown key", "ghost", ml_dsa, signer.pqc(self.registration_envelope),
       "invalid argument: federation_keys row ghost does not exist"},
      {"signed by the key being registered", "self", ml_dsa, stranger.pqc(self.registration_envelope),
       "invalid argument: scrub_signature_pqc of federation_keys row self does not verify: "},
      {"a key that did not sign the classical half", "self", strangers_ml_dsa, stranger.pqc(self.registration_envelope),
       "invalid argument: scrub_signature_pqc of federation_keys row self does not verify: "},
      {"signing key not yet complete", "vouched", ml_dsa, signer.pqc(vouched.registration_envelope),
       "invalid argument: scrub key self of federation_keys row vouched has no registered ML-DSA-65 key"},
      {"self-signed", "self", ml_dsa, signer.pqc(self.registration_envelope), std::nullopt},
      {"again", "self", ml_dsa, signer.pqc(self.registration_envelope),
       "conflicts with existing row: federation_keys row self is already PQC-complete"},
      {"signed by a complete key", "vouched", ml_dsa, signer.pqc(vouched.registration_envelope), std::nullopt},
  };
  for (const auto& c : cases) {
    auto attached = run(dir().attach_key_pqc_signature(c.key_id, c.ml_dsa_key, c.signature));
    expect_outcome(attached, c.error_prefix, c.name);
  }
  auto completed = run(dir().lookup_public_key("self"));
  ASSERT_TRUE(completed && *completed);
  EXPECT_EQ((*completed)->pubkey_ml_dsa_65_base64, ml_dsa);
  ASSERT_TRUE((*completed)->pqc_completed_at);
  EXPECT_EQ((*completed)->valid_from, (common::UtcTime{self.valid_from.seconds, 123'456'000}));
  EXPECT_EQ((*completed)->daskor_row_hash, daskor::directory::row_hash_key(**completed));
  auto pending = run(dir().list_hybrid_pending_keys("self", 10));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_P(KeyDirectoryContractTest, RevocationCompletionVerifiesAgainstTheSigningKey) {
  const Signer signer(1), stranger(2);
  seed_key(signer.key("steward"));
  seed_keys({"k1"});
  auto revocation = key_revocation("5b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "k1", 1'700'000'100);
  common::json::Object envelope;
  envelope.insert_or_assign("revoked_key_id", common::json::Value(std::string("k1")));
  revocation.revocation_envelope = common::json::Value(std::move(envelope));
  revocation.original_content_hash = Signer::digest(revocation.revocation_envelope);
  revocation.scrub_signature_classical = signer.classical(revocation.revocation_envelope);
  ASSERT_TRUE(run(dir().put_revocation(revocation)));
  const std::string id = revocation.revocation_id;
  struct Case {
    const char* name;
    std::string id;
    std::string signature;
    std::optional<std::string> error_prefix;  // none: completes
  };
  const std::vector<Case> cases{
      {"no such row", "6b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", signer.pqc(revocation.revocation_envelope),
       "invalid argument: federation_revocations row 6b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f does not exist"},
      {"an id that is no UUID", "r-1", signer.pqc(revocation.revocation_envelope),
       "invalid argument: federation_revocations row r-1 does not exist"},
      {"signed by another key", id, stranger.pqc(revocation.revocation_envelope),
       fmt::format("invalid argument: scrub_signature_pqc of federation_revocations row {} does not verify: ", id)},
      {"the signer's own half", id, signer.pqc(revocation.revocation_envelope), std::nullopt},
      {"again", id, signer.pqc(revocation.revocation_envelope),
       fmt::format("conflicts with existing row: federation_revocations row {} is already PQC-complete", id)},
  };
  for (const auto& c : cases) {
    auto attached = run(dir().attach_revocation_pqc_signature(c.id, c.signature));
    expect_outcome(attached, c.error_prefix, c.name);
  }
  auto stored = run(dir().revocations_for("k1"));
  ASSERT_TRUE(stored && stored->size() == 1u);
  ASSERT_TRUE(stored->front().pqc_completed_at);
  EXPECT_EQ(stored->front().daskor_row_hash, daskor::directory::row_hash_revocation(stored->front()));
  auto pending = run(dir().list_hybrid_pending_revocations("steward", 10));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

}  // namespace key_directory_contract
}  // namespace store_test
