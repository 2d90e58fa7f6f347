// Identities: key forms, signatures, explicit proofs, and payloads encrypted
// to an identity or its ratchets.
#include <gtest/gtest.h>

#include "crypto/sha.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::identity {
namespace test_identity {

using test_support::hex;
using test_support::SeededRandom;
using test_support::unhex;

// RFC 7748 section 6.1 (Alice) and RFC 8032 section 7.1 test 1.
constexpr std::string_view kX25519Private = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kX25519Public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kEd25519Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEd25519EmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

// The private form is 64 bytes, the X25519 key first and then the Ed25519 seed. Both halves are 32
// bytes long, so swapping them would pass the length check and give a different identity.
Identity standard_identity() {
  return *Identity::from_private_key(unhex(std::string(kX25519Private) + std::string(kEd25519Seed)));
}

TEST(IdentityKeys, StandardVectorsThroughTheIdentity) {
  const Identity identity = standard_identity();
  EXPECT_EQ(hex(identity.public_key_bytes()), std::string(kX25519Public) + std::string(kEd25519Public));
  // Ed25519 signatures are deterministic, so signing the empty message can be compared with the
  // fixed RFC value.
  EXPECT_EQ(hex(*identity.sign({})), kEd25519EmptySignature);
  // The identity hash is the first 16 bytes of SHA-256 over the 64 public bytes, X25519 half
  // first. The check after it gets the same hash from the two halves passed separately.
  const auto digest = crypto::sha256(ByteView(identity.public_key_bytes()));
  EXPECT_EQ(hex(identity.hash()), hex(ByteView(digest).first(16)));
  EXPECT_EQ(hex(identity.hash()), hex(identity_hash(identity.x25519_public_key(), identity.ed25519_public_key())));
}

TEST(IdentityKeys, PrivateKeyBytesRoundTrip) {
  const Bytes private_key = unhex(std::string(kX25519Private) + std::string(kEd25519Seed));
  const auto bytes = standard_identity().private_key_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(bytes->view()), hex(private_key));

  const auto public_only = Identity::from_public_key(standard_identity().public_key_bytes());
  ASSERT_TRUE(public_only);
  // The hash depends on the public keys alone, so a peer that knows just those computes the same
  // one.
  EXPECT_EQ(public_only->hash(), standard_identity().hash());
  EXPECT_FALSE(public_only->has_private_key());
  EXPECT_EQ(fmt::format("{}", public_only->private_key_bytes().error()), "No private key available");
  EXPECT_EQ(public_only->private_key_bytes().error().debug_name(), "NoPrivateKey");
  EXPECT_EQ(public_only->sign(Bytes{1}).error().kind(), IdentityErrorKind::NoPrivateKey);
}

// A wrong length, a value that is not a curve point and a small-order point all give the same
// kind, so callers cannot tell them apart by it.
TEST(IdentityKeys, BadKeysAreInvalidKeyLength) {
  const auto public_key = standard_identity().public_key_bytes();
  EXPECT_EQ(Identity::from_public_key(ByteView(public_key).first(63)).error().kind(),
            IdentityErrorKind::InvalidKeyLength);
  EXPECT_EQ(Identity::from_private_key(Bytes(63)).error().kind(), IdentityErrorKind::InvalidKeyLength);
  // y = 2 has no x on the curve.
  Bytes not_a_point(public_key.begin(), public_key.end());
  std::fill(not_a_point.begin() + 32, not_a_point.end(), 0);
  // The Ed25519 half starts at byte 32 and is little-endian, so with the rest zeroed this byte is
  // the value of y.
  not_a_point[32] = 2;
  EXPECT_EQ(Identity::from_public_key(not_a_point).error().kind(), IdentityErrorKind::InvalidKeyLength);
  // The identity point (y = 1) is on the curve but of small order.
  not_a_point[32] = 1;
  EXPECT_EQ(Identity::from_public_key(not_a_point).error().kind(), IdentityErrorKind::InvalidKeyLength);
}

TEST(IdentityKeys, GeneratedFromTheRandomSourceAndCopiesShareTheKey) {
  // Two sources with the same seed yield the same draws, so equal hashes show that the keys come
  // from the source passed in and nothing else.
  SeededRandom a(1), b(1);
  const Identity first = Identity::generate(a);
  const Identity again = Identity::generate(b);
  EXPECT_EQ(first.hash(), again.hash());
  Identity copy = first;
  EXPECT_EQ(hex(*copy.sign(Bytes{1, 2})), hex(*first.sign(Bytes{1, 2})));
  copy = *Identity::from_public_key(first.public_key_bytes());
  EXPECT_FALSE(copy.has_private_key());
  EXPECT_TRUE(first.has_private_key()) << "replacing a copy leaves the original's key alone";
}

TEST(IdentitySignatures, VerifyAndExplicitProofs) {
  const Identity identity = standard_identity();
  const Identity peer = *Identity::from_public_key(identity.public_key_bytes());
  const Bytes message = {1, 2, 3};
  const auto signature = *identity.sign(message);
  EXPECT_TRUE(peer.verify(message, signature));
  EXPECT_FALSE(peer.verify(Bytes{1, 2, 4}, signature));
  // A signature of the wrong length is simply false, not an error.
  EXPECT_FALSE(peer.verify(message, ByteView(signature).first(63)));

  Hash32 packet_hash{};
  packet_hash.fill(0x77);
  // An explicit proof is the 32-byte packet hash followed by a 64-byte signature, 96 bytes in all.
  const auto proof = identity.prove(packet_hash);
  ASSERT_TRUE(proof);
  EXPECT_EQ(hex(ByteView(*proof).first(32)), hex(packet_hash));
  EXPECT_TRUE(peer.validate_proof(*proof, packet_hash));

  Bytes longer(proof->begin(), proof->end());
  // The length must match exactly: 97 bytes are refused here and 95 below, although both contain
  // most or all of a good proof.
  longer.push_back(0);
  EXPECT_FALSE(peer.validate_proof(longer, packet_hash));
  EXPECT_FALSE(peer.validate_proof(ByteView(*proof).first(95), packet_hash));
  Hash32 other = packet_hash;
  other[0] ^= 1;
  EXPECT_FALSE(peer.validate_proof(*proof, other));
  auto forged = *proof;
  // Byte 40 lies past the 32-byte hash, so this damages the signature and leaves the hash
  // matching.
  forged[40] ^= 1;
  EXPECT_FALSE(peer.validate_proof(forged, packet_hash));
  EXPECT_EQ(peer.prove(packet_hash).error().kind(), IdentityErrorKind::NoPrivateKey);
}

// The receiver holds both private keys, while sender_view is the same identity with its public
// half alone, as a sender would know it. The receiver and the ratchets draw from random in the
// order they are declared.
class IdentityEncryption : public testing::Test {
 protected:
  SeededRandom random{7};
  Identity receiver = Identity::generate(random);
  Identity sender_view = *Identity::from_public_key(receiver.public_key_bytes());
  // Newest first, so a message made for the second entry proves that the search goes on after the
  // first one fails.
  std::vector<Ratchet> ratchets{Ratchet::generate(random, 2000), Ratchet::generate(random, 1000)};
  Bytes plaintext = Bytes(33, 0x61);
};

TEST_F(IdentityEncryption, RatchetsFirstThenTheIdentityKey) {
  // Made for the older ratchet: found second, reported by its id.
  const auto to_older = sender_view.encrypt(plaintext, random, ratchets[1].public_key);
  ASSERT_TRUE(to_older);
  // The last argument says whether the identity key may be tried once the ratchets have failed;
  // false rules it out as the key that opened this.
  const auto opened = receiver.decrypt(*to_older, ratchets, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, plaintext);
  ASSERT_TRUE(opened->ratchet_id);
  EXPECT_EQ(hex(*opened->ratchet_id), hex(ratchets[1].id()));
  // A ratchet's id is the first 10 bytes of SHA-256 over its public key.
  EXPECT_EQ(hex(ratchets[1].id()), hex(ByteView(crypto::sha256(ByteView(ratchets[1].public_key))).first(10)));

  // Made for the identity key: only with fallback allowed.
  const auto to_identity = sender_view.encrypt(plaintext, random);
  ASSERT_TRUE(to_identity);
  EXPECT_EQ(receiver.decrypt(*to_identity, ratchets, false).error().kind(), IdentityErrorKind::DecryptionFailed);
  const auto fallback = receiver.decrypt(*to_identity, ratchets, true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->plaintext, plaintext);
  // An empty ratchet id is how the caller learns that the identity key did the work.
  EXPECT_FALSE(fallback->ratchet_id);

  // A public-only identity has no key to fall back on.
  EXPECT_FALSE(sender_view.decrypt(*to_identity, {}, true));
}

TEST_F(IdentityEncryption, CiphertextSizes) {
  // One byte below the 96 that an empty message takes.
  EXPECT_EQ(receiver.decrypt(Bytes(95), {}, true).error().kind(), IdentityErrorKind::DecryptionFailed);
  const auto empty = sender_view.encrypt({}, random);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 96u) << "ephemeral key and a one-block token";
  EXPECT_TRUE(receiver.decrypt(*empty, {}, true));
}

TEST_F(IdentityEncryption, AnotherIdentityCannotOpenIt) {
  const Identity stranger = Identity::generate(random);
  const auto ciphertext = sender_view.encrypt(plaintext, random);
  // Neither the stranger's own key nor the ratchets fit, because the message was made for the
  // receiver's identity key.
  EXPECT_FALSE(stranger.decrypt(*ciphertext, ratchets, true));
  Bytes tampered = *ciphertext;
  // Past the 32-byte ephemeral key, so the change falls inside the token.
  tampered[50] ^= 1;
  EXPECT_FALSE(receiver.decrypt(tampered, ratchets, true));
}

}  // namespace test_identity
}  // namespace telvane_core::identity
