// The directory interface's fixed parts: its slot table and the trust gate.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "common/runtime.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/trust_gate.hpp"

namespace federation_directory_test {

using daskor::FederationError;
using daskor::TrustScoringError;
using daskor::store::federation::AdmissionGate;
using daskor::store::federation::kProvidedSlots;
using daskor::store::federation::kSlotNames;
using daskor::store::federation::TrustScoring;

// Modules reach the operations by position: these anchors pin the table
// against an operation inserted, dropped or moved.
TEST(DirectorySlots, PositionsAreFixed) {
  EXPECT_EQ(std::set<std::string_view>(kSlotNames.begin(), kSlotNames.end()).size(), kSlotNames.size());
  struct Anchor {
    std::size_t slot;
    std::string_view name;
  };
  for (const auto& a :
       {Anchor{0, "put_public_key"}, Anchor{4, "put_attestation"}, Anchor{12, "put_revocation"},
        Anchor{24, "put_identity_occurrence_revocation"}, Anchor{33, "put_organization"},
        Anchor{42, "list_signed_partner_records_since"}, Anchor{47, "attach_key_pqc_signature"},
        Anchor{51, "promote_attestation"}, Anchor{55, "grant_trust"}, Anchor{59, "put_goal"},
        Anchor{63, "add_peer_record"}, Anchor{69, "peer_metadata_for"}, Anchor{70, "lookup_signing_key"}})
    EXPECT_EQ(kSlotNames[a.slot], a.name) << a.slot;
  const std::vector<std::string_view> provided{"attestation_upsert_local_many",
                                               "attestation_insert_local_many",
                                               "list_content_ratings_for",
                                               "encryption_pubkeys_for_occurrence",
                                               "list_active_identity_occurrences_for",
                                               "list_active_families_for_member",
                                               "list_active_communities_for_member",
                                               "check_write_scope"};
  for (std::size_t i = 0; i < kProvidedSlots.size(); ++i) EXPECT_EQ(kSlotNames[kProvidedSlots[i]], provided[i]);
}

class FixedScorer final : public TrustScoring {
 public:
  explicit FixedScorer(common::Result<double, TrustScoringError> answer) : answer_(std::move(answer)) {}
  common::Task<common::Result<double, TrustScoringError>> score_key(std::string key_id,
                                                                    std::uint32_t recursion_depth) override {
    ++calls;
    last_key = key_id;
    last_depth = recursion_depth;
    co_return answer_;
  }
  int calls = 0;
  std::string last_key;
  std::uint32_t last_depth = 0;

 private:
  common::Result<double, TrustScoringError> answer_;
};

class TrustGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  common::Result<void, FederationError> admit(std::shared_ptr<FixedScorer> scorer, double threshold) {
    AdmissionGate gate{std::move(scorer), threshold, 3};
    return runtime_->block_on(daskor::store::federation::trust_scoring(std::move(gate), "k1"));
  }
  static inline std::shared_ptr<common::Runtime> runtime_;
};

TEST_F(TrustGate, Cases) {
  using R = common::Result<double, TrustScoringError>;
  const auto not_found = R(common::make_unexpected(TrustScoringError(TrustScoringError::KeyNotFound{"k1"})));
  const auto broken = R(common::make_unexpected(TrustScoringError(TrustScoringError::Backend{"disk full"})));
  struct Case {
    const char* name;
    R answer;
    double threshold;
    bool scorer_asked;
    const char* refusal;  // nullptr: admitted
  };
  const std::vector<Case> cases{
      {"zero threshold never asks", not_found, 0.0, false, nullptr},
      {"negative threshold never asks", R(0.0), -1.0, false, nullptr},
      {"equal score admits", R(0.5), 0.5, true, nullptr},
      {"higher score admits", R(0.9), 0.5, true, nullptr},
      {"lower score refused", R(0.49), 0.5, true, "trust score 0.49 for key_id=k1 is below threshold 0.5"},
      {"unknown key scores zero", not_found, 0.5, true, "trust score 0 for key_id=k1 is below threshold 0.5"},
      {"scorer storage failure", broken, 0.5, true, "backend: trust_scoring: backend: disk full"},
      {"NaN score refused", R(std::nan("")), 0.5, true, nullptr},
      {"infinite score refused", R(std::numeric_limits<double>::infinity()), 0.5, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scorer = std::make_shared<FixedScorer>(c.answer);
    auto outcome = admit(scorer, c.threshold);
    EXPECT_EQ(scorer->calls, c.scorer_asked ? 1 : 0);
    if (c.scorer_asked) {
      EXPECT_EQ(scorer->last_key, "k1");
      EXPECT_EQ(scorer->last_depth, 3u);
    }
    if (std::string_view(c.name) == "NaN score refused" || std::string_view(c.name) == "infinite score refused") {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().is<FederationError::TrustBelowThreshold>());
    } else if (c.refusal == nullptr) {
      EXPECT_TRUE(outcome) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.refusal);
    }
  }
}

}  // namespace federation_directory_test
