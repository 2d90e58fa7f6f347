/*
 * Checks hybrid verification, an Ed25519 signature with an optional ML-DSA-65 one, against real
 * signatures from two test signers. Inputs go through the base64 text overload by way of run(),
 * and many of them again through keys decoded beforehand, which must give the same answers. The
 * cases fix the order of the steps, the exact error texts and tokens, and how each policy treats a
 * row that has no ML-DSA half yet. The last test covers the duration text that the freshness
 * errors embed.
 */
#include <gtest/gtest.h>

#include "hybrid_test_keys.hpp"
#include "verification/hybrid_verify.hpp"

namespace verify_hybrid_test {

using namespace verification;
using verification::testing::bytes_of;
using verification::testing::TestSigner;

// The one message that the signing helpers sign and run() verifies. Both sides must use the same
// bytes, or every success case fails.
constexpr std::string_view kHybridMessage = "canonical bytes under test";

class VerifyHybridTest : public ::testing::Test {
 protected:
  static const TestSigner& signer() { return verification::testing::signer(1); }
  // A second signer with different keys. Its signatures are well formed and of the right length,
  // so they get past decoding and fail only at the cryptographic check.
  static const TestSigner& other() { return verification::testing::signer(2); }

  static std::string ed_sig() { return signer().ed_sign_b64(bytes_of(kHybridMessage)); }
  static std::string pq_sig() { return signer().pq_sign_b64(bytes_of(kHybridMessage)); }

  // Without an age argument the row's age is unknown, which the soft freshness policy refuses for
  // a pending row. Tests that expect a pending row to pass under that policy must hand in an age.
  static HybridVerifyResult run(std::string_view e_sig, std::optional<std::string_view> p_sig, std::string_view e_pub,
                                std::optional<std::string_view> p_pub, const HybridPolicy& policy,
                                std::optional<HybridDuration> age = std::nullopt) {
    return verify_hybrid(bytes_of(kHybridMessage), e_sig, p_sig, e_pub, p_pub, policy, age);
  }
};

TEST_F(VerifyHybridTest, FullyHybridVerifiesUnderEveryPolicy) {
  const std::string e = ed_sig(), p = pq_sig(), ep = signer().ed_pub_b64(), pp = signer().pq_pub_b64();
  for (const HybridPolicy& policy : {HybridPolicy::strict(), HybridPolicy::ed25519_fallback(),
                                     HybridPolicy::soft_freshness(HybridDuration::from_secs(60))}) {
    // 1000 seconds is far past the 60-second window, yet the result must still be hybrid_verified:
    // age counts only while the ML-DSA half is absent.
    for (auto age : {std::optional<HybridDuration>{}, std::optional(HybridDuration::from_secs(1000))}) {
      auto r = run(e, p, ep, pp, policy, age);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->name(), "hybrid_verified");
    }
  }
}

// Holds owned strings, since many inputs are built on the spot by cutting or joining. An empty
// optional means the half is absent, which differs from a text that is present but malformed.
struct FailureCase {
  std::string name;
  std::string e_sig;
  std::optional<std::string> p_sig;
  std::string e_pub;
  std::optional<std::string> p_pub;
  HybridPolicy policy;
  std::string message;
  std::string_view token;
};

TEST_F(VerifyHybridTest, FailuresInStepOrder) {
  const std::string e = ed_sig(), p = pq_sig(), ep = signer().ed_pub_b64(), pp = signer().pq_pub_b64();
  const std::string wrong_e = other().ed_sign_b64(bytes_of(kHybridMessage));
  const std::string wrong_p = other().pq_sign_b64(bytes_of(kHybridMessage));
  // Made with the right ML-DSA key over the right message, yet it must be refused. A correct key
  // and message alone do not satisfy the ML-DSA half.
  const std::string unbound_p = signer().pq_sign_unbound_b64(bytes_of(kHybridMessage));
  // One byte short of the 1952 an ML-DSA-65 public key takes. It is valid base64, so it reaches
  // the length check instead of failing in decoding.
  const std::string short_pq_pub = common::base64_encode(std::vector<std::uint8_t>(1951, 7));
  const auto strict = HybridPolicy::strict();
  const auto fallback = HybridPolicy::ed25519_fallback();
  const std::string mismatch = "PQC signature without pubkey (or vice versa) \u2014 both required";
  // Several rows carry more than one defect, and the expected text tells which check runs first. A
  // 64-byte signature encodes to 88 characters ending in "==", so an appended line break sits at
  // offset 88 and cutting to 86 removes just the padding. "AAAA" decodes to 3 bytes, which gives
  // "got 3". Under the strict policy a pending row with a wrong signature reports the mismatch,
  // not the policy, so the signature is checked before the policy decides.
  const std::vector<FailureCase> cases = {
      // Pairing comes before any decoding.
      {"signature without key", "!!", std::string("!!"), "!!", std::nullopt, fallback, mismatch,
       "verify_hybrid_pqc_fields_mismatch"},
      {"key without signature", "!!", std::nullopt, "!!", std::string("!!"), fallback, mismatch,
       "verify_hybrid_pqc_fields_mismatch"},
      {"empty ed25519 signature", "", std::nullopt, ep, std::nullopt, fallback,
       "invalid length for ed25519_sig: got 0, expected 64", "verify_hybrid_invalid_length"},
      {"blank in ed25519 signature", e.substr(0, 4) + " " + e.substr(5), std::nullopt, ep, std::nullopt, fallback,
       "base64 decode ed25519_sig: Invalid symbol 32, offset 4.", "verify_hybrid_base64"},
      {"line break in ed25519 signature", e + "\n", std::nullopt, ep, std::nullopt, fallback,
       "base64 decode ed25519_sig: Invalid symbol 10, offset 88.", "verify_hybrid_base64"},
      {"unpadded ed25519 signature", e.substr(0, 86), std::nullopt, ep, std::nullopt, fallback,
       "base64 decode ed25519_sig: Invalid padding", "verify_hybrid_base64"},
      {"bad signature hides bad key", "AAAA", std::nullopt, "!", std::nullopt, fallback,
       "invalid length for ed25519_sig: got 3, expected 64", "verify_hybrid_invalid_length"},
      {"short ed25519 key", e, std::nullopt, common::base64_encode(std::vector<std::uint8_t>(31, 1)), std::nullopt,
       fallback, "invalid length for ed25519_pubkey: got 31, expected 32", "verify_hybrid_invalid_length"},
      {"pending, wrong signature, strict", wrong_e, std::nullopt, ep, std::nullopt, strict,
       "crypto: ed25519 signature mismatch", "verify_hybrid_crypto"},
      {"pending, right signature, strict", e, std::nullopt, ep, std::nullopt, strict,
       "hybrid-pending row rejected by Strict policy", "verify_hybrid_pending_rejected"},
      {"short ml-dsa key after ed25519 decoding", e, p, ep, short_pq_pub, strict,
       "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952", "verify_hybrid_invalid_length"},
      {"ml-dsa signature checked before its key", e, std::string("AAAA"), ep, short_pq_pub, strict,
       "invalid length for ml_dsa_65_sig: got 3, expected 3309", "verify_hybrid_invalid_length"},
      {"both halves wrong", wrong_e, wrong_p, ep, pp, strict,
       "crypto: Classical signature verification failed: Ed25519", "verify_hybrid_crypto"},
      {"unbound ml-dsa half", e, unbound_p, ep, pp, fallback, "crypto: PQC signature verification failed: MlDsa65",
       "verify_hybrid_crypto"},
      {"ml-dsa half of another key", e, wrong_p, ep, pp, fallback, "crypto: PQC signature verification failed: MlDsa65",
       "verify_hybrid_crypto"},
  };
  for (const auto& c : cases) {
    // Views into the row's strings, which outlive the calls. They are set only when the row has a
    // value, so an absent half reaches the verifier as nullopt and not as an empty text.
    std::optional<std::string_view> p_sig, p_pub;
    if (c.p_sig) p_sig = *c.p_sig;
    if (c.p_pub) p_pub = *c.p_pub;
    auto r = run(c.e_sig, p_sig, c.e_pub, p_pub, c.policy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().token(), c.token) << c.name;
    // Keys decoded once answer as their texts do (keys that do not decode
    // are never held decoded: their checks go through the texts).
    auto keys = HybridPublicKeys::decode(c.e_pub, p_pub);
    // Passes over rows such as "!!" or the 31-byte key. Both pairing rows have undecodable keys as
    // well, so the mismatch error is tested through the texts alone.
    if (!keys) continue;
    auto decoded = verify_hybrid(bytes_of(kHybridMessage), c.e_sig, p_sig, *keys, c.policy, std::nullopt);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name << " (keys decoded)";
    EXPECT_EQ(decoded.error().token(), c.token) << c.name << " (keys decoded)";
  }
}

// Decoding refuses what the texts' check would refuse of the keys, with its
// texts; decoded keys verify what their texts verify, under every policy.
TEST_F(VerifyHybridTest, DecodedKeysVerifyAsTheirTexts) {
  const std::string e = ed_sig(), p = pq_sig(), ep = signer().ed_pub_b64(), pp = signer().pq_pub_b64();
  // Decoding sees no signature, so the length of a key is judged here by itself, with the same
  // wording as the full check.
  auto short_ed = HybridPublicKeys::decode(common::base64_encode(std::vector<std::uint8_t>(31, 1)), std::nullopt);
  ASSERT_FALSE(short_ed);
  EXPECT_EQ(short_ed.error().message(), "invalid length for ed25519_pubkey: got 31, expected 32");
  auto short_pq = HybridPublicKeys::decode(ep, common::base64_encode(std::vector<std::uint8_t>(1951, 7)));
  ASSERT_FALSE(short_pq);
  EXPECT_EQ(short_pq.error().message(), "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952");
  auto bad_text = HybridPublicKeys::decode(ep, std::string_view("!!"));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().token(), "verify_hybrid_base64");

  auto both = HybridPublicKeys::decode(ep, pp);
  ASSERT_TRUE(both) << both.error().message();
  auto classical = HybridPublicKeys::decode(ep, std::nullopt);
  ASSERT_TRUE(classical) << classical.error().message();
  // A null ML-DSA pointer marks a key set that holds only the classical half.
  EXPECT_EQ(classical->ml_dsa_65, nullptr);
  for (const HybridPolicy& policy : {HybridPolicy::strict(), HybridPolicy::ed25519_fallback(),
                                     HybridPolicy::soft_freshness(HybridDuration::from_secs(60))}) {
    auto hybrid = verify_hybrid(bytes_of(kHybridMessage), e, p, *both, policy, std::nullopt);
    ASSERT_TRUE(hybrid) << hybrid.error().message();
    EXPECT_EQ(hybrid->name(), "hybrid_verified");
    // One second lies inside the 60-second window, so soft freshness accepts the pending row, as
    // the fallback does, while strict refuses it. The loop thus compares both accepted and refused
    // results.
    const auto age = HybridDuration::from_secs(1);
    auto pending = verify_hybrid(bytes_of(kHybridMessage), e, std::nullopt, *classical, policy, age);
    auto texts = run(e, std::nullopt, ep, std::nullopt, policy, age);
    // Must be fatal: once both sides agree on success or failure, testing texts alone is enough to
    // know which member of both results may be read.
    ASSERT_EQ(pending.has_value(), texts.has_value());
    if (texts)
      EXPECT_EQ(pending->value, texts->value);
    else
      EXPECT_EQ(pending.error().message(), texts.error().message());
  }
  // Other bytes, or the other signer's signature, fail with the decoded keys too.
  auto other_bytes = verify_hybrid(bytes_of("other bytes"), e, p, *both, HybridPolicy::strict(), std::nullopt);
  ASSERT_FALSE(other_bytes);
  EXPECT_EQ(other_bytes.error().message(), "crypto: Classical signature verification failed: Ed25519");
}

TEST_F(VerifyHybridTest, KeyThatIsNotACurvePointKeepsThePrefixOfItsPath) {
  // y = p (not reduced) does not decode as a point.
  std::vector<std::uint8_t> bad_key(32, 0xff);
  // Ed25519 keys are little-endian, so p = 2^255 - 19 is 0xed, thirty bytes of 0xff, then 0x7f. At
  // 32 bytes the key passes the length check and fails only when read as a point.
  bad_key[0] = 0xed;
  bad_key[31] = 0x7f;
  const std::string key = common::base64_encode(bad_key);
  auto pending = run(ed_sig(), std::nullopt, key, std::nullopt, HybridPolicy::ed25519_fallback());
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().message().starts_with("crypto: ed25519: Invalid public key: "))
      << pending.error().message();
  // The same bad key with both halves present loses the "ed25519: " part of the prefix. Only the
  // prefixes are compared, leaving the rest of the text free.
  auto hybrid = run(ed_sig(), pq_sig(), key, signer().pq_pub_b64(), HybridPolicy::strict());
  ASSERT_FALSE(hybrid);
  EXPECT_TRUE(hybrid.error().message().starts_with("crypto: Invalid public key: ")) << hybrid.error().message();
}

TEST_F(VerifyHybridTest, PendingRowUnderEachPolicy) {
  const std::string e = ed_sig(), ep = signer().ed_pub_b64();
  auto fallback = run(e, std::nullopt, ep, std::nullopt, HybridPolicy::ed25519_fallback());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->name(), "ed25519_fallback");
  EXPECT_EQ(fallback->debug_text(), "Ed25519VerifiedFallback");

  const auto soft = HybridPolicy::soft_freshness(HybridDuration::from_secs(60));
  // One nanosecond below the 60-second window, the largest age that still passes.
  const HybridDuration just_under{59, 999'999'999};
  auto fresh = run(e, std::nullopt, ep, std::nullopt, soft, just_under);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->name(), "ed25519_hybrid_pending");
  // The outcome must carry the age exactly as given, to the nanosecond, not rounded to whole
  // seconds.
  EXPECT_EQ(fresh->value, HybridVerifyOutcome{HybridVerifyOutcome::Ed25519VerifiedHybridPending{just_under}}.value);
  EXPECT_EQ(fresh->debug_text(), "Ed25519VerifiedHybridPending { row_age: Some(59.999999999s) }");
  EXPECT_EQ(HybridVerifyOutcome{HybridVerifyOutcome::Ed25519VerifiedHybridPending{}}.debug_text(),
            "Ed25519VerifiedHybridPending { row_age: None }");
  EXPECT_EQ(HybridVerifyOutcome{HybridVerifyOutcome::HybridVerified{}}.debug_text(), "HybridVerified");

  struct Expired {
    std::optional<HybridDuration> age;
    HybridDuration window;
    std::string text;
  };
  // An unknown age is refused, and so is an age equal to the window: 60s in a 60s window has
  // expired, so a row is fresh only while its age is strictly less. The remaining rows vary the
  // units, such as 1.5s against 250ms, to check that each duration picks its own.
  for (const auto& c : std::vector<Expired>{
           {std::nullopt, HybridDuration::from_secs(60),
            "hybrid-pending row rejected by SoftFreshness (row_age None, window 60s)"},
           {HybridDuration::from_secs(60), HybridDuration::from_secs(60),
            "hybrid-pending row rejected by SoftFreshness (row_age Some(60s), window 60s)"},
           {HybridDuration{1, 500'000'000}, HybridDuration::from_millis(250),
            "hybrid-pending row rejected by SoftFreshness (row_age Some(1.5s), window 250ms)"},
           {HybridDuration{0, 1'500}, HybridDuration{0, 0},
            "hybrid-pending row rejected by SoftFreshness (row_age Some(1.5\u00b5s), window 0ns)"},
       }) {
    auto r = run(e, std::nullopt, ep, std::nullopt, HybridPolicy::soft_freshness(c.window), c.age);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().token(), "verify_hybrid_soft_freshness_expired");
  }
}

TEST(DurationTextTest, LargestUnitWithFractionOnlyAsFarAsNeeded) {
  // The unit is the largest one that gives at least 1: 1,234,567 ns is 1.234567ms. Trailing zeros
  // of the fraction go, so 1.5s has one digit, but leading ones stay, as in 1.000000005s. Zero has
  // no such unit and reads 0ns.
  const std::vector<std::pair<HybridDuration, std::string>> cases = {
      {{60, 0}, "60s"},
      {{1, 500'000'000}, "1.5s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 0}, "0ns"},
      {{0, 999}, "999ns"},
      {{59, 999'999'999}, "59.999999999s"},
      {{0, 1'000}, "1\u00b5s"},
      {{0, 1'234'567}, "1.234567ms"},
      {{1, 5}, "1.000000005s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

}  // namespace verify_hybrid_test
