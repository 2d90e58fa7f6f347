// Rooting a claimed binding through a real engine's key directory: chains of
// registrations signed key by key up to a steward, chains broken by a
// revocation, keys out of their validity window, and the walk's depth bound.
// (Loops, absent signers and signatures their signer did not make cannot be
// stored in a real directory; the engine's own tests walk them, and root
// through its directory service, over an in-memory one.)
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/wall_clock.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "key_registration.hpp"
#include "postgres_fixture.hpp"
#include "runtime_test_fixture.hpp"
#include "verification/python_canonical.hpp"
#include "wendril/runtime/rooting_directory.hpp"

namespace {

using daskor::directory::KeyRecord;
using daskor::engine::rooting_verdict_json;

crypto::Ed25519SigningKey signing_key(std::uint8_t seed) {
  const std::vector<std::uint8_t> bytes(32, seed);
  return std::move(*crypto::Ed25519SigningKey::from_seed(bytes));
}
std::string pub(std::uint8_t seed) { return common::base64_encode(signing_key(seed).public_key()); }

class Rooting : public wendril_test::EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rooting_ = wendril::runtime::engine_rooting_directory(cell_->directory());
  }

  // The registration of `key_id` (key of seed `own`) signed by `signer_id`
  // with the key of seed `signer` over its envelope's canonical bytes, valid
  // from a day ago.
  static KeyRecord key(const std::string& key_id, std::uint8_t own, const std::string& signer_id, std::uint8_t signer,
                       const std::string& identity_type = "agent") {
    return wendril_test::signed_registration(key_id, signing_key(own), signer_id, signing_key(signer), identity_type);
  }
  void put(const KeyRecord& k) {
    auto stored = runtime()->block_on(cell_->directory().put_public_key(k));
    ASSERT_TRUE(stored) << k.key_id << ": " << stored.error().message();
  }
  // A revocation of `key_id` by `revoking_id`, signed with the key of seed
  // `revoking` (the steward's by default, which registered every key it
  // revokes here).
  void revoke(const std::string& key_id, common::UtcTime effective_at, const std::string& revoking_id = "steward",
              std::uint8_t revoking = 1) {
    const auto r = wendril_test::signed_revocation(fmt::format("9b6f8e52-3c1a-4d7e-8f90-{:012x}", ++revocations_),
                                                   key_id, revoking_id, signing_key(revoking), effective_at);
    auto stored = runtime()->block_on(cell_->directory().put_revocation(r));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  daskor::engine::RootingVerdict root(const std::string& key_id, const std::string& claimed) {
    return runtime()->block_on(rooting_->root_binding(key_id, claimed));
  }

  std::shared_ptr<wendril::runtime::RootingDirectory> rooting_;
  int revocations_ = 0;
};

// One directory holding every shape of chain; each case roots one binding.
void verdicts_follow_the_chain(Rooting& t) {
  const auto hours = [](int n) { return *common::utc_now().plus(std::chrono::hours(n)); };
  t.put(Rooting::key("steward", 1, "steward", 1, "steward"));
  // A key registers keys for identities other than its own only as a
  // steward: the intermediaries are the steward's.
  t.put(Rooting::key("mid", 2, "steward", 1, "steward"));
  t.put(Rooting::key("operator-mid", 18, "steward", 1, "operator"));
  t.put(Rooting::key("operator-agent", 19, "operator-mid", 18));
  t.put(Rooting::key("agent", 3, "mid", 2));
  t.put(Rooting::key("partner-root", 4, "partner-root", 4, "partner"));
  t.put(Rooting::key("partner-agent", 5, "partner-root", 4));
  t.put(Rooting::key("capital-root", 6, "capital-root", 6, "Steward"));
  // The database holds no registration whose signer it lacks, so no stored
  // chain has a missing link; a revocation or expiry is what breaks one.
  EXPECT_FALSE(t.runtime()->block_on(
      t.cell_->directory().put_public_key(Rooting::key("orphan", 7, "absent", 8))));
  // Nor one whose signature is not its signer's.
  auto forged = t.runtime()->block_on(t.cell_->directory().put_public_key(Rooting::key("forged", 9, "steward", 10)));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind(), "federation_signature_invalid") << forged.error().message();
  t.put(Rooting::key("revoked-mid", 11, "steward", 1, "steward"));
  t.put(Rooting::key("under-revoked", 12, "revoked-mid", 11));
  t.revoke("revoked-mid", hours(-1));
  t.put(Rooting::key("revoked-later", 13, "steward", 1));
  t.revoke("revoked-later", hours(24));
  // Registered, and its own registration signed, while it was in force: two
  // hours ago.
  auto expired = Rooting::key("expired", 14, "steward", 1);
  expired.valid_until = hours(-1);
  expired = wendril_test::signed_as(std::move(expired), "steward", signing_key(1));
  common::set_wall_clock_offset(-std::chrono::hours(2));
  t.put(expired);
  t.put(Rooting::key("under-expired", 15, "expired", 14));
  common::set_wall_clock_offset({});
  // Signed now, dated to start in two hours.
  auto early = Rooting::key("early", 16, "steward", 1);
  early.valid_from = hours(2);
  early.scrub_timestamp = common::utc_now();
  t.put(wendril_test::signed_as(std::move(early), "steward", signing_key(1)));
  t.put(Rooting::key("revoked-self", 17, "revoked-self", 17, "steward"));
  t.revoke("revoked-self", hours(-1), "revoked-self", 17);

  struct Case {
    std::string key_id;
    std::string claimed;
    std::size_t links;  // confirmed with this many links, or 0 for rejected
    std::string rejection;
  };
  const std::vector<Case> cases{
      {"steward", pub(1), 1, ""},
      {"agent", pub(3), 3, ""},
      {"revoked-later", pub(13), 2, ""},  // its revocation takes effect tomorrow
      {"agent", pub(2), 0,
       R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"agent","claimed_pubkey_ed25519_base64":")" +
           pub(2) + R"(","directory_pubkey_ed25519_base64":")" + pub(3) + R"("})"},
      // The comparison is textual: the same bytes without padding are another claim.
      {"steward", pub(1).substr(0, 43), 0,
       R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"steward","claimed_pubkey_ed25519_base64":")" +
           pub(1).substr(0, 43) + R"(","directory_pubkey_ed25519_base64":")" + pub(1) + R"("})"},
      {"nobody", pub(1), 0, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"nobody"})"},
      {"partner-agent", pub(5), 0,
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"partner-root","identity_type":"partner"})"},
      {"capital-root", pub(6), 0,
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"capital-root","identity_type":"Steward"})"},
      {"under-revoked", pub(12), 0,
       R"({"verdict":"rejected","reason":"broken_provenance_link","key_id":"under-revoked","missing_parent_key_id":"revoked-mid"})"},
      {"revoked-mid", pub(11), 0, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"revoked-mid"})"},
      {"revoked-self", pub(17), 0, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"revoked-self"})"},
      {"expired", pub(14), 0, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"expired"})"},
      {"under-expired", pub(15), 0,
       R"({"verdict":"rejected","reason":"broken_provenance_link","key_id":"under-expired","missing_parent_key_id":"expired"})"},
      {"early", pub(16), 0, R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"early"})"},
      {"operator-agent", pub(19), 0,
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"operator-agent","signed_by_key_id":"operator-mid","detail":"key operator-agent of its chain was registered by key operator-mid for another identity, and a key of identity type operator registers keys for its own identity only"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_id + " claiming " + c.claimed);
    const auto verdict = t.root(c.key_id, c.claimed);
    if (c.links == 0) {
      EXPECT_EQ(rooting_verdict_json(verdict), c.rejection);
      continue;
    }
    ASSERT_TRUE(verdict) << rooting_verdict_json(verdict);
    EXPECT_EQ(verdict->key_id, c.key_id);
    ASSERT_EQ(verdict->chain.size(), c.links);
    EXPECT_EQ(verdict->chain.front().key_id, c.key_id);
    EXPECT_EQ(verdict->chain.back().key_id, "steward");
    EXPECT_TRUE(verdict->chain.back().is_self_signed);
    EXPECT_TRUE(verdict->terminates_at_steward_bootstrap);
  }

  // The raw chain is the rows as stored, revoked signer included.
  auto raw = t.runtime()->block_on(t.rooting_->provenance_chain("under-revoked"));
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_EQ(raw->chain.size(), 3u);
  EXPECT_EQ(raw->chain[1].key_id, "revoked-mid");
  EXPECT_TRUE(raw->terminates_at_steward_bootstrap);
}

// A chain reaching the steward with its 64th link roots; one more link is
// refused. Each link is a steward's, which may register keys for others.
void walks_are_bounded(Rooting& t) {
  t.put(Rooting::key("steward", 1, "steward", 1, "steward"));
  std::string signer = "steward";
  std::uint8_t signer_seed = 1;
  for (int i = 1; i <= 64; ++i) {
    const std::string id = "deep-" + std::to_string(i);
    const auto seed = static_cast<std::uint8_t>(100 + i);
    t.put(Rooting::key(id, seed, signer, signer_seed, "steward"));
    signer = id;
    signer_seed = seed;
  }
  const auto deepest_rooted = t.root("deep-63", pub(163));
  ASSERT_TRUE(deepest_rooted) << rooting_verdict_json(deepest_rooted);
  EXPECT_EQ(deepest_rooted->chain.size(), 64u);
  EXPECT_EQ(rooting_verdict_json(t.root("deep-64", pub(164))),
            R"({"verdict":"rejected","reason":"over_depth","max_depth":64})");
  auto raw = t.runtime()->block_on(t.rooting_->provenance_chain("deep-64"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().reason(), "over_depth");

  // Nor can signers form a loop there: the first of two keys naming each
  // other is refused until the second exists.
  EXPECT_FALSE(t.runtime()->block_on(
      t.cell_->directory().put_public_key(Rooting::key("loop-a", 30, "loop-b", 31))));
}

TEST_F(Rooting, VerdictsFollowTheChainAndTheKeysStanding) { verdicts_follow_the_chain(*this); }
TEST_F(Rooting, WalksAreBoundedInDepthAndNoLoopCanBeStored) { walks_are_bounded(*this); }

// The same over PostgreSQL (VISTREL_TEST_PG_DSN; skipped without it).
using RootingPostgres = wendril_test::OnPostgres<Rooting>;

TEST_F(RootingPostgres, VerdictsFollowTheChainAndTheKeysStanding) { verdicts_follow_the_chain(*this); }
TEST_F(RootingPostgres, WalksAreBoundedInDepthAndNoLoopCanBeStored) { walks_are_bounded(*this); }

// What VerifyDirectory answers for the same out-of-force keys, so that both
// interfaces refuse alike.
TEST_F(Rooting, VerifyDirectoryAnswersAKeyOutOfForceAsNone) {
  put(key("steward", 1, "steward", 1, "steward"));
  put(key("live", 2, "steward", 1));
  put(key("gone", 3, "steward", 1));
  revoke("gone", *common::utc_now().plus(-std::chrono::minutes(1)));
  auto verify = wendril::runtime::engine_verify_directory(cell_->directory());
  auto live = runtime()->block_on(verify->lookup_public_key("live"));
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(common::base64_encode(std::vector<std::uint8_t>((*live)->begin(), (*live)->end())), pub(2));
  auto gone = runtime()->block_on(verify->lookup_public_key("gone"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
