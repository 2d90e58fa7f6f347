/*
 * Checks helpers that number SQL placeholders, quote known cohort labels, validate two base64
 * public keys and sort write-failure texts into error kinds. The tests call the helpers directly
 * and share no state. A result that should be a refusal is asserted to be one before its error is
 * read, so a wrong acceptance ends that test at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "daskor/rules/blob_write_failure.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "daskor/rules/query_support.hpp"

namespace daskor::rules {
namespace query_support_test {

using Strings = std::vector<std::string>;

TEST(NumberedPlaceholdersTest, InclusiveAscendingRange) {
  EXPECT_EQ(numbered_placeholders(3, 5), (Strings{"?3", "?4", "?5"}));
  EXPECT_EQ(numbered_placeholders(4, 4), (Strings{"?4"}));
  // A first number above the last is an empty range, not an error.
  EXPECT_EQ(numbered_placeholders(5, 4), Strings{});
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The range ends on the largest 64-bit value, where a counter stepped once more would wrap to 0;
  // exactly two entries must still come back.
  EXPECT_EQ(numbered_placeholders(kMax - 1, kMax), (Strings{"?18446744073709551614", "?18446744073709551615"}));
}

TEST(QuotedCohortLabelsTest, OnlyTheVocabularyIsSpliced) {
  EXPECT_EQ(quoted_cohort_labels(Strings{"self", "family", "federation"}).value(),
            (Strings{"'self'", "'family'", "'federation'"}));
  EXPECT_EQ(quoted_cohort_labels(Strings{}).value(), Strings{});
  // The good label ahead of the bad one shows that a single unknown label refuses the whole list.
  // The error carries the bad label unchanged.
  for (const char* label : {"self' OR '1'='1", "Self", "self ", "", "global"}) {
    SCOPED_TRACE(label);
    auto quoted = quoted_cohort_labels(Strings{"self", label});
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{label}));
  }
}

TEST(EncryptionPubkeysTest, PaddedBase64OfTheRequiredSize) {
  // Four base64 characters carry three bytes and a padding '=' takes one off: 44 characters with
  // one '=' give 33 - 1 = 32 bytes, and 1580 give 1185 - 1 = 1184.
  const std::string x25519(44, 'A');  // 32 zero bytes, padded: "A...A="
  const std::string x25519_ok = x25519.substr(0, 43) + "=";
  const std::string x25519_short = std::string(42, 'A') + "==";  // 31 bytes
  const std::string mlkem_ok = std::string(1579, 'A') + "=";     // 1184 bytes
  ASSERT_TRUE(validate_encryption_pubkeys(x25519_ok, mlkem_ok));

  // The second text is not base64, yet the first key's size error comes back: checking stops at
  // the first failure.
  auto short_key = validate_encryption_pubkeys(x25519_short, "not looked at");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(),
            "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31");
  EXPECT_EQ(short_key.error().kind(), "federation_invalid_argument");

  auto unpadded = validate_encryption_pubkeys(x25519_ok.substr(0, 43), mlkem_ok);
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(
      unpadded.error().message().starts_with("invalid argument: encryption_pubkeys.x25519_base64 not valid base64: "))
      << unpadded.error().message();

  auto mlkem_short = validate_encryption_pubkeys(x25519_ok, x25519_ok);
  ASSERT_FALSE(mlkem_short);
  EXPECT_EQ(mlkem_short.error().message(),
            "invalid argument: encryption_pubkeys.ml_kem_768_base64 must be 1184 raw bytes, got 32");
}

// Keys written in the URL-safe alphabet or with broken padding are refused
// naming the key; the X25519 key is judged first.
TEST(EncryptionPubkeysTest, AlphabetAndPaddingNameTheKey) {
  const std::string x25519_ok = std::string(43, 'A') + "=";
  const std::string mlkem_ok = std::string(1579, 'A') + "=";
  // Length and padding fit 32 bytes, and '8' (60, binary 111100) leaves the two unused low bits
  // zero, so only the '-' characters, absent from the standard alphabet, cause the refusal.
  const std::string url_safe = std::string(42, '-') + "8=";
  struct Case {
    std::string x25519;
    std::string mlkem;
    std::string message;
  };
  // "AB==" has legal characters and length, but B is 000001 and its low four bits, which belong to
  // no byte, must be zero; it is refused as base64, not for its size. In the last row both keys
  // are bad and the first one's error wins.
  const Case cases[] = {
      {url_safe, mlkem_ok, "encryption_pubkeys.x25519_base64 not valid base64: "},
      {x25519_ok, "AB==", "encryption_pubkeys.ml_kem_768_base64 not valid base64: "},
      {std::string(42, 'A') + "==", "!", "encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto checked = validate_encryption_pubkeys(c.x25519, c.mlkem);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message().starts_with("invalid argument: " + c.message)) << checked.error().message();
  }
}

TEST(BlobWriteFailureTest, ConstraintMessagesChooseTheCase) {
  struct Case {
    const char* text;
    const char* kind;
    std::string message;
  };
  // When one text names both constraints, the foreign key reading wins over the collision. The
  // lower-case "foreign key mismatch" is no constraint failure and falls to the backend kind.
  const Case cases[] = {
      {"FOREIGN KEY constraint failed", "blob_attestation_emission_failed",
       "attestation emission failed: FK violation on holds_bytes attestation: FOREIGN KEY constraint failed"},
      {"UNIQUE constraint failed: federation_attestations.attestation_id", "blob_attestation_emission_failed",
       "attestation emission failed: attestation_id collision: UNIQUE constraint failed: "
       "federation_attestations.attestation_id"},
      {"UNIQUE constraint failed: x; FOREIGN KEY constraint failed", "blob_attestation_emission_failed",
       "attestation emission failed: FK violation on holds_bytes attestation: UNIQUE constraint failed: x; "
       "FOREIGN KEY constraint failed"},
      {"database is locked", "blob_backend", "backend: put_blob tx: database is locked"},
      {"foreign key mismatch", "blob_backend", "backend: put_blob tx: foreign key mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const BlobStorageError error = classify_blob_write_failure(c.text);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
  }
}

}  // namespace query_support_test
}  // namespace daskor::rules
