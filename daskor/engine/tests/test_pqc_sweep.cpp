// The completion sweep over the store's directory on both backends: it
// completes only the rows the local key signed, oldest first, and rows of
// other keys neither receive its signature nor hold its batches back.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "daskor/db/db.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "database_directory_backends.hpp"
#include "key_directory_test_records.hpp"
#include "keyring/pqc.hpp"
#include "pqc_attach_checks.hpp"
#include "pqc_sweep_walk.hpp"

namespace test_pqc_sweep {

using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::engine::PqcSweepCounts;
using store_test::DirectoryBackendTest;
using store_test::key_records::pending_attestation;
using store_test::key_records::Signer;

constexpr std::uint8_t kLocalSeed = 1;
constexpr std::uint8_t kForeignSeed = 2;
constexpr const char* kOwnEarly = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kOwnLate = "a1a1a1a1-0000-4000-8000-000000000002";
constexpr const char* kForeignOldest = "f0f0f0f0-0000-4000-8000-000000000001";
constexpr const char* kOwnBroken = "b0b0b0b0-0000-4000-8000-000000000001";

// The keyring signer over the ML-DSA-65 key of the test signer of `seed`.
std::shared_ptr<const keyring::PqcSigner> pqc_signer(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 100 + i);
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed(bytes, "pqc", std::nullopt);
  EXPECT_TRUE(signer);
  return std::make_shared<keyring::MlDsa65SoftwareSigner>(std::move(*signer));
}

// The engine's local identity "local" over the test signer of `seed`: its
// Ed25519 key and ML-DSA-65 signer.
std::shared_ptr<const daskor::engine::LocalSigner> local_signer(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  auto ed = crypto::Ed25519SigningKey::from_seed(bytes);
  EXPECT_TRUE(ed);
  return std::make_shared<const daskor::engine::LocalSigner>("local", std::move(*ed), pqc_signer(seed));
}

// A key row that signed its own registration, classical half only.
KeyRecord self_signed_pending(const Signer& signer, const std::string& key_id) {
  return store_test::key_records::classical_key(signer, key_id, key_id);
}

class PqcSweepTest : public DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    const Signer local(kLocalSeed), foreign(kForeignSeed);
    under_.seed_key(self_signed_pending(local, "local"));
    under_.seed_key(self_signed_pending(foreign, "foreign"));
    // The oldest pending attestation is another key's.
    under_.seed_attestation(pending_attestation(foreign, kForeignOldest, "foreign", 1'700'000'000));
    under_.seed_attestation(pending_attestation(local, kOwnLate, "local", 1'700'000'120));
    under_.seed_attestation(pending_attestation(local, kOwnEarly, "local", 1'700'000'060));
  }

  daskor::engine::PqcSweepReport sweep(std::int64_t batch_size) {
    auto directory = std::dynamic_pointer_cast<daskor::store::federation::StoreDirectory>(under_.directory);
    EXPECT_TRUE(directory) << "the store's own directory";
    return runtime_->block_on(daskor::engine::pqc_sweep(directory, local_signer(kLocalSeed), batch_size));
  }
  std::int64_t count(const std::string& sql) { return under_.count(sql); }
};

TEST_P(PqcSweepTest, CompletesOwnRowsOldestFirstInBatches) {
  struct Step {
    const char* name;
    std::int64_t batch_size;
    PqcSweepCounts keys;
    PqcSweepCounts attestations;
    const char* now_complete;  // the attestation this step completes, if any
  };
  const std::vector<Step> steps{
      {"the key first, then the oldest own attestation", 1, {1, 1, 0}, {1, 1, 0}, kOwnEarly},
      {"the next own attestation", 1, {0, 0, 0}, {1, 1, 0}, kOwnLate},
      {"nothing of ours is left", 1, {0, 0, 0}, {0, 0, 0}, nullptr},
  };
  for (const auto& s : steps) {
    const auto report = sweep(s.batch_size);
    EXPECT_EQ(report.keys, s.keys) << s.name;
    EXPECT_EQ(report.attestations, s.attestations) << s.name;
    EXPECT_EQ(report.revocations, PqcSweepCounts{}) << s.name;
    PqcSweepCounts total = s.keys;
    total += s.attestations;
    EXPECT_EQ(report.total, total) << s.name;
    if (s.now_complete) {
      auto row = runtime_->block_on(under_.directory->get_attestation(s.now_complete));
      ASSERT_TRUE(row && *row) << s.name;
      EXPECT_TRUE((*row)->pqc_completed_at && (*row)->scrub_signature_pqc) << s.name;
    }
  }
  // The local key row carries the signer's key; the other key's rows are as
  // they were stored.
  auto local = runtime_->block_on(under_.directory->lookup_public_key("local"));
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->pubkey_ml_dsa_65_base64, Signer(kLocalSeed).key("x").pubkey_ml_dsa_65_base64);
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_keys WHERE key_id = 'foreign' AND pqc_completed_at IS "
                  "NULL AND pubkey_ml_dsa_65_base64 IS NULL"),
            1);
  auto foreign = runtime_->block_on(under_.directory->get_attestation(kForeignOldest));
  ASSERT_TRUE(foreign && *foreign);
  EXPECT_FALSE((*foreign)->pqc_completed_at);
  EXPECT_FALSE((*foreign)->scrub_signature_pqc);
}

TEST_P(PqcSweepTest, AFailingRowCountsAndStaysPendingWhileTheOthersComplete) {
  const Signer local(kLocalSeed);
  auto broken = pending_attestation(local, kOwnBroken, "local", 1'700'000'010);
  broken.scrub_signature_classical = "not base64!";
  under_.seed_attestation(broken);
  const auto first = sweep(1000);
  EXPECT_EQ(first.attestations, (PqcSweepCounts{3, 2, 1}));
  EXPECT_EQ(first.total, (PqcSweepCounts{4, 3, 1}));
  // It is listed again, ahead of newer rows, by every later walk.
  const auto again = sweep(1000);
  EXPECT_EQ(again.attestations, (PqcSweepCounts{1, 0, 1}));
  auto row = runtime_->block_on(under_.directory->get_attestation(kOwnBroken));
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->pqc_completed_at);
}

TEST_P(PqcSweepTest, ABatchOfZeroTouchesNothing) {
  EXPECT_EQ(sweep(0), daskor::engine::PqcSweepReport{});
  EXPECT_EQ(count("SELECT count(*) FROM vistrel.federation_attestations WHERE pqc_completed_at IS NOT NULL"), 0);
}

// The sweep's halves are not verified again by the attach, so the stored
// half must be exactly the one the local key makes over the row's bytes, and
// the row hash must match the row as read back.
TEST_P(PqcSweepTest, ACompletedRowHoldsTheLocalKeysHalfAndItsOwnRowHash) {
  const Signer local(kLocalSeed);
  ASSERT_EQ(sweep(1000).attestations, (PqcSweepCounts{2, 2, 0}));
  for (const char* id : {kOwnEarly, kOwnLate}) {
    auto row = runtime_->block_on(under_.directory->get_attestation(id));
    ASSERT_TRUE(row && *row) << id;
    EXPECT_EQ((*row)->scrub_signature_pqc, local.pqc((*row)->attestation_envelope)) << id;
    EXPECT_EQ((*row)->daskor_row_hash, daskor::directory::row_hash_attestation(**row)) << id;
  }
  auto key = runtime_->block_on(under_.directory->lookup_public_key("local"));
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->scrub_signature_pqc, local.pqc((*key)->registration_envelope));
  EXPECT_EQ((*key)->daskor_row_hash, daskor::directory::row_hash_key(**key));
}

// Between the listing and the attach another writer may change or complete
// a row: the half made over the listed bytes must then land nowhere, and a
// half by a key other than the one registered is refused although the
// attach does not verify it.
TEST_P(PqcSweepTest, AnOwnHalfLandsOnlyOnTheRowAsListedAndByTheRegisteredKey) {
  using daskor::store::federation::OwnPqcCompletion;
  using daskor::store::federation::PqcRowKind;
  auto store = std::dynamic_pointer_cast<daskor::store::federation::StoreDirectory>(under_.directory);
  ASSERT_TRUE(store);
  const Signer local(kLocalSeed);
  const auto own_signer = pqc_signer(kLocalSeed);
  const auto complete = [&](PqcRowKind kind, std::uint8_t seed) {
    auto listed = runtime_->block_on(store->list_own_pending(kind, "local", 100));
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<OwnPqcCompletion> halves;
    const auto signer = pqc_signer(seed);
    for (auto& row : *listed) {
      auto half = daskor::engine::cold_path_pqc_sign(*signer, row.envelope(), row.scrub_signature_classical());
      EXPECT_TRUE(half);
      halves.push_back({std::move(row), half->public_key_base64, half->signature_base64});
    }
    return halves;
  };
  const auto local_identity = local_signer(kLocalSeed);
  const daskor::engine::OwnClassicalKey own_classical{
      common::base64_encode(local_identity->public_key()),
      [local_identity](std::span<const std::uint8_t> bytes) { return local_identity->sign(bytes); }};
  const auto attach = [&](std::vector<OwnPqcCompletion> halves) {
    auto results = runtime_->block_on(
        store->attach_own_pqc_signatures(std::move(halves), daskor::engine::own_attach_check(own_classical)));
    EXPECT_TRUE(results) << results.error().message();
    return std::move(*results);
  };
  // The local key registers its ML-DSA-65 key through the same path first.
  auto key_results = attach(complete(PqcRowKind::key, kLocalSeed));
  ASSERT_EQ(key_results.size(), 1u);
  ASSERT_TRUE(key_results[0]) << key_results[0].error().message();

  const auto execute = [&](const std::string& sql) {
    auto done = runtime_->block_on(under_.lane->run([&](daskor::db::Db& db) { return db.execute(sql, {}); }));
    ASSERT_TRUE(done && *done) << sql;
    EXPECT_EQ(**done, 1) << sql;
  };
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> change;  // run between the listing and the attach
    std::uint8_t seed;                  // the key the half is made with
    std::optional<std::string> error;   // none: completes with the local half
    bool completed;                     // whether the row ends complete
  };
  const std::vector<Case> cases{
      {"unchanged row", "c0c0c0c0-0000-4000-8000-000000000001", std::nullopt, kLocalSeed, std::nullopt, true},
      {"envelope rewritten", "c0c0c0c0-0000-4000-8000-000000000002",
       "UPDATE vistrel.federation_attestations SET attestation_envelope = '{\"dimension\":\"care:v2\"}' WHERE "
       "attestation_id = 'c0c0c0c0-0000-4000-8000-000000000002'",
       kLocalSeed,
       "invalid argument: federation_attestations row c0c0c0c0-0000-4000-8000-000000000002 changed since it was "
       "read for completion; it stays hybrid-pending",
       false},
      {"classical signature replaced", "c0c0c0c0-0000-4000-8000-000000000003",
       "UPDATE vistrel.federation_attestations SET scrub_signature_classical = 'b3RoZXI=' WHERE attestation_id = "
       "'c0c0c0c0-0000-4000-8000-000000000003'",
       kLocalSeed,
       "invalid argument: federation_attestations row c0c0c0c0-0000-4000-8000-000000000003 changed since it was "
       "read for completion; it stays hybrid-pending",
       false},
      {"another column rewritten, as its row hash shows", "c0c0c0c0-0000-4000-8000-000000000004",
       "UPDATE vistrel.federation_attestations SET daskor_row_hash = 'rewritten' WHERE attestation_id = "
       "'c0c0c0c0-0000-4000-8000-000000000004'",
       kLocalSeed,
       "invalid argument: federation_attestations row c0c0c0c0-0000-4000-8000-000000000004 changed since it was "
       "read for completion; it stays hybrid-pending",
       false},
      {"completed meanwhile by another worker", "c0c0c0c0-0000-4000-8000-000000000005", std::nullopt, kLocalSeed,
       "conflicts with existing row: federation_attestations row was concurrently completed", true},
      {"half by another ML-DSA-65 key", "c0c0c0c0-0000-4000-8000-000000000006", std::nullopt, kForeignSeed,
       "invalid argument: scrub_signature_pqc of federation_attestations row c0c0c0c0-0000-4000-8000-000000000006 "
       "is by an ML-DSA-65 key other than scrub key local's registered one",
       false},
      {"classical half by another Ed25519 key", "c0c0c0c0-0000-4000-8000-000000000007", std::nullopt, kLocalSeed,
       "invalid argument: classical half of federation_attestations row c0c0c0c0-0000-4000-8000-000000000007 does "
       "not verify: ed25519 signature mismatch",
       false},
  };
  const Signer other_key(kForeignSeed);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The last row names the local key as its signer, but another key signed it.
    const Signer& classical = i + 1 == cases.size() ? other_key : local;
    under_.seed_attestation(pending_attestation(classical, cases[i].id, "local", 1'700'000'000 + static_cast<int>(i)));
  }
  auto own = complete(PqcRowKind::attestation, kLocalSeed);
  auto foreign = complete(PqcRowKind::attestation, kForeignSeed);
  std::vector<OwnPqcCompletion> batch;
  for (const auto& c : cases) {
    auto& halves = c.seed == kLocalSeed ? own : foreign;
    const auto found =
        std::find_if(halves.begin(), halves.end(), [&](const OwnPqcCompletion& h) { return h.listed.id() == c.id; });
    ASSERT_NE(found, halves.end()) << c.name;
    batch.push_back(*found);
    if (c.change) execute(*c.change);
  }
  // The concurrent completer goes through the verifying attach.
  auto concurrent = runtime_->block_on(store->attach_pqc_signature(PqcRowKind::attestation,
                                                                   {cases[4].id, "", batch[4].scrub_signature_pqc},
                                                                   daskor::engine::verified_attach_check()));
  ASSERT_TRUE(concurrent) << concurrent.error().message();

  const auto results = attach(std::move(batch));
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.error) {
      ASSERT_FALSE(results[i]) << c.name;
      EXPECT_EQ(results[i].error().message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(results[i]) << c.name << ": " << results[i].error().message();
    }
    auto row = runtime_->block_on(under_.directory->get_attestation(c.id));
    ASSERT_TRUE(row && *row) << c.name;
    EXPECT_EQ((*row)->pqc_completed_at.has_value(), c.completed) << c.name;
    if (c.completed) {
      EXPECT_EQ((*row)->scrub_signature_pqc, local.pqc((*row)->attestation_envelope)) << c.name;
      EXPECT_EQ((*row)->daskor_row_hash, daskor::directory::row_hash_attestation(**row)) << c.name;
    } else {
      EXPECT_FALSE((*row)->scrub_signature_pqc) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PqcSweepTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_pqc_sweep
