// Thin wrappers over the published primitives the system signs, verifies,
// derives and draws randomness with. Every wrapper checks its input lengths
// before any arithmetic and reports failures as CryptoError values.
//
// Ownership: inputs are borrowed for the call; results are values or new
// buffers the caller owns (a returned secret is the caller's to wipe, on every
// path with WipeOnExit). Ed25519SigningKey owns its secret (move only) and
// wipes it when destroyed. Thread-safety: every function may run on any thread
// at once, a signing key may sign from several threads at once; the random
// source's health state is shared by the process and the comparison with the
// previous block is kept per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>
#include "common/export.hpp"

#include "crypto/crypto_error.hpp"
#include "crypto/mldsa65.hpp"

namespace crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kMlDsa65SeedSize = mldsa65::kSeedSize;
inline constexpr std::size_t kMlDsa65PublicKeySize = mldsa65::kPublicKeySize;
inline constexpr std::size_t kMlDsa65SignatureSize = mldsa65::kSignatureSize;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 64;  // the seed d || z
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSecretSize = 32;
inline constexpr std::size_t kHkdfSha256MaxOutput = 8160;  // 255 blocks of 32

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using X25519Key = std::array<std::uint8_t, kX25519KeySize>;

// ---- Ed25519 (RFC 8032) ------------------------------------------------------

// RFC 8032 verification, cofactorless: the public key must decode as a point
// (y below p, x = 0 only with a clear sign bit), S must be below L, and the
// encoding of [S]B - [k]A must equal R byte for byte. Small-order points are
// not refused on their own. A signature that fails the math is `false`.
CryptoResult<bool> ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

// The strict form of RFC 8032 verification: as ed25519_verify, and besides a
// public key or an R of small order is refused, and a public key whose y is
// not below p. A 32-byte key and a 64-byte signature are the caller's to
// check; other sizes are `false`. Never fails otherwise.
bool ed25519_verify_strict(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

// An Ed25519 key made from its 32-byte RFC 8032 seed; the secret is wiped
// when the key is destroyed.
class VISTREL_EXPORT Ed25519SigningKey {
public:
    // The seed must be 32 bytes, else InvalidPrivateKey.
    static CryptoResult<Ed25519SigningKey> from_seed(std::span<const std::uint8_t> seed);

    Ed25519SigningKey(Ed25519SigningKey&&) noexcept;
    Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept;
    ~Ed25519SigningKey();

    const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
    // Pure Ed25519, deterministic.
    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

private:
    struct Impl;
    Ed25519SigningKey(std::unique_ptr<Impl> impl, const Ed25519PublicKey& public_key) noexcept;
    std::unique_ptr<Impl> impl_;
    Ed25519PublicKey public_key_{};
};

// ---- ML-DSA-65 (FIPS 204) ----------------------------------------------------

// Held in expanded form; owned by whoever made it.
using MlDsa65SigningKey = mldsa65::SigningKey;

// KeyGen_internal(xi = seed); the seed must be 32 bytes.
CryptoResult<MlDsa65SigningKey> mldsa65_signing_key_from_seed(std::span<const std::uint8_t> seed);
mldsa65::PublicKey mldsa65_public_key(const MlDsa65SigningKey& key);
// Deterministic, empty context.
mldsa65::Signature mldsa65_sign(const MlDsa65SigningKey& key, std::span<const std::uint8_t> message);
// Empty context. A 1952-byte key and a signature that decodes are required;
// a signature that fails the math is `false`.
CryptoResult<bool> mldsa65_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);
// A public key parsed once, its matrix expanded, for a key that checks many
// signatures: most of a check's work from key bytes is that expansion.
using MlDsa65VerifyingKey = mldsa65::VerifyingKey;
// A 1952-byte key is required.
CryptoResult<MlDsa65VerifyingKey> mldsa65_verifying_key(std::span<const std::uint8_t> public_key);
// As mldsa65_verify, with the key parsed: the same answers, failures and texts.
CryptoResult<bool> mldsa65_verify(const MlDsa65VerifyingKey& key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

// ---- HKDF-SHA256 (RFC 5869) --------------------------------------------------

// Extract then Expand. An empty salt means HashLen zero bytes; a length
// above 8160 fails with KdfError; a length of 0 gives an empty result.
CryptoResult<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                                    std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> info, std::size_t length);
std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
CryptoResult<std::vector<std::uint8_t>> hkdf_sha256_expand(std::span<const std::uint8_t> prk,
                                                           std::span<const std::uint8_t> info, std::size_t length);

// ---- Random source -----------------------------------------------------------

// The gated draws. Before the first one, a start-up health test runs on 1024
// bytes from the operating system (repetition count over 32-byte blocks and
// an adaptive proportion test over bytes); every gated draw also compares each
// 32-byte block with the previous one drawn on the same thread. A failed test
// marks the source failed for the life of the process, after which every
// gated draw is refused with RngHealthCheck.
CryptoResult<void> os_rng_fill(std::span<std::uint8_t> buffer);
CryptoResult<std::vector<std::uint8_t>> random_bytes(std::size_t count);
bool rng_healthy() noexcept;

// An ungated draw, for operations that have no error result (key generation,
// encapsulation). It never returns weak bytes: if the operating system's
// source fails, the process is aborted with a message on stderr.
void os_rng_fill_ungated(std::span<std::uint8_t> buffer);

// ---- X25519 (RFC 7748) -------------------------------------------------------

struct X25519KeyPair {
    X25519Key secret_key;
    X25519Key public_key;
};

// A fresh secret from the ungated source and its public key X25519(secret, 9).
X25519KeyPair x25519_generate();
X25519Key x25519_public_key(std::span<const std::uint8_t, kX25519KeySize> secret_key);
// X25519(secret, peer): the scalar is clamped and bit 255 of u masked, as the
// RFC prescribes. The result is used as computed: an all-zero output (a
// low-order peer key) is returned, not refused.
X25519Key x25519(std::span<const std::uint8_t, kX25519KeySize> secret_key,
                 std::span<const std::uint8_t, kX25519KeySize> peer_public_key);

// ---- ML-KEM-768 (FIPS 203) ---------------------------------------------------

struct MlKem768KeyPair {
    std::array<std::uint8_t, kMlKem768DecapsulationKeySize> decapsulation_key;  // d || z
    std::array<std::uint8_t, kMlKem768EncapsulationKeySize> encapsulation_key;
};

struct MlKem768Encapsulation {
    std::array<std::uint8_t, kMlKem768CiphertextSize> ciphertext;
    std::array<std::uint8_t, kMlKem768SharedSecretSize> shared_secret;
};

MlKem768KeyPair mlkem768_generate();
// The FIPS 203 encapsulation key check (section 7.2): 1184 bytes, and every
// 12-bit coefficient below q. Both sides of an exchange run it on the key the
// session key is bound to.
CryptoResult<void> mlkem768_check_encapsulation_key(std::span<const std::uint8_t> encapsulation_key);
CryptoResult<MlKem768Encapsulation> mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key);
// Implicit rejection: a well-sized wrong ciphertext gives a pseudo-random secret.
CryptoResult<std::array<std::uint8_t, kMlKem768SharedSecretSize>> mlkem768_decapsulate(
    std::span<const std::uint8_t> decapsulation_key, std::span<const std::uint8_t> ciphertext);

// ---- Helpers -----------------------------------------------------------------

// Constant time in the contents; different lengths compare unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
// Overwrites secret bytes in a way the compiler cannot drop.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;

// Wipes a secret when the scope ends, on every return path. Given a vector, it
// wipes what the vector holds at that moment, so a buffer filled or replaced
// after the guard was made is covered too.
class WipeOnExit {
public:
    explicit WipeOnExit(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    explicit WipeOnExit(std::vector<std::uint8_t>& bytes) noexcept : vector_(&bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { secure_wipe(vector_ != nullptr ? std::span<std::uint8_t>(*vector_) : bytes_); }

private:
    std::span<std::uint8_t> bytes_;
    std::vector<std::uint8_t>* vector_ = nullptr;
};

}  // namespace crypto
