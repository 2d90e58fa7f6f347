/*
 * Pins the text and kind of each verification error, and the way errors from other modules become
 * one. The first test walks a table through message(), the fmt formatter and kind(), so the two
 * renderings cannot drift apart. The others build a VerificationError by implicit conversion from
 * a crypto, a keyring and a canonicalization failure, then look inside it for the original error.
 */
#include <gtest/gtest.h>

#include "verification/jcs.hpp"
#include "verification/verification_error.hpp"

namespace verification_error_test {

using namespace verification;
namespace ve = verification::verification_error;

// One row: an error already converted to the common type, the tag it must report and its full
// text. The text is compared whole, so a changed space or colon fails the row.
struct TextCase {
  VerificationError error;
  VerificationError::Kind kind;
  std::string text;
};

TEST(VerificationErrorTest, EveryCaseRendersItsText) {
  using K = VerificationError::Kind;
  // The retry row with nullopt must read "unknown delay" rather than show a number. The last row
  // uses 2^64 - 1, the largest unsigned 64-bit value, so a signed or narrower conversion on the
  // way to the text would show.
  const std::vector<TextCase> cases = {
      {ve::SourcesDisagree{}, K::SourcesDisagree, "Verification sources disagree"},
      {ve::NoSourcesReachable{}, K::NoSourcesReachable, "No verification sources reachable"},
      {ve::SignatureVerificationFailed{"bad"}, K::SignatureVerificationFailed, "Signature verification failed: bad"},
      {ve::HardwareAttestationFailed{"pcr"}, K::HardwareAttestationFailed, "Hardware attestation failed: pcr"},
      {ve::DnsError{"nx"}, K::DnsError, "DNS error: nx"},
      {ve::HttpsError{"tls"}, K::HttpsError, "HTTPS error: tls"},
      {ve::RegistryNotFound{"/a"}, K::RegistryNotFound, "Registry resource not found: /a"},
      {ve::RegistryRateLimited{"r", 30}, K::RegistryRateLimited, "Registry rate-limited at r (retry after 30s)"},
      {ve::RegistryRateLimited{"r", std::nullopt}, K::RegistryRateLimited,
       "Registry rate-limited at r (retry after unknown delay)"},
      {ve::CacheError{"full"}, K::CacheError, "Cache error: full"},
      {ve::RollbackDetected{3, 7}, K::RollbackDetected, "Rollback detected: saw revision 3 but previously saw 7"},
      {ve::TransportEpochRollback{"k1", 4, 9}, K::TransportEpochRollback,
       "Transport-epoch rollback for key_id k1: envelope epoch 4 is below highest seen 9"},
      {ve::ConfigurationError{"x"}, K::ConfigurationError, "Configuration error: x"},
      {IntegrityError{"JCS canonicalization failed: x"}, K::IntegrityError,
       "Integrity check error: JCS canonicalization failed: x"},
      // Payloads go in unchanged: no quoting, escaping or truncation.
      {ve::DnsError{"a \"quoted\"\nline"}, K::DnsError, "DNS error: a \"quoted\"\nline"},
      {ve::RollbackDetected{18446744073709551615ULL, 0}, K::RollbackDetected,
       "Rollback detected: saw revision 18446744073709551615 but previously saw 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
  // Counts bytes: 2 + 12 + 7 + 9 letters and three spaces make 33, so nothing trails the text, not
  // even a newline.
  EXPECT_EQ(VerificationError(ve::NoSourcesReachable{}).message().size(), 33u);
}

TEST(VerificationErrorTest, WrapsCryptoAndKeyringErrorsWhole) {
  const crypto::CryptoError crypto_error =
      crypto::crypto_error::ClassicalVerificationFailed{crypto::ClassicalSignatureAlgorithm::Ed25519};
  // Copy-initialization compiles only while the conversion stays implicit, which lets callers
  // return a crypto error where a VerificationError is expected. The source stays intact for the
  // comparisons below.
  const VerificationError wrapped_crypto = crypto_error;
  EXPECT_EQ(wrapped_crypto.kind(), VerificationError::Kind::Crypto);
  EXPECT_EQ(wrapped_crypto.message(), "Crypto error: " + crypto_error.message());
  // Fatal on null, because the next check dereferences the pointer.
  ASSERT_NE(wrapped_crypto.get_if<ve::Crypto>(), nullptr);
  EXPECT_EQ(wrapped_crypto.get_if<ve::Crypto>()->error, crypto_error);

  const keyring::KeyringError keyring_error = keyring::KeyringError::KeyNotFound{"a"};
  const VerificationError wrapped_keyring = keyring_error;
  EXPECT_EQ(wrapped_keyring.kind(), VerificationError::Kind::Keyring);
  EXPECT_EQ(wrapped_keyring.message(), "Keyring error: " + keyring_error.message());
  EXPECT_EQ(wrapped_keyring.get_if<ve::Keyring>()->error, keyring_error);
}

TEST(VerificationErrorTest, CheckFailuresConvertToTheIntegrityCase) {
  // 1e400 is beyond the largest double, about 1.8e308. Parsing still succeeds, so the refusal
  // comes from canonicalization, which is the failure this test needs.
  auto bad = common::json::parse("1e400");
  ASSERT_TRUE(bad);
  auto canonical = canonicalize_jcs(*bad);
  ASSERT_FALSE(canonical);
  const VerificationError error = canonical.error();
  EXPECT_TRUE(error.is<ve::IntegrityError>());
  EXPECT_EQ(error.message(), "Integrity check error: JCS canonicalization failed: invalid float value");
  EXPECT_EQ(integrity_error("x").value().message(), "Integrity check error: x");
}

}  // namespace verification_error_test
