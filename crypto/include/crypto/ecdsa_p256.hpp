// ECDSA over P-256 with SHA-256 and deterministic nonces (RFC 6979).
//
// A private key owns its scalar, moves but never copies, and wipes it when
// destroyed. Signing and verification borrow their inputs for the call and
// return values the caller owns. A key is immutable once made and each call
// builds its own working state, so one key may sign from several threads at
// once; the free functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/crypto_error.hpp"

namespace crypto {

inline constexpr std::size_t kEcdsaP256ScalarSize = 32;
inline constexpr std::size_t kEcdsaP256UncompressedKeySize = 65;  // 0x04 || X || Y
inline constexpr std::size_t kEcdsaP256CompressedKeySize = 33;    // 0x02/0x03 || X
inline constexpr std::size_t kEcdsaP256SignatureSize = 64;        // r || s, big-endian

using EcdsaP256Signature = std::array<std::uint8_t, kEcdsaP256SignatureSize>;
using EcdsaP256Scalar = std::array<std::uint8_t, kEcdsaP256ScalarSize>;

class EcdsaP256PrivateKey {
public:
    // d as a 32-byte big-endian integer; refuses any other length, 0 and d >= n.
    static CryptoResult<EcdsaP256PrivateKey> from_scalar(std::span<const std::uint8_t> scalar);

    EcdsaP256PrivateKey(EcdsaP256PrivateKey&&) noexcept;
    EcdsaP256PrivateKey& operator=(EcdsaP256PrivateKey&&) noexcept;
    ~EcdsaP256PrivateKey();  // wipes d

    std::array<std::uint8_t, kEcdsaP256UncompressedKeySize> public_key_uncompressed() const;
    std::array<std::uint8_t, kEcdsaP256CompressedKeySize> public_key_compressed() const;

    // SHA-256 of the message, RFC 6979 nonce; s as computed (no low-s rule).
    EcdsaP256Signature sign(std::span<const std::uint8_t> message) const;
    // The same over a digest the caller computed with SHA-256.
    EcdsaP256Signature sign_digest(std::span<const std::uint8_t, 32> digest) const;
    // The nonce signing this digest uses: the first RFC 6979 section 3.2
    // candidate k with 1 <= k < n that gives non-zero r and s.
    EcdsaP256Scalar deterministic_nonce(std::span<const std::uint8_t, 32> digest) const;

private:
    struct Impl;
    explicit EcdsaP256PrivateKey(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// Verifies an r || s signature over SHA-256 of the message. The public key is
// SEC1, uncompressed (65 bytes) or compressed (33 bytes), and must be a point
// of the curve, else InvalidPublicKey; a signature of another length is
// InvalidSignature. r or s outside 1..n-1, or a failed equation, is `false`.
CryptoResult<bool> ecdsa_p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature);
CryptoResult<bool> ecdsa_p256_verify_digest(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t, 32> digest,
                                            std::span<const std::uint8_t> signature);

// Re-encodes a SEC1 public key (either form) uncompressed, checking it.
CryptoResult<std::array<std::uint8_t, kEcdsaP256UncompressedKeySize>> ecdsa_p256_uncompressed_public_key(
    std::span<const std::uint8_t> public_key);

// r || s to the DER SEQUENCE of two INTEGERs, and back. The parser accepts
// strict DER only (minimal lengths and integers, no trailing bytes) with r
// and s non-negative and at most 32 bytes each, else InvalidSignature.
std::vector<std::uint8_t> ecdsa_signature_to_der(std::span<const std::uint8_t, kEcdsaP256SignatureSize> signature);
CryptoResult<EcdsaP256Signature> ecdsa_signature_from_der(std::span<const std::uint8_t> der);

}  // namespace crypto
