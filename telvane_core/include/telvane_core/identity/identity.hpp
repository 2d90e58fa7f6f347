// A mesh identity: an X25519 key pair for key agreement and an Ed25519 key
// pair for signatures, addressed by its 16-byte hash (SHA-256 over the two
// public keys, truncated). Peers' identities hold public keys only; the
// node's own hold the private halves too.
//
// Byte forms: public key = X25519 public (32) || Ed25519 public (32);
// private key = X25519 private (32) || Ed25519 seed (32). Payloads addressed
// to an identity are ephemeral X25519 public key (32) || token
// (identity/token.hpp), keyed by HKDF-SHA256 over the X25519 shared secret
// with the identity hash as salt.
//
// Copies of an identity share its private part; the secret bytes are wiped
// when the last holder is dropped, and a holder that is assigned over lets go
// of its share at once. Immutable after creation, so safe to read from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "crypto/primitives.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::identity {

inline constexpr std::size_t kPublicKeySize = 64;
inline constexpr std::size_t kPrivateKeySize = 64;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kProofSize = 96;
// Ephemeral public key (32) and the smallest token (64).
inline constexpr std::size_t kMinCiphertextSize = 96;

using X25519Key = crypto::X25519Key;
using Ed25519PublicKey = crypto::Ed25519PublicKey;
using Signature = crypto::Ed25519Signature;
using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;
using PrivateKeyBytes = SecretBytes<kPrivateKeySize>;
using Proof = std::array<std::uint8_t, kProofSize>;

enum class IdentityErrorKind : std::uint8_t {
  InvalidKeyLength,
  InvalidSignature,
  DecryptionFailed,
  NoPrivateKey,
  EncryptionFailed
};

namespace identity_error {
using InvalidKeyLength = FixedCase<IdentityErrorKind::InvalidKeyLength, "Invalid key length">;
using InvalidSignature = FixedCase<IdentityErrorKind::InvalidSignature, "Invalid signature">;
using DecryptionFailed = FixedCase<IdentityErrorKind::DecryptionFailed, "Decryption failed">;
using NoPrivateKey = FixedCase<IdentityErrorKind::NoPrivateKey, "No private key available">;
using EncryptionFailed = FixedCase<IdentityErrorKind::EncryptionFailed, "Encryption failed">;
}  // namespace identity_error

class IdentityError : public common::ErrorCases<identity_error::InvalidKeyLength, identity_error::InvalidSignature,
                                                identity_error::DecryptionFailed, identity_error::NoPrivateKey,
                                                identity_error::EncryptionFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // "InvalidKeyLength", "NoPrivateKey", ...: the name storage errors carry.
  std::string_view debug_name() const noexcept;
};

// SHA-256 over the X25519 then the Ed25519 public key, first 16 bytes.
Hash16 identity_hash(std::span<const std::uint8_t, 32> x25519_public, std::span<const std::uint8_t, 32> ed25519_public);

// Whether 32 bytes are an Ed25519 public key this system accepts: a
// canonical encoding of a point of the prime-order subgroup. Small-order
// (torsion) points are refused: a key of that kind lets anyone forge
// signatures under it.
bool is_valid_ed25519_public_key(ByteView key) noexcept;

class Identity;

// An Ed25519 signing key shared by the holders it was handed to (an identity,
// the links it accepts); its secret is wiped when the last one drops it.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  // Draws the 32-byte seed from `random`.
  static SigningKey generate(RandomSource& random);

  Signature sign(ByteView message) const;
  const Ed25519PublicKey& public_key() const noexcept { return key_->public_key(); }

 private:
  friend class Identity;
  explicit SigningKey(std::shared_ptr<const crypto::Ed25519SigningKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const crypto::Ed25519SigningKey> key_;
};

// A destination's ratchet: an X25519 key pair that announces advertise, so
// that senders can encrypt to a key that is later dropped (forward secrecy).
struct Ratchet {
  SecretBytes<32> private_key;
  X25519Key public_key{};
  std::uint64_t created_ms = 0;

  // Derives the public key from the private one.
  static Ratchet from_private_key(std::span<const std::uint8_t, 32> private_key, std::uint64_t created_ms);
  // Draws the private key from `random`.
  static Ratchet generate(RandomSource& random, std::uint64_t created_ms);
  // First 10 bytes of SHA-256 over the public key.
  Hash10 id() const;
};

Hash10 ratchet_id(std::span<const std::uint8_t, 32> ratchet_public_key);

// What Identity::decrypt found: the plaintext and, when a ratchet key opened
// it, that ratchet's id.
struct Decrypted {
  Bytes plaintext;
  std::optional<Hash10> ratchet_id;
};

class Identity {
 public:
  // Fresh X25519 and Ed25519 secrets drawn from `random`.
  static Identity generate(RandomSource& random);
  // 64 bytes: X25519 public || Ed25519 public.
  static common::Result<Identity, IdentityError> from_public_key(ByteView public_key);
  // A public-only identity; an Ed25519 key that is not a valid point is
  // InvalidKeyLength, as is any length but 32.
  static common::Result<Identity, IdentityError> from_key_parts(ByteView x25519_public, ByteView ed25519_public);
  // 64 bytes: X25519 private || Ed25519 seed.
  static common::Result<Identity, IdentityError> from_private_key(ByteView private_key);

  const Hash16& hash() const noexcept { return hash_; }
  const X25519Key& x25519_public_key() const noexcept { return x25519_public_; }
  const Ed25519PublicKey& ed25519_public_key() const noexcept { return ed25519_public_; }
  PublicKeyBytes public_key_bytes() const noexcept;
  bool has_private_key() const noexcept { return private_ != nullptr; }
  // The 64-byte private key form, or NoPrivateKey.
  common::Result<PrivateKeyBytes, IdentityError> private_key_bytes() const;
  // The identity's signing key (shared, not copied), when it holds one.
  std::optional<SigningKey> signing_key() const;

  common::Result<Signature, IdentityError> sign(ByteView message) const;
  // False for a signature that is not 64 bytes or does not verify.
  bool verify(ByteView message, ByteView signature) const;
  // The 96-byte explicit proof: the 32-byte hash, then its signature.
  common::Result<Proof, IdentityError> prove(ByteView packet_hash) const;
  // True only for a 96-byte proof whose first 32 bytes equal `packet_hash`
  // and whose signature over them verifies.
  bool validate_proof(ByteView proof, ByteView packet_hash) const;

  // Encrypts to this identity: to `ratchet_public_key` when one is given (the
  // destination's latest announced ratchet), else to the identity's own
  // X25519 key. Returns ephemeral public key || token.
  common::Result<Bytes, IdentityError> encrypt(ByteView plaintext, RandomSource& random,
                                               const std::optional<X25519Key>& ratchet_public_key = {}) const;
  // Tries the ratchets in order (newest first), then, when `allow_fallback`
  // and the identity holds its private key, the identity's own key. Every
  // failure is DecryptionFailed.
  common::Result<Decrypted, IdentityError> decrypt(ByteView ciphertext, std::span<const Ratchet> ratchets,
                                                   bool allow_fallback) const;
  // One attempt with one X25519 private key.
  common::Result<Bytes, IdentityError> decrypt_with_key(std::span<const std::uint8_t, 32> private_key,
                                                        std::span<const std::uint8_t, 32> ephemeral_public,
                                                        ByteView token) const;

 private:
  struct PrivatePart;
  Identity(const X25519Key& x25519_public, const Ed25519PublicKey& ed25519_public,
           std::shared_ptr<const PrivatePart> private_part);

  X25519Key x25519_public_{};
  Ed25519PublicKey ed25519_public_{};
  Hash16 hash_{};
  std::shared_ptr<const PrivatePart> private_;
};

// The token key of a payload for `identity_hash`: HKDF-SHA256 over the X25519
// shared secret, salted with the identity hash, 64 bytes.
SecretBytes<64> derive_token_key(ByteView shared_secret, ByteView salt);

}  // namespace telvane_core::identity
