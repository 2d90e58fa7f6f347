// The completion sweep over the store's directory on both backends: it
// completes only the rows the local key signed, oldest first, and rows of
// other keys neither receive its signature nor hold its batches back.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "daskor/engine/pqc_sweep.hpp"
#include "database_directory_backends.hpp"
#include "key_directory_test_records.hpp"
#include "keyring/pqc.hpp"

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

// A key row that signed its own registration, classical half only.
KeyRecord self_signed_pending(const Signer& signer, const std::string& key_id) {
  auto k = signer.key(key_id, false);
  common::json::Object envelope;
  envelope.insert_or_assign("key_id", common::json::Value(key_id));
  k.registration_envelope = common::json::Value(std::move(envelope));
  k.original_content_hash = Signer::digest(k.registration_envelope);
  k.scrub_signature_classical = signer.classical(k.registration_envelope);
  return k;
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
    return runtime_->block_on(daskor::engine::pqc_sweep(directory, pqc_signer(kLocalSeed), "local", batch_size));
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

INSTANTIATE_TEST_SUITE_P(Backends, PqcSweepTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_pqc_sweep
