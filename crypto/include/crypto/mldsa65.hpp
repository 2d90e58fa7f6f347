// ML-DSA-65 (FIPS 204): key generation from a seed, pure deterministic
// signing, verification, and the internal forms used by test vectors.
//
// Ownership: a SigningKey or VerifyingKey owns its precomputed state (move
// only); a SigningKey wipes its secret when destroyed. Inputs are borrowed for
// the call, signatures and keys returned by value. Thread-safety: keys are
// immutable once made, so one key may sign or verify from several threads at
// once; the free functions are safe from any thread. The backend is one choice
// for the whole process (set_backend affects every thread's later calls; only
// tests and benchmarks change it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

#include "crypto/simd_backend.hpp"

namespace crypto::mldsa65 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 1952;
inline constexpr std::size_t kSecretKeySize = 4032;
inline constexpr std::size_t kSignatureSize = 3309;
inline constexpr std::size_t kRndSize = 32;
inline constexpr std::size_t kMuSize = 64;
inline constexpr std::size_t kMaxContextSize = 255;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using SecretKey = std::array<std::uint8_t, kSecretKeySize>;  // the expanded FIPS 204 encoding
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Mu = std::array<std::uint8_t, kMuSize>;

namespace error {
// "ML-DSA-65 context is {length} bytes, at most 255"
struct ContextTooLong {
    static constexpr std::string_view kind = "context_too_long";
    std::size_t length = 0;
    std::string message() const;
};
// Wrong length, coefficients out of range, or t0/tr inconsistent with the
// key's own rho, s1 and s2.
struct BadSecretKey {
    static constexpr std::string_view kind = "bad_secret_key";
    std::size_t length = 0;
    std::string message() const;
};
// "ML-DSA-65 public key is {length} bytes, expected 1952"
struct BadPublicKey {
    static constexpr std::string_view kind = "bad_public_key";
    std::size_t length = 0;
    std::string message() const;
};
}  // namespace error

class Error : public common::ErrorCases<error::ContextTooLong, error::BadSecretKey, error::BadPublicKey> {
public:
    using ErrorCases::ErrorCases;
    std::string message() const;
};

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;
};

namespace detail {
struct SecretState;
struct PublicState;
}  // namespace detail

// A signing key with everything signing needs precomputed (the matrix A and
// the secret vectors in NTT form), so repeated signing only does the signing
// loop. Secret material is wiped when the key is destroyed.
class SigningKey {
public:
    // ML-DSA.KeyGen_internal from the 32-byte seed xi.
    static SigningKey from_seed(std::span<const std::uint8_t, kSeedSize> xi);
    // Imports a 4032-byte secret key; refuses out-of-range coefficients and a
    // key whose t0 or tr do not match its own rho, s1 and s2.
    static tl::expected<SigningKey, Error> from_secret_key(std::span<const std::uint8_t> sk);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    const PublicKey& public_key() const noexcept;
    SecretKey secret_key() const;

    // Pure ML-DSA, deterministic (rnd = 32 zero bytes).
    tl::expected<Signature, Error> sign(std::span<const std::uint8_t> msg,
                                        std::span<const std::uint8_t> ctx = {}) const;
    // Pure ML-DSA with caller-chosen randomness (hedged signing).
    tl::expected<Signature, Error> sign(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> ctx,
                                        std::span<const std::uint8_t, kRndSize> rnd) const;
    // ML-DSA.Sign_internal on an already formatted message M'.
    Signature sign_internal(std::span<const std::uint8_t> message_prime,
                            std::span<const std::uint8_t, kRndSize> rnd) const;
    // Sign_internal with the message representative mu supplied by the caller.
    Signature sign_mu(std::span<const std::uint8_t, kMuSize> mu, std::span<const std::uint8_t, kRndSize> rnd) const;

private:
    explicit SigningKey(std::unique_ptr<detail::SecretState> state) noexcept;
    std::unique_ptr<detail::SecretState> state_;
};

// A parsed public key with the matrix A expanded once, for repeated checks.
class VerifyingKey {
public:
    static tl::expected<VerifyingKey, Error> from_bytes(std::span<const std::uint8_t> pk);

    VerifyingKey(VerifyingKey&&) noexcept;
    VerifyingKey& operator=(VerifyingKey&&) noexcept;
    ~VerifyingKey();

    const PublicKey& bytes() const noexcept;

    // False for a wrong-length or malformed signature or a context over 255 bytes.
    bool verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig,
                std::span<const std::uint8_t> ctx = {}) const noexcept;
    bool verify_internal(std::span<const std::uint8_t> message_prime, std::span<const std::uint8_t> sig) const noexcept;
    bool verify_mu(std::span<const std::uint8_t, kMuSize> mu, std::span<const std::uint8_t> sig) const noexcept;

private:
    explicit VerifyingKey(std::unique_ptr<detail::PublicState> state) noexcept;
    std::unique_ptr<detail::PublicState> state_;
};

// ML-DSA.KeyGen_internal returning the encoded keys.
KeyPair keygen_internal(std::span<const std::uint8_t, kSeedSize> xi);
SigningKey keygen_from_seed(std::span<const std::uint8_t, kSeedSize> xi);

// One-shot verification; false for any wrong length (key, signature) or a
// context over 255 bytes.
bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig,
            std::span<const std::uint8_t> ctx = {}) noexcept;
bool verify_internal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message_prime,
                     std::span<const std::uint8_t> sig) noexcept;

// The checks on a signature that need no key: length, hint encoding (counts
// bounded by omega and non-decreasing, indices increasing, unused slots zero)
// and |z| < gamma1 - beta. verify() makes them too.
bool signature_well_formed(std::span<const std::uint8_t> sig) noexcept;

// Which arithmetic runs. `automatic` picks AVX2 when the CPU has it; tests
// force `portable` to cover both. Returns false, changing nothing, when the
// CPU lacks the requested instructions.
using Backend = SimdBackend;
bool set_backend(Backend backend) noexcept;
Backend active_backend() noexcept;  // never `automatic`

}  // namespace crypto::mldsa65
