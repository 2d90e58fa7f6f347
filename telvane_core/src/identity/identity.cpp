/*
 * Holds an X25519 key for encryption and an Ed25519 key for signatures under one 16-byte hash,
 * with or without their private halves. Public-only identities are built through from_key_parts()
 * and full ones through from_private_key(). encrypt() agrees on a secret between a fresh ephemeral
 * key and the recipient's ratchet or long-term key, stretches it with derive_token_key() and
 * writes the ephemeral public key ahead of the token. decrypt() repeats the agreement with each
 * held ratchet, then with the long-term key if allowed.
 */
#include "telvane_core/identity/identity.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "crypto/sha.hpp"
#include "telvane_core/identity/token.hpp"

namespace telvane_core::identity {

namespace {

constexpr std::size_t kKeyHalf = 32;
constexpr std::size_t kEphemeralKeySize = 32;

common::unexpected<IdentityError> identity_failure(IdentityError error) {
  return common::unexpected<IdentityError>(error);
}

// A static local is initialised once even when threads arrive together. sodium_init returns 1 when
// the library was already set up, so 0 and 1 both count as ready.
void ensure_sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fprintf(stderr, "telvane_core: libsodium failed to initialise\n");
    std::abort();
  }
}

std::shared_ptr<const crypto::Ed25519SigningKey> signing_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  auto key = crypto::Ed25519SigningKey::from_seed(seed);
  // A 32-byte seed is the only way from_seed can fail.
  if (!key) std::abort();
  return std::make_shared<const crypto::Ed25519SigningKey>(std::move(*key));
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace

// The secret half, null in a public-only identity. It is held through a pointer to const, so the
// keys stay fixed once from_private_key() has filled it. The seed is kept beside the signing key
// so that private_key_bytes() can give it back.
struct Identity::PrivatePart {
  SecretBytes<32> x25519_private;
  SecretBytes<32> ed25519_seed;
  std::shared_ptr<const crypto::Ed25519SigningKey> signing;
};

std::string IdentityError::message() const { return common::case_message(*this); }

std::string_view IdentityError::debug_name() const noexcept {
  switch (kind()) {
    case IdentityErrorKind::InvalidKeyLength: return "InvalidKeyLength";
    case IdentityErrorKind::InvalidSignature: return "InvalidSignature";
    case IdentityErrorKind::DecryptionFailed: return "DecryptionFailed";
    case IdentityErrorKind::NoPrivateKey: return "NoPrivateKey";
    case IdentityErrorKind::EncryptionFailed: return "EncryptionFailed";
  }
  return "Unknown";
}

// The order, X25519 first, is part of the identity: swapping the halves would give a different
// hash.
Hash16 identity_hash(std::span<const std::uint8_t, 32> x25519_public,
                     std::span<const std::uint8_t, 32> ed25519_public) {
  crypto::Sha256 hasher;
  hasher.update(x25519_public).update(ed25519_public);
  return array_of<16>(hasher.finish());
}

bool is_valid_ed25519_public_key(ByteView key) noexcept {
  // libsodium reads 32 bytes from the bare pointer, so the length must be checked first.
  if (key.size() != crypto::kEd25519PublicKeySize) return false;
  ensure_sodium_ready();
  // Refuses encodings that are not points of the main subgroup, small-order points included, so a
  // key of the right length can still be rejected.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  return SigningKey(signing_key_from_seed(seed));
}

SigningKey SigningKey::generate(RandomSource& random) {
  SecretBytes<32> seed;
  random.fill(seed.mutable_view());
  return from_seed(seed.view());
}

Signature SigningKey::sign(ByteView message) const { return key_->sign(message); }

Hash10 ratchet_id(std::span<const std::uint8_t, 32> ratchet_public_key) {
  return array_of<10>(crypto::sha256(ByteView(ratchet_public_key)));
}

Ratchet Ratchet::from_private_key(std::span<const std::uint8_t, 32> private_key, std::uint64_t created_ms) {
  Ratchet ratchet;
  ratchet.private_key = SecretBytes<32>(private_key);
  // The public half is recomputed from the private one, so the two cannot disagree, also for
  // ratchets loaded from storage.
  ratchet.public_key = crypto::x25519_public_key(private_key);
  ratchet.created_ms = created_ms;
  return ratchet;
}

Ratchet Ratchet::generate(RandomSource& random, std::uint64_t created_ms) {
  SecretBytes<32> secret;
  random.fill(secret.mutable_view());
  return from_private_key(secret.view(), created_ms);
}

Hash10 Ratchet::id() const { return ratchet_id(public_key); }

// Runs HKDF-SHA256 with an empty info field; the 64 bytes are two 32-byte output blocks. Sender
// and receiver must pass the same salt, here the recipient's identity hash, or their keys differ.
SecretBytes<64> derive_token_key(ByteView shared_secret, ByteView salt) {
  auto derived = crypto::hkdf_sha256(shared_secret, salt, {}, kTokenKeySize);
  // 64 bytes is far below HKDF's limit of 255 blocks.
  if (!derived || derived->size() != kTokenKeySize) std::abort();
  // Clears the intermediate buffer on return, after its content has been copied into the result.
  crypto::WipeOnExit wipe(*derived);
  return SecretBytes<64>(std::span<const std::uint8_t, 64>(derived->data(), kTokenKeySize));
}

Identity::Identity(const X25519Key& x25519_public, const Ed25519PublicKey& ed25519_public,
                   std::shared_ptr<const PrivatePart> private_part)
    : x25519_public_(x25519_public),
      ed25519_public_(ed25519_public),
      hash_(identity_hash(x25519_public, ed25519_public)),
      private_(std::move(private_part)) {}

// Of the 64 random bytes, the first 32 become the X25519 private key and the last 32 the Ed25519
// seed.
Identity Identity::generate(RandomSource& random) {
  SecretBytes<kPrivateKeySize> secret;
  random.fill(secret.mutable_view());
  // 64 bytes cannot fail.
  return *from_private_key(secret.view());
}

common::Result<Identity, IdentityError> Identity::from_public_key(ByteView public_key) {
  if (public_key.size() != kPublicKeySize) return identity_failure(identity_error::InvalidKeyLength{});
  return from_key_parts(public_key.first(kKeyHalf), public_key.subspan(kKeyHalf));
}

// An Ed25519 half that is not a valid point is reported as InvalidKeyLength too, so that error
// does not prove the size was wrong.
common::Result<Identity, IdentityError> Identity::from_key_parts(ByteView x25519_public, ByteView ed25519_public) {
  if (x25519_public.size() != kKeyHalf || !is_valid_ed25519_public_key(ed25519_public)) {
    return identity_failure(identity_error::InvalidKeyLength{});
  }
  // The null private part marks the identity as public-only: sign() and private_key_bytes() then
  // answer NoPrivateKey.
  return Identity(array_of<32>(x25519_public), array_of<32>(ed25519_public), nullptr);
}

common::Result<Identity, IdentityError> Identity::from_private_key(ByteView private_key) {
  if (private_key.size() != kPrivateKeySize) return identity_failure(identity_error::InvalidKeyLength{});
  auto part = std::make_shared<PrivatePart>();
  part->x25519_private = SecretBytes<32>(std::span<const std::uint8_t, 32>(private_key.data(), kKeyHalf));
  part->ed25519_seed = SecretBytes<32>(std::span<const std::uint8_t, 32>(private_key.data() + kKeyHalf, kKeyHalf));
  // Needs the seed stored above, and supplies the Ed25519 public key read below.
  part->signing = signing_key_from_seed(part->ed25519_seed.view());
  const X25519Key x25519_public = crypto::x25519_public_key(part->x25519_private.view());
  const Ed25519PublicKey ed25519_public = part->signing->public_key();
  return Identity(x25519_public, ed25519_public, std::move(part));
}

PublicKeyBytes Identity::public_key_bytes() const noexcept {
  PublicKeyBytes out{};
  std::copy(x25519_public_.begin(), x25519_public_.end(), out.begin());
  std::copy(ed25519_public_.begin(), ed25519_public_.end(), out.begin() + kKeyHalf);
  return out;
}

// Writes the layout from_private_key() reads, X25519 key then seed, so the result can rebuild the
// same identity.
common::Result<PrivateKeyBytes, IdentityError> Identity::private_key_bytes() const {
  if (!private_) return identity_failure(identity_error::NoPrivateKey{});
  PrivateKeyBytes out;
  const auto x = private_->x25519_private.view();
  const auto seed = private_->ed25519_seed.view();
  std::copy(x.begin(), x.end(), out.mutable_view().begin());
  std::copy(seed.begin(), seed.end(), out.mutable_view().begin() + kKeyHalf);
  return out;
}

std::optional<SigningKey> Identity::signing_key() const {
  if (!private_) return std::nullopt;
  // Shares ownership of the key object, so the returned key still works after this identity is
  // gone.
  return SigningKey(private_->signing);
}

common::Result<Signature, IdentityError> Identity::sign(ByteView message) const {
  if (!private_) return identity_failure(identity_error::NoPrivateKey{});
  return private_->signing->sign(message);
}

bool Identity::verify(ByteView message, ByteView signature) const {
  if (signature.size() != kSignatureSize) return false;
  const auto verified = crypto::ed25519_verify(ed25519_public_, message, signature);
  // An error from the crypto layer counts as a failed check, the same as a signature that does not
  // match.
  return verified && *verified;
}

// Meant for a 32-byte packet hash: the proof holds the hash in bytes 0 to 31 and its signature in
// bytes 32 to 95.
common::Result<Proof, IdentityError> Identity::prove(ByteView packet_hash) const {
  auto signature = sign(packet_hash);
  if (!signature) return identity_failure(signature.error());
  Proof proof{};
  std::copy_n(packet_hash.begin(), std::min<std::size_t>(packet_hash.size(), 32), proof.begin());
  std::copy(signature->begin(), signature->end(), proof.begin() + 32);
  return proof;
}

bool Identity::validate_proof(ByteView proof, ByteView packet_hash) const {
  if (proof.size() != kProofSize) return false;
  const auto proved = proof.first(32);
  // The hash inside the proof must be the one expected. Without this comparison a genuine proof
  // for another packet would pass the signature check.
  if (packet_hash.size() != 32 || !std::equal(proved.begin(), proved.end(), packet_hash.begin())) return false;
  return verify(proved, proof.subspan(32));
}

common::Result<Bytes, IdentityError> Identity::encrypt(ByteView plaintext, RandomSource& random,
                                                       const std::optional<X25519Key>& ratchet_public_key) const {
  SecretBytes<32> ephemeral;
  random.fill(ephemeral.mutable_view());
  const X25519Key ephemeral_public = crypto::x25519_public_key(ephemeral.view());
  // A ratchet replaces only the key agreed with. The salt below stays the identity's hash, which
  // is why decrypt_with_key() uses hash_ for ratchets as well.
  const X25519Key& target = ratchet_public_key ? *ratchet_public_key : x25519_public_;
  X25519Key shared = crypto::x25519(ephemeral.view(), target);
  crypto::WipeOnExit wipe_shared{std::span<std::uint8_t>(shared)};
  const SecretBytes<64> key = derive_token_key(shared, hash_);
  std::array<std::uint8_t, kTokenIvSize> iv{};
  random.fill(iv);

  // Sized for the ephemeral key plus the token, then cut to what was really written.
  Bytes out(kEphemeralKeySize + token_size(plaintext.size()));
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
  auto written = token::encrypt(key.view(), iv, plaintext, std::span<std::uint8_t>(out).subspan(kEphemeralKeySize));
  if (!written) return identity_failure(identity_error::EncryptionFailed{});
  out.resize(kEphemeralKeySize + *written);
  return out;
}

common::Result<Bytes, IdentityError> Identity::decrypt_with_key(std::span<const std::uint8_t, 32> private_key,
                                                                std::span<const std::uint8_t, 32> ephemeral_public,
                                                                ByteView token) const {
  // The agreement is symmetric: the recipient's private key with the ephemeral public key yields
  // the secret that encrypt() got from the opposite halves.
  X25519Key shared = crypto::x25519(private_key, ephemeral_public);
  crypto::WipeOnExit wipe_shared{std::span<std::uint8_t>(shared)};
  const SecretBytes<64> key = derive_token_key(shared, hash_);
  auto plaintext = token::decrypt(key.view(), token);
  if (!plaintext) return identity_failure(identity_error::DecryptionFailed{});
  return std::move(*plaintext);
}

common::Result<Decrypted, IdentityError> Identity::decrypt(ByteView ciphertext, std::span<const Ratchet> ratchets,
                                                           bool allow_fallback) const {
  // Must come first, as the fixed-size view of the ephemeral key below reads 32 bytes without a
  // check.
  if (ciphertext.size() < kMinCiphertextSize) return identity_failure(identity_error::DecryptionFailed{});
  const std::span<const std::uint8_t, 32> ephemeral_public(ciphertext.data(), kEphemeralKeySize);
  const ByteView token = ciphertext.subspan(kEphemeralKeySize);
  // Nothing in the ciphertext says which key was used, so the keys are tried in order. A wrong key
  // shows up as a refused token, and a longer list costs one key agreement more per miss.
  for (const Ratchet& ratchet : ratchets) {
    auto plaintext = decrypt_with_key(ratchet.private_key.view(), ephemeral_public, token);
    if (plaintext) return Decrypted{std::move(*plaintext), ratchet.id()};
  }
  if (allow_fallback && private_) {
    auto plaintext = decrypt_with_key(private_->x25519_private.view(), ephemeral_public, token);
    // The empty id tells the caller that no ratchet was involved; Destination::decrypt() relies on
    // it for enforcement.
    if (plaintext) return Decrypted{std::move(*plaintext), std::nullopt};
  }
  return identity_failure(identity_error::DecryptionFailed{});
}

}  // namespace telvane_core::identity
