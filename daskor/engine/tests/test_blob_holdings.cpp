// The engine's side of the blob store: the eviction watermark and ranking,
// the perceptual-hash screening of bodies, and the background sweeper
// running cycles until the engine is closed, and the trust gate every
// holder's claim passes before its bytes are written.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha.hpp"
#include "daskor/engine/blob_holdings.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "blob_claims.hpp"
#include "engine_backend.hpp"
#include "engine_test_support.hpp"

namespace blob_holdings_test {

using daskor::content::Sha256;
using daskor::engine::PerceptualHashMatcher;
using daskor::content::EvictionCandidate;

TEST(EvictionWatermark, IsTheBudgetTimesTheUtilizationWithinZeroAndTheBudget) {
  struct Case {
    std::uint64_t budget;
    double utilization;
    std::uint64_t watermark;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {1000, 0.92, 920}, {272, 0.92, 250}, {0, 0.92, 0},      {1000, 0.0, 0},
      {1000, -1.0, 0},   {1000, NAN, 0},   {1000, 1.5, 1000}, {max - 1, 1.0, max - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(daskor::engine::eviction_watermark(c.budget, c.utilization), c.watermark)
        << c.budget << " x " << c.utilization;
}

TEST(RankForEviction, ColdAndRarelyReadGoFirstAndTiesKeepTheirOrder) {
  const common::UtcTime now = common::UtcTime::from_unix_seconds(1'800'000'000);
  auto candidate = [&](std::uint8_t id, std::uint64_t reads, std::int64_t seconds_ago) {
    EvictionCandidate c;
    c.sha256[0] = id;
    c.access_count = reads;
    c.last_accessed_at = common::UtcTime::from_unix_seconds(now.unix_seconds() - seconds_ago);
    return c;
  };
  const std::int64_t month = 30 * 86400;
  std::vector<EvictionCandidate> batch = {
      candidate(1, 0, 0),           // score 1
      candidate(2, 3, month),       // 4 x 1/2 = 2
      candidate(3, 1, 0),           // 2: ties with 2, listed after it
      candidate(4, 0, 2 * month),   // 1/4
      candidate(5, 0, -500),        // read "in the future": 1, after 1
      candidate(6, 9, 10 * month),  // 10 / 1024
  };
  daskor::engine::rank_for_eviction(batch, now, 30.0);
  std::vector<int> order;
  for (const auto& c : batch) order.push_back(c.sha256[0]);
  EXPECT_EQ(order, (std::vector<int>{6, 4, 1, 5, 2, 3}));

  // A half-life of zero: anything not read this second weighs nothing.
  std::vector<EvictionCandidate> flat = {candidate(1, 100, 1), candidate(2, 0, 0)};
  daskor::engine::rank_for_eviction(flat, now, 0.0);
  EXPECT_EQ(flat[0].sha256[0], 1);
}

// --- screening ------------------------------------------------------------------

class ScriptedMatcher final : public PerceptualHashMatcher {
 public:
  using Verdict = common::Result<std::optional<Hit>, Failure>;
  ScriptedMatcher(Verdict verdict, bool alert_only, bool fail_open)
      : verdict_(std::move(verdict)), alert_only_(alert_only), fail_open_(fail_open) {}
  common::Task<Verdict> check(const Sha256&, std::span<const std::uint8_t>) override {
    ++checks;
    co_return verdict_;
  }
  bool alert_only() const override { return alert_only_; }
  bool fail_open() const override { return fail_open_; }
  int checks = 0;

 private:
  Verdict verdict_;
  bool alert_only_, fail_open_;
};

TEST(ScreenBlob, TheMatcherDecidesForInlineBodiesOnly) {
  using Hit = PerceptualHashMatcher::Hit;
  using Failure = PerceptualHashMatcher::Failure;
  using Verdict = ScriptedMatcher::Verdict;
  struct Case {
    std::string name;
    Verdict verdict;
    bool alert_only, fail_open;
    bool external;
    std::string outcome;  // "ok" or the error's display
  };
  const Verdict hit = std::optional<Hit>(Hit{"csam-db", 0.97, 0.9});
  const Case cases[] = {
      {"no hit", std::optional<Hit>(), false, false, false, "ok"},
      {"hit refused", hit, false, false, false,
       "hash matched known-bad database HashDatabaseId(\"csam-db\") (score 0.97 >= threshold 0.9)"},
      {"hit alert-only", hit, true, false, false, "ok"},
      {"rejected even when failing open", common::make_unexpected(Failure{false, "not an image"}), false, true, false,
       "invalid argument: perceptual_hash matcher rejected body: not an image"},
      {"unreachable, failing closed", common::make_unexpected(Failure{true, "timeout"}), false, false, false,
       "backend: perceptual_hash matcher unreachable (fail-closed): timeout"},
      {"unreachable, failing open", common::make_unexpected(Failure{true, "timeout"}), false, true, false, "ok"},
      {"external bodies are not shown", hit, false, false, true, "ok"},
  };
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    auto matcher = std::make_shared<ScriptedMatcher>(c.verdict, c.alert_only, c.fail_open);
    daskor::engine::set_perceptual_hash_matcher(matcher);
    daskor::content::DecodedBody body = std::vector<std::uint8_t>{1, 2, 3};
    if (c.external) body = daskor::content::ExternalRef{"s3://b/k", 3, std::nullopt};
    auto screened = runtime->block_on(daskor::engine::screen_blob(Sha256{}, body));
    EXPECT_EQ(screened ? std::string("ok") : screened.error().message(), c.outcome) << c.name;
    EXPECT_EQ(matcher->checks, c.external ? 0 : 1) << c.name;
  }
  daskor::engine::set_perceptual_hash_matcher(nullptr);
  auto open = runtime->block_on(daskor::engine::screen_blob(Sha256{}, std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(open);
}

// --- the holder's claim ----------------------------------------------------------

class Untrusted final : public daskor::directory::TrustScoring {
 public:
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string, std::uint32_t) override {
    co_return 0.25;
  }
};

// The gate refuses the holder before the blob row is written, so nothing is
// left for the claim's refusal to take back; bytes stored before stay.
TEST(ClaimedBlob, AHolderBelowTheTrustGateLeavesNeitherBytesNorClaim) {
  engine_test::TempDir dir;
  auto cell = daskor::engine::open_engine(engine_test::sqlite_config("sqlite:///" + dir.file("e.db")),
                                          engine_test::quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  auto run = [&](auto task) { return (*cell)->runtime()->block_on(std::move(task)); };
  (*cell)->directory().install_admission_gate(daskor::engine::AdmissionGate{std::make_shared<Untrusted>(), 0.5, 0});
  const std::vector<std::uint8_t> bytes{'g', 'a', 't', 'e', 'd'};
  const daskor::content::DecodedBlob blob{crypto::sha256(bytes), bytes, std::nullopt};
  daskor::store::HolderClaim claim;
  claim.attesting_key_id = "holder";
  claim.attestation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  claim.original_content_hash_hex = std::string(64, 'a');
  claim.scrub_signature_classical = "sig";
  claim.scrub_key_id = "holder";
  claim.scrub_timestamp = common::UtcTime::from_unix_seconds(1'700'000'000);
  daskor::store::BlobStore blobs((*cell)->backend());

  auto stored = run(daskor::engine::put_claimed_blob(*cell, blob, claim));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<daskor::BlobStorageError::TrustBelowThreshold>());
  EXPECT_EQ(stored.error().message(), "trust score 0.25 for key_id=holder is below threshold 0.5");
  EXPECT_FALSE(run(blobs.has_blob(blob.sha256)).value());

  ASSERT_TRUE(run(blobs.store_blob_local(blob)));
  EXPECT_FALSE(run(daskor::engine::put_claimed_blob(*cell, blob, claim)));
  EXPECT_TRUE(run(blobs.has_blob(blob.sha256)).value());
  (*cell)->release_resources();
}

// --- the background sweeper -----------------------------------------------------

TEST(EvictionSweeper, RunsCyclesOnItsIntervalUntilTheEngineCloses) {
  engine_test::TempDir dir;
  auto cell = daskor::engine::open_engine(engine_test::sqlite_config("sqlite:///" + dir.file("e.db")),
                                          engine_test::quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  daskor::store::BlobStore blobs((*cell)->backend());
  const std::vector<std::uint8_t> bytes(100, 7);
  auto stored = (*cell)->runtime()->block_on(
      blobs.store_blob_local(daskor::content::DecodedBlob{crypto::sha256(bytes), bytes, std::nullopt}));
  ASSERT_TRUE(stored) << stored.error().message();

  (*cell)->update_replication([](daskor::engine::ReplicationConfig& c) {
    c.eviction.sweep_interval = std::chrono::seconds(0);  // taken as one second
    c.eviction.storage_budget_bytes = 10;
  });
  daskor::engine::start_eviction_sweeper(*cell);
  EXPECT_TRUE((*cell)->sweeper().running());
  std::uint64_t left = 100;
  for (int i = 0; i < 100 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = (*cell)->runtime()->block_on(blobs.stored_bytes()).value();
  }
  EXPECT_EQ(left, 0u) << "no cycle ran within 10 seconds";

  (*cell)->release_resources();
  EXPECT_FALSE((*cell)->sweeper().running());
}

}  // namespace blob_holdings_test
