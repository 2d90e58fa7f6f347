// Announce attestations and bearer-token claims.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "signer_fixture.hpp"
#include "wendril/model/announce_attestation.hpp"

namespace announce_attestation_test {

using namespace wendril::model;

// Computed outside this code with Python (struct, hashlib and the
// `cryptography` package): transport key bytes(range(64, 96)), key id
// "fed-1", epoch 7; signing bytes b"wendril/announce-attestation/v1" +
// pack(">Q", 32) + key + pack(">Q", 5) + b"fed-1" + pack(">Q", 7), signed by
// Ed25519PrivateKey.from_private_bytes(bytes(range(32))).
constexpr const char* kSigningBytesSha256 = "4b4b3ea05b08277c9b046d084b6812cc4d7226c32c790f7dcad6e1023db07e35";
// Can be compared as exact text because Ed25519 signatures are deterministic: the same key and
// message always give the same 64 bytes.
constexpr const char* kSignature =
    "8ROcWjogJvWpyi8znxbX+NWVSvjQa6cHBiJB/Vlp4+f5eP6Ckwl2Ha+WN/uLNFnq8gJpgguJezojomWeDqYnCQ==";
// Base64 text of the key that transport_key() builds; the two must change together.
constexpr const char* kTransportKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// The bytes 64 to 95, the same key as bytes(range(64, 96)) in the Python computation above.
std::array<std::uint8_t, 32> transport_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(64 + i);
  return k;
}

// GoogleTest builds a new fixture for each test. The signer's seed is 0 to 31, as in the Python
// computation, and it has no ML-DSA-65 key.
struct SignedAttestation : ::testing::Test {
  std::shared_ptr<const KeyPairSigner> federation = signer_fixture::make_signer("fed-1", 0, false);
  // Key, key id and epoch are the inputs behind the constants above; changing one of them breaks
  // the comparison with kSignature.
  AnnounceAttestation signed_one() { return *sign_announce_attestation(transport_key(), *federation, 7); }
};

TEST_F(SignedAttestation, SignsTheIndependentlyComputedBytes) {
  const auto bytes = AnnounceAttestation::signing_bytes(transport_key(), "fed-1", 7);
  // 31 bytes of domain tag, 5 of key id, and 56 for the rest: an 8-byte length and the 32-byte
  // key, the 8-byte length of the key id, and the 8-byte epoch.
  EXPECT_EQ(bytes.size(), 31u + 56u + 5u);
  // Checks the layout apart from the signature, so a failure here points to the signed bytes and
  // not to the signing.
  EXPECT_EQ(common::hex_encode(crypto::sha256(bytes)), kSigningBytesSha256);
  const AnnounceAttestation a = signed_one();
  EXPECT_EQ(a.signature, kSignature);
  EXPECT_EQ(a.transport_identity_pubkey, kTransportKey);
  EXPECT_EQ(a.federation_pubkey_ed25519_base64, common::base64_encode(federation->ed25519_public_key()));
  EXPECT_TRUE(a.verify(federation->ed25519_public_key()));
}

// Compares the entire text, which pins the member order, the absence of blanks and the epoch as a
// plain number.
TEST_F(SignedAttestation, EncodesInDeclarationOrderAndDecodesBack) {
  const AnnounceAttestation a = signed_one();
  const std::string text = a.encode();
  EXPECT_EQ(text, std::string(R"({"transport_identity_pubkey":")") + kTransportKey +
                      R"(","federation_key_id":"fed-1","federation_pubkey_ed25519_base64":")" +
                      a.federation_pubkey_ed25519_base64 + R"(","epoch":7,"signature":")" + kSignature + "\"}");
  EXPECT_EQ(*AnnounceAttestation::decode(text), a);
}

// The 8-byte length is written even when it is zero, so the total falls by just the 5 bytes of
// "fed-1", from 92 to 87.
TEST(AnnounceAttestation, EmptyKeyIdStillCountsItsLength) {
  EXPECT_EQ(AnnounceAttestation::signing_bytes(transport_key(), "", 0).size(), 31u + 56u);
}

// `change` edits a validly signed attestation, and `error` is the beginning of the message that
// verify must then give.
struct VerifyCase {
  const char* name;
  std::function<void(AnnounceAttestation&)> change;
  std::string error;  // empty: verifies
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VerifyCase. It makes a failure show the name of the case.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class AttestationVerify : public ::testing::TestWithParam<VerifyCase> {};

// Signs a new attestation for each case, so no change carries over to the next. Verification uses
// the signer's real key, not the one carried in the attestation.
TEST_P(AttestationVerify, VerifiesOrSaysWhy) {
  auto federation = signer_fixture::make_signer("fed-1", 0, false);
  AnnounceAttestation a = *sign_announce_attestation(transport_key(), *federation, 7);
  GetParam().change(a);
  auto r = a.verify(federation->ed25519_public_key());
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
    // Returns early because a successful result has no error to compare below.
    return;
  }
  // Has to be an ASSERT: it ends the test before error() is called on a result that holds none.
  ASSERT_FALSE(r);
  // Compares just the beginning, so a case may leave the tail open, as the padding case does after
  // "base64: ".
  EXPECT_EQ(r.error().message().substr(0, GetParam().error.size()), GetParam().error);
}

// Changing the carried federation key does no harm, because signing_bytes does not take it and
// verify gets its key as an argument. Epoch, key id and transport key are signed, so changing one
// of them breaks the signature. The remaining cases fail earlier, while a field is decoded.
// Dropping the last character of the transport key text removes its one padding sign.
INSTANTIATE_TEST_SUITE_P(
    Members, AttestationVerify,
    ::testing::Values(VerifyCase{"unchanged", [](AnnounceAttestation&) {}, ""},
                      VerifyCase{"carried federation key changed (not covered)",
                                 [](AnnounceAttestation& a) { a.federation_pubkey_ed25519_base64 = "AAAA"; }, ""},
                      VerifyCase{"epoch", [](AnnounceAttestation& a) { a.epoch = 8; },
                                 "attestation signature verification failed"},
                      VerifyCase{"key id", [](AnnounceAttestation& a) { a.federation_key_id = "fed-2"; },
                                 "attestation signature verification failed"},
                      VerifyCase{"transport key",
                                 [](AnnounceAttestation& a) {
                                   auto k = transport_key();
                                   // Flips one bit but keeps 32 bytes, so the field still decodes
                                   // and the signature check is what fails.
                                   k[0] ^= 1;
                                   a.transport_identity_pubkey = common::base64_encode(k);
                                 },
                                 "attestation signature verification failed"},
                      VerifyCase{"transport key of 31 bytes",
                                 [](AnnounceAttestation& a) {
                                   const auto k = transport_key();
                                   // Encodes 31 bytes as valid base64, so the length check is
                                   // reached instead of a base64 error.
                                   a.transport_identity_pubkey = common::base64_encode(std::span(k).first(31));
                                 },
                                 "attestation field decode: transport_identity_pubkey: expected 32 bytes, got 31"},
                      VerifyCase{"transport key without padding",
                                 [](AnnounceAttestation& a) { a.transport_identity_pubkey.pop_back(); },
                                 "attestation field decode: transport_identity_pubkey: base64: "},
                      VerifyCase{"signature of 63 bytes",
                                 [](AnnounceAttestation& a) {
                                   auto s = *common::base64_decode(a.signature);
                                   // Shortens the decoded signature and encodes it again for the
                                   // same reason: the text stays valid and the length is wrong.
                                   s.pop_back();
                                   a.signature = common::base64_encode(s);
                                 },
                                 "attestation field decode: signature: expected 64 bytes, got 63"}));

// Both signers use the key id "fed-1" but different seeds, so the failure comes from the key
// alone.
TEST(AnnounceAttestation, AnotherFederationKeyDoesNotVerify) {
  auto federation = signer_fixture::make_signer("fed-1", 0, false);
  auto other = signer_fixture::make_signer("fed-1", 9, false);
  const AnnounceAttestation a = *sign_announce_attestation(transport_key(), *federation, 7);
  EXPECT_EQ(a.verify(other->ed25519_public_key()).error().message(), "attestation signature verification failed");
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  // A key that cannot be read as a curve point gives a decode error, not a failed verification.
  // rfind with position 0 tests whether the message starts with the given text.
  EXPECT_EQ(a.verify(not_a_point).error().message().rfind("attestation field decode: ed25519 verify: ", 0), 0u);
}

TEST(AnnounceAttestation, DecodeFailuresAreCodecErrors) {
  auto missing = AnnounceAttestation::decode(
      R"({"transport_identity_pubkey":"a","federation_key_id":"b","federation_pubkey_ed25519_base64":"c","epoch":1})");
  ASSERT_FALSE(missing);
  // Column 106 is the closing brace of the input, where the reader knows that the member is
  // missing; editing the text above shifts the number.
  EXPECT_EQ(missing.error().message(),
            "attestation parse: deserialize: missing field `signature` at line 1 column 106");
  // The members may also come as an array in declaration order. The epoch is unsigned, so -1 is
  // refused.
  auto negative = AnnounceAttestation::decode(R"(["a","b","c",-1,"d"])");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().is<attestation_error::Codec>());
  // The largest unsigned 64-bit number is still accepted as an epoch.
  EXPECT_TRUE(AnnounceAttestation::decode(R"(["a","b","c",18446744073709551615,"d"])"));
}

TEST(FederationJwtClaims, ReadsTheClaimsByName) {
  auto c = read_federation_jwt_claims(R"({"iss":"k","sub":"s","iat":-5,"exp":9223372036854775807,"jti":"x"})");
  ASSERT_TRUE(c);
  // The unknown `jti` is ignored and the absent `aud` stays empty. `iat` may be negative, and
  // `exp` is the largest signed 64-bit number.
  EXPECT_EQ(*c, (FederationJwtClaims{"k", "s", -5, 9223372036854775807, std::nullopt}));
  // A null `aud` reads the same as an absent one.
  EXPECT_EQ(read_federation_jwt_claims(R"({"iss":"k","sub":"s","iat":1,"exp":2,"aud":null})")->aud, std::nullopt);
  EXPECT_EQ(read_federation_jwt_claims(R"({"iss":"k","sub":"s","iat":1,"exp":2,"aud":"a"})")->aud, "a");
  EXPECT_EQ(read_federation_jwt_claims(R"({"iss":"k","iat":1,"exp":2})").error().message(), "missing field `sub`");
  // `aud` must be a single string; a list is refused even with one entry.
  EXPECT_FALSE(read_federation_jwt_claims(R"({"iss":"k","sub":"s","iat":1,"exp":2,"aud":["a"]})"));
  // One above the signed 64-bit maximum is an error instead of wrapping to a negative time.
  EXPECT_FALSE(read_federation_jwt_claims(R"({"iss":"k","sub":"s","iat":1,"exp":9223372036854775808})"));
}

}  // namespace announce_attestation_test
