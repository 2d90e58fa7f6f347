/*
 * Checks the cold-path signing step, which signs the canonical bytes of an envelope followed by
 * the decoded classical signature and returns the public key and the new signature in base64. A
 * scripted signer wraps a real software ML-DSA-65 signer, so successful results can be verified
 * cryptographically while its call counters show how far a failing run got. The success tests
 * rebuild the signed message on their own side. The failure table covers bad base64, which must
 * stop before signing, and a failing signer, which must stop before the public key is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/mldsa65.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "keyring/pqc.hpp"
#include "verification/python_canonical.hpp"

namespace test_federation_signing {

using daskor::engine::cold_path_pqc_sign;

// Counts what the step asks of its signer, and can be told to fail.
class ScriptedPqcSigner final : public keyring::PqcSigner {
 public:
  // With sign_fails set, only sign() changes its answer; the other methods still pass through to
  // the real signer.
  explicit ScriptedPqcSigner(bool sign_fails) : sign_fails_(sign_fails) {}
  keyring::PqcSignatureAlgorithm algorithm() const override { return inner_.algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
  keyring::KeyringResult<keyring::Bytes> public_key() const override {
    ++public_key_calls;
    return inner_.public_key();
  }
  keyring::KeyringResult<keyring::Bytes> sign(keyring::ByteView data) const override {
    // The call is counted before the scripted failure, so a refused signing still shows as one
    // call.
    ++sign_calls;
    if (sign_fails_) return tl::unexpected(keyring::KeyringError{keyring::KeyringError::SigningFailed{"no device"}});
    return inner_.sign(data);
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override { return inner_.attestation(); }
  const std::string& alias() const override { return inner_.alias(); }
  keyring::StorageDescriptor storage_descriptor() const override { return inner_.storage_descriptor(); }

  // The counters are mutable because the signer interface's methods are const.
  mutable int sign_calls = 0;
  mutable int public_key_calls = 0;

 private:
  // The seed is fixed, so each signer built here holds the same key pair. The function is static
  // because it runs while the object is still being constructed.
  static keyring::MlDsa65SoftwareSigner make_inner() {
    std::vector<std::uint8_t> seed(32, 7);
    return *keyring::MlDsa65SoftwareSigner::from_seed(seed, "pqc", std::nullopt);
  }
  bool sign_fails_;
  keyring::MlDsa65SoftwareSigner inner_ = make_inner();
};

// The keys are out of order and one value is not ASCII, so the signed bytes depend on the
// canonical form and not on the text as written.
common::json::Value envelope() { return *common::json::parse(R"({"b":"é","a":[1,2.5]})"); }

TEST(ColdPathPqcSign, SignsTheCanonicalEnvelopeFollowedByTheClassicalSignature) {
  ScriptedPqcSigner signer(false);
  // These 64 bytes need not be a valid signature of anything: the step only decodes them and
  // appends them to the message.
  const std::vector<std::uint8_t> classical(64, 0xA5);
  auto result = cold_path_pqc_sign(signer, envelope(), common::base64_encode(classical));
  ASSERT_TRUE(result) << result.error().message();
  auto public_key = common::base64_decode(result->public_key_base64);
  auto signature = common::base64_decode(result->signature_base64);
  ASSERT_TRUE(public_key && signature);
  // The expected message is the canonical envelope followed directly by the raw signature bytes,
  // with no separator and not in their base64 form.
  std::string message = verification::to_canonical_bytes(envelope());
  message.append(classical.begin(), classical.end());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  EXPECT_TRUE(crypto::mldsa65::verify(*public_key, {bytes, message.size()}, *signature));
  // The envelope alone must not verify: the half binds the classical signature.
  const std::string canonical = verification::to_canonical_bytes(envelope());
  EXPECT_FALSE(crypto::mldsa65::verify(
      *public_key, {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()}, *signature));
  // Padded base64 takes 4 characters for every 3 bytes or part of them: a 1952-byte key gives 651
  // * 4 = 2604, and a 3309-byte signature gives 1103 * 4 = 4412.
  EXPECT_EQ(result->public_key_base64.size(), 2604u);
  EXPECT_EQ(result->signature_base64.size(), 4412u);
}

// One way for the step to fail: the classical signature it is given, whether the signer fails, the
// error expected, and how many times sign() may have been called by then.
struct FailureCase {
  std::string name;
  std::string classical;
  bool sign_fails;
  std::string_view kind;
  std::string text_prefix;
  int sign_calls;
};

class ColdPathPqcSignFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ColdPathPqcSignFailures, StopBeforeTheNextStep) {
  const auto& c = GetParam();
  ScriptedPqcSigner signer(c.sign_fails);
  auto result = cold_path_pqc_sign(signer, envelope(), c.classical);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind);
  // Searching from position 0 only makes this a prefix test, which leaves the wording after the
  // prefix open.
  EXPECT_EQ(result.error().message().rfind(c.text_prefix, 0), 0u) << result.error().message();
  EXPECT_EQ(signer.sign_calls, c.sign_calls);
  // Not even the case that reaches sign() may ask for the public key, so the key is read only once
  // signing has succeeded.
  EXPECT_EQ(signer.public_key_calls, 0);
}

// The first two inputs are not well-formed padded base64 and must never reach the signer. "AAAA"
// decodes to three zero bytes, so the last case gets past decoding and fails in sign() after
// exactly one call.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColdPathPqcSignFailures,
    ::testing::Values(FailureCase{"unpadded", "AAAA AA", false, "federation_signing_classical_signature_undecodable",
                                  "classical_sig base64 decode: ", 0},
                      FailureCase{"missing_padding", "AA", false, "federation_signing_classical_signature_undecodable",
                                  "classical_sig base64 decode: ", 0},
                      FailureCase{"signer_fails", "AAAA", true, "federation_signing_cold_path_sign", "sign: ", 1}),
    [](const auto& param_info) { return param_info.param.name; });

// An empty string counts as a valid signature of zero bytes, not as a decoding error, so nothing
// is appended to the envelope.
TEST(ColdPathPqcSign, EmptyClassicalSignatureSignsTheEnvelopeAlone) {
  ScriptedPqcSigner signer(false);
  auto result = cold_path_pqc_sign(signer, envelope(), "");
  ASSERT_TRUE(result) << result.error().message();
  const std::string canonical = verification::to_canonical_bytes(envelope());
  EXPECT_TRUE(crypto::mldsa65::verify(*common::base64_decode(result->public_key_base64),
                                      {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()},
                                      *common::base64_decode(result->signature_base64)));
}

}  // namespace test_federation_signing
