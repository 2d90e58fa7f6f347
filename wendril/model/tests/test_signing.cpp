// Envelopes signed with the node's Ed25519 key and, when present, its
// ML-DSA-65 key, and checked again: both halves, each tampered member, and
// signers that fail.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "envelope_fixture.hpp"
#include "wendril/model/signing.hpp"

namespace signing_test {

using namespace wendril::model;
using namespace envelope_fixture;
namespace json = common::json;

// Computed outside this code with Python's `cryptography` package:
// Ed25519PrivateKey.from_private_bytes(bytes(range(32))), its raw public key
// and its signature over the fixture envelope's canonical bytes (see
// test_envelope.cpp for how those were computed), both base64-encoded.
constexpr const char* kPublicKey = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";
// Ed25519 signing is deterministic, so a fixed string can be compared. A change to the fixture, to
// the canonical form or to seed(0) makes this constant stale, and it then has to be computed again
// outside this code.
constexpr const char* kSignature =
    "uqZ6HCjtf3Ud6Bv4jo8avZFKhyZJB+OMExEmHzdMfKAccruB0W7ZtvNSQuxYAgzXJIJxHNzfR9sbFJ5PWL+iDw==";

// Counts up from `first`: seed(0) is the bytes 0 to 31, the private key behind the two constants
// above, and seed(32) is 32 to 63.
std::vector<std::uint8_t> seed(std::uint8_t first) {
  std::vector<std::uint8_t> s(32);
  std::iota(s.begin(), s.end(), first);
  return s;
}

// The Ed25519 seed is the same with or without the post-quantum half, so kPublicKey and kSignature
// hold for both signers. The ML-DSA-65 seed is passed as a view of a local vector, alive for the
// duration of the call.
std::shared_ptr<const KeyPairSigner> signer(bool with_pqc) {
  const auto ed = seed(0);
  const auto pqc = seed(32);
  auto s = KeyPairSigner::from_seeds("node-a", ed,
                                     with_pqc ? std::optional<std::span<const std::uint8_t>>(pqc) : std::nullopt);
  EXPECT_TRUE(s) << s.error();
  return *s;
}

WendrilEnvelope fixture_envelope() {
  auto e = read_envelope(object_of(required_members()));
  EXPECT_TRUE(e);
  return *e;
}

std::string pqc_public_key_b64(const KeyPairSigner& s) { return common::base64_encode(s.mldsa65_public_key()); }

TEST(Signing, ClassicalHalfMatchesTheIndependentSignature) {
  auto s = signer(false);
  EXPECT_EQ(common::base64_encode(s->ed25519_public_key()), kPublicKey);
  WendrilEnvelope e = fixture_envelope();
  ASSERT_TRUE(sign_envelope(*s, e));
  EXPECT_EQ(e.signature, kSignature);
  EXPECT_FALSE(e.signature_pqc);
  // Without an ML-DSA-65 key the member is left out of the wire text altogether, not written as
  // null.
  EXPECT_EQ(write_envelope(e).find("signature_pqc"), std::string::npos);
  // Deterministic, and the signatures are outside what they sign.
  ASSERT_TRUE(sign_envelope(*s, e));
  EXPECT_EQ(e.signature, kSignature);
}

TEST(Signing, PqcHalfCoversTheCanonicalBytesFollowedByTheClassicalSignature) {
  auto s = signer(true);
  WendrilEnvelope e = fixture_envelope();
  ASSERT_TRUE(sign_envelope(*s, e));
  EXPECT_EQ(e.signature, kSignature);
  ASSERT_TRUE(e.signature_pqc);
  // An ML-DSA-65 signature is 3309 bytes; base64 turns each 3 bytes into 4 characters, so 3309 / 3
  // * 4 = 4412, with no padding.
  EXPECT_EQ(e.signature_pqc->size(), 4412u);
  const auto pqc_sig = *common::base64_decode(*e.signature_pqc);
  const auto classical = *common::base64_decode(kSignature);
  const std::string canonical = *canonical_bytes(e);
  std::vector<std::uint8_t> message(canonical.begin(), canonical.end());
  const auto pk = s->mldsa65_public_key();
  // A signature that does not match comes back as the value false, not as an error, hence the
  // dereference before the check.
  EXPECT_FALSE(*crypto::mldsa65_verify(pk, message, pqc_sig));  // not over the bytes alone
  // The raw 64 signature bytes are appended, not their base64 text. Binding the classical
  // signature into the message is what makes a change to it break the post-quantum half as well.
  message.insert(message.end(), classical.begin(), classical.end());
  EXPECT_TRUE(*crypto::mldsa65_verify(pk, message, pqc_sig));
}

TEST(Signing, BothHalvesVerifyAfterTheWireRoundTrip) {
  auto s = signer(true);
  WendrilEnvelope e = fixture_envelope();
  ASSERT_TRUE(sign_envelope(*s, e));
  // Verification runs on the envelope read back, so a signed member lost or altered by writing or
  // reading would show up as a mismatch.
  auto back = read_envelope(write_envelope(e));
  ASSERT_TRUE(back);
  auto outcome =
      verify_envelope_signatures(*back, kPublicKey, pqc_public_key_b64(*s), verification::HybridPolicy::strict());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->name(), "hybrid_verified");
}

// The body's nesting is counted from the body: 127 levels of its own sign,
// travel and verify, although the envelope around them is one level more.
TEST(Signing, ABodyOf127LevelsSignsAndVerifiesAfterTheWireRoundTrip) {
  auto s = signer(true);
  WendrilEnvelope e = fixture_envelope();
  e.body = nested_arrays(127);
  ASSERT_TRUE(sign_envelope(*s, e));
  auto back = read_envelope(write_envelope(e));
  ASSERT_TRUE(back) << back.error().to_string();
  // The body must come back as the same text, since its number spellings are part of what is
  // signed (see the body cases of TamperedMember).
  EXPECT_EQ(back->body, e.body);
  auto outcome =
      verify_envelope_signatures(*back, kPublicKey, pqc_public_key_b64(*s), verification::HybridPolicy::strict());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->name(), "hybrid_verified");
}

TEST(Signing, AClassicalOnlyEnvelopeIsJudgedByThePolicy) {
  auto s = signer(false);
  WendrilEnvelope e = fixture_envelope();
  ASSERT_TRUE(sign_envelope(*s, e));
  // The same envelope is judged twice. Strict refuses it as pending, a reason distinct from a bad
  // signature; the fallback policy accepts it under a name that tells the caller only Ed25519 was
  // checked.
  auto strict = verify_envelope_signatures(e, kPublicKey, std::nullopt, verification::HybridPolicy::strict());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().reason(), "pqc_pending_strict_reject");
  auto fallback =
      verify_envelope_signatures(e, kPublicKey, std::nullopt, verification::HybridPolicy::ed25519_fallback());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->name(), "ed25519_fallback");
}

// One change made to a signed envelope after its wire round trip. `still_verifies` is the expected
// verdict for the Ed25519 half alone and for the hybrid check alike.
struct Tamper {
  const char* name;
  std::function<void(WendrilEnvelope&)> change;
  bool still_verifies;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of a dump
// of the object's bytes.
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class TamperedMember : public ::testing::TestWithParam<Tamper> {};

TEST_P(TamperedMember, BreaksBothSignaturesOrNeither) {
  auto s = signer(true);
  WendrilEnvelope e = fixture_envelope();
  ASSERT_TRUE(sign_envelope(*s, e));
  std::string wire = write_envelope(e);
  auto back = read_envelope(wire);
  ASSERT_TRUE(back);
  GetParam().change(*back);
  // Each half is checked on its own: the Ed25519 half alone under the
  // fallback policy, then both together.
  WendrilEnvelope classical_only = *back;
  // The post-quantum half is dropped so that this verdict rests on Ed25519 alone; otherwise a
  // failure could not be traced to one half.
  classical_only.signature_pqc.reset();
  auto classical = verify_envelope_signatures(classical_only, kPublicKey, std::nullopt,
                                              verification::HybridPolicy::ed25519_fallback());
  auto hybrid =
      verify_envelope_signatures(*back, kPublicKey, pqc_public_key_b64(*s), verification::HybridPolicy::strict());
  EXPECT_EQ(classical.has_value(), GetParam().still_verifies);
  EXPECT_EQ(hybrid.has_value(), GetParam().still_verifies);
  if (!GetParam().still_verifies) {
    EXPECT_EQ(hybrid.error().reason(), "signature_mismatch") << hybrid.error().message();
  }
}

// The two body cases mark the line between spelling and layout: 1.5 in place of 1.50 breaks the
// signatures, as digits are signed as written, while the reformatted body with 1.50 kept still
// verifies. The "added" cases show that an optional member's absence is covered too: setting one
// later changes the signed bytes.
INSTANTIATE_TEST_SUITE_P(
    Members, TamperedMember,
    ::testing::Values(
        Tamper{"nothing", [](WendrilEnvelope&) {}, true},
        Tamper{"signing_key_id", [](WendrilEnvelope& e) { e.signing_key_id = "node-b"; }, false},
        Tamper{"destination_key_id", [](WendrilEnvelope& e) { e.destination_key_id = "node-x"; }, false},
        Tamper{"message_type", [](WendrilEnvelope& e) { e.message_type = MessageType::ContentBody; }, false},
        Tamper{"sent_at by a nanosecond", [](WendrilEnvelope& e) { e.sent_at.nanos += 1; }, false},
        Tamper{"nonce", [](WendrilEnvelope& e) { e.nonce[15] ^= 1; }, false},
        Tamper{"body digits", [](WendrilEnvelope& e) { e.body = R"({"n":[1.5,-0,1e3],"text":"café 😀"})"; }, false},
        Tamper{"body reformatted", [](WendrilEnvelope& e) { e.body = R"({"n":[1.50,-0,1e3],"text":"café 😀"})"; }, true},
        Tamper{"in_reply_to added", [](WendrilEnvelope& e) { e.in_reply_to = Digest32{}; }, false},
        Tamper{"cohort_scope added", [](WendrilEnvelope& e) { e.cohort_scope = daskor::trace::cohort_scope::Public{}; },
               false},
        Tamper{"key_boundary_scope added",
               [](WendrilEnvelope& e) { e.key_boundary_scope = daskor::trace::key_boundary_scope::Process{}; }, false},
        Tamper{"witness added",
               [](WendrilEnvelope& e) {
                 e.testimonial_witness = TestimonialWitness{"k", json::Value(1), "i", common::UtcTime{}};
               },
               false},
        Tamper{"classical signature bit",
               [](WendrilEnvelope& e) {
                 // The bit is flipped in the decoded bytes and the result encoded again, so the
                 // text stays valid base64 of 64 bytes and the refusal is a signature mismatch,
                 // not a decoding error.
                 auto sig = *common::base64_decode(e.signature);
                 sig[0] ^= 1;
                 e.signature = common::base64_encode(sig);
               },
               false}));

TEST(Signing, APqcSignatureFromAnotherEnvelopeDoesNotPair) {
  auto s = signer(true);
  WendrilEnvelope a = fixture_envelope();
  WendrilEnvelope b = fixture_envelope();
  // The nonce is signed, so this alone gives the two envelopes different canonical bytes, and so
  // different signatures in both halves.
  b.nonce[0] = 99;
  ASSERT_TRUE(sign_envelope(*s, a));
  ASSERT_TRUE(sign_envelope(*s, b));
  // Each half is now a genuine signature by the right key, and a's Ed25519 half still fits a. The
  // refusal can come only from the post-quantum half, made over b's bytes and b's classical
  // signature.
  a.signature_pqc = b.signature_pqc;
  auto r = verify_envelope_signatures(a, kPublicKey, pqc_public_key_b64(*s), verification::HybridPolicy::strict());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "signature_mismatch");
}

// A signer whose halves fail on request.
class FailingSigner final : public EnvelopeSigner {
 public:
  // Each flag makes one half return a KeyHolder error; a classical half that is not told to fail
  // is signed by the real inner key.
  FailingSigner(bool classical_fails, bool pqc_fails) : classical_fails_(classical_fails), pqc_fails_(pqc_fails) {}
  const std::string& key_id() const override { return key_id_; }
  Ed25519PublicKeyBytes ed25519_public_key() const override { return inner_->ed25519_public_key(); }
  tl::expected<Ed25519SignatureBytes, SignError> sign_ed25519(std::span<const std::uint8_t> m) const override {
    if (classical_fails_) return tl::unexpected(SignError(sign_error::KeyHolder{"Operation failed: tpm gone"}));
    return inner_->sign_ed25519(m);
  }
  // Claims the post-quantum half although the inner signer has none, so that sign_envelope goes on
  // to ask for it and the failure below can be reached.
  bool has_pqc() const override { return true; }
  tl::expected<std::vector<std::uint8_t>, SignError> sign_mldsa65(std::span<const std::uint8_t>) const override {
    if (pqc_fails_)
      return tl::unexpected(SignError(sign_error::KeyHolder{"Hardware security error: ML-DSA-65 sign: x"}));
    // Filler of the right length for ML-DSA-65, not a real signature: it would not verify.
    return std::vector<std::uint8_t>(3309, 7);
  }

 private:
  std::string key_id_ = "node-a";
  // Built from the same seed as the other tests' signers, so a classical half that succeeds equals
  // kSignature.
  std::shared_ptr<const KeyPairSigner> inner_ = signer(false);
  bool classical_fails_;
  bool pqc_fails_;
};

TEST(Signing, SignerFailuresAreStorageErrorsNamingTheHalf) {
  WendrilEnvelope e = fixture_envelope();
  auto classical = sign_envelope(FailingSigner(true, false), e);
  ASSERT_FALSE(classical);
  // Three layers make up this text: the storage error's prefix, the half that failed, and the
  // signer's own message.
  EXPECT_EQ(classical.error().message(), "daskor error: classical sign: Operation failed: tpm gone");
  EXPECT_EQ(e.signature, "");

  // The same envelope can be used again, because the failed classical half wrote nothing to it.
  auto pqc = sign_envelope(FailingSigner(false, true), e);
  ASSERT_FALSE(pqc);
  EXPECT_EQ(pqc.error().message(), "daskor error: pqc sign: Hardware security error: ML-DSA-65 sign: x");
  // Signing is not all or nothing: after a failed post-quantum half the classical signature stays
  // in the envelope, so callers have to go by the returned result and not by whether `signature`
  // is filled.
  EXPECT_EQ(e.signature, kSignature);  // the classical half was already made
  EXPECT_FALSE(e.signature_pqc);
}

TEST(Signing, AnEnvelopeThatCannotBeCanonicalisedIsNotSigned) {
  WendrilEnvelope e = fixture_envelope();
  // 200 levels go past the recursion limit, where the 127 of the earlier test still pass.
  e.body = nested_arrays(200);
  auto r = sign_envelope(*signer(true), e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<wendril_error::Config>());
  // rfind with position 0 tests for a prefix; the parser's detail after it is left open and is
  // printed on failure.
  EXPECT_EQ(r.error().message().rfind("config error: envelope to_value: recursion limit exceeded", 0), 0u)
      << r.error().message();
  EXPECT_EQ(e.signature, "");
  // The envelope was never signed, yet the reason is the canonicalisation: verifying rebuilds the
  // signed bytes before it judges the signatures.
  auto v = verify_envelope_signatures(e, kPublicKey, std::nullopt, verification::HybridPolicy::ed25519_fallback());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().reason(), "canonicalization_failed");
}

TEST(Signing, SeedsOfTheWrongLengthAreRefused) {
  // One byte short of the 32 that both kinds of seed need.
  const std::vector<std::uint8_t> short_seed(31);
  auto classical = KeyPairSigner::from_seeds("k", short_seed, std::nullopt);
  ASSERT_FALSE(classical);
  EXPECT_TRUE(classical.error().is<crypto::crypto_error::InvalidPrivateKey>()) << classical.error();
  // With a valid Ed25519 seed the second refusal can come only from the ML-DSA-65 seed.
  const auto ed = seed(0);
  auto pqc = KeyPairSigner::from_seeds("k", ed, std::span<const std::uint8_t>(short_seed));
  ASSERT_FALSE(pqc);
  EXPECT_TRUE(pqc.error().is<crypto::crypto_error::InvalidPrivateKey>()) << pqc.error();
}

TEST(Signing, ASignerWithoutThePostQuantumHalfSaysSoByKind) {
  auto s = signer(false);
  const std::vector<std::uint8_t> message{1, 2, 3};
  // Called directly, since sign_envelope skips this half for a signer without the key. The
  // separate kind lets a caller tell a missing key from a key holder that failed.
  auto pqc = s->sign_mldsa65(message);
  ASSERT_FALSE(pqc);
  EXPECT_TRUE(pqc.error().is<sign_error::NoPqcKey>());
  EXPECT_EQ(pqc.error().message(), "no ML-DSA-65 key");
}

}  // namespace signing_test
