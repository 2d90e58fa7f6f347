// Key grants: one 32-byte data-encryption key (DEK) sealed with AES-256-GCM
// under a key-encryption key (KEK) that only the recipient can re-derive:
// from an ephemeral X25519 agreement (version 1) or from X25519 together with
// ML-KEM-768 (version 2, required for streaming epoch DEKs).
//
// Ownership: the DEK and KEK are SecretBytes the caller owns, each copy wiped
// when it goes; keys and DEKs passed in are borrowed for the call and never
// kept. Wraps are plain values. Thread-safety: no shared state beyond the
// process's random source; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "crypto/aead.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/kex.hpp"
#include "crypto/primitives.hpp"

namespace crypto::key_grant {

inline constexpr std::string_view kV1Label = "velq-key-grant/v1";
inline constexpr std::string_view kV2Label = "velq-key-grant/v2";
inline constexpr std::size_t kDekSize = 32;
inline constexpr std::size_t kWrappedDekSize = kDekSize + kAes256GcmTagSize;

using Dek = SecretBytes<kDekSize>;
using Kek = SecretBytes<kAes256GcmKeySize>;
using Nonce = std::array<std::uint8_t, kAes256GcmNonceSize>;

struct KeyGrantWrap {
    std::vector<std::uint8_t> ciphertext;  // sealed DEK followed by the tag
    X25519Key ephemeral_public_key{};
    Nonce nonce{};
};

struct KeyGrantWrapV2 {
    std::vector<std::uint8_t> ml_kem_ciphertext;  // 1088 bytes when made here
    std::vector<std::uint8_t> ciphertext;
    X25519Key ephemeral_public_key{};
    Nonce nonce{};
};

// KeyGrantError's kinds: each case's position in its list.
enum class KeyGrantErrorKind : std::uint8_t { Crypto, DekLength, AeadTagMismatch };

namespace grant_error {
// "key_grant crypto: {error}"
struct Crypto {
    static constexpr KeyGrantErrorKind kind = KeyGrantErrorKind::Crypto;
    CryptoError error;
    std::string message() const;
};
// "key_grant unwrap: expected 32-byte DEK, got {length} bytes"
struct DekLength {
    static constexpr KeyGrantErrorKind kind = KeyGrantErrorKind::DekLength;
    std::size_t length;
    std::string message() const;
};
// "key_grant unwrap: AEAD tag mismatch (...)"
struct AeadTagMismatch {
    static constexpr KeyGrantErrorKind kind = KeyGrantErrorKind::AeadTagMismatch;
    std::string message() const;
};
}  // namespace grant_error

// Built from a CryptoError too, which it wraps whole.
class KeyGrantError
    : public common::ErrorCases<grant_error::Crypto, grant_error::DekLength, grant_error::AeadTagMismatch> {
public:
    using ErrorCases::ErrorCases;
    std::string message() const;
};

template <typename T>
using GrantResult = tl::expected<T, KeyGrantError>;

// HKDF-SHA256 key schedules of the grants: the exchange's schedules with the
// grant labels.
CryptoResult<Kek> derive_kek_v1(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub);
CryptoResult<Kek> derive_kek_v2(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                std::span<const std::uint8_t, kMlKem768SharedSecretSize> ss_k,
                                std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
                                std::span<const std::uint8_t> ml_kem_ciphertext,
                                std::span<const std::uint8_t> recipient_mlkem768_pub);

// Fresh ephemeral key and nonce on every call. Any wrong key, tampered
// ciphertext, nonce or ephemeral key (and, version 2, a wrong ML-KEM public
// key or tampered ML-KEM ciphertext of the right length) fails unwrapping as
// AeadTagMismatch; only malformed ML-KEM lengths fail as Crypto.
GrantResult<KeyGrantWrap> wrap_dek_for_recipient(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
                                                 std::span<const std::uint8_t, kDekSize> dek);
GrantResult<Dek> unwrap_dek(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_priv,
                            const KeyGrantWrap& wrap);

GrantResult<KeyGrantWrapV2> wrap_dek_for_recipient_v2(
    std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
    std::span<const std::uint8_t> recipient_mlkem768_pub, std::span<const std::uint8_t, kDekSize> dek);
GrantResult<Dek> unwrap_dek_v2(std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_priv,
                               std::span<const std::uint8_t> recipient_mlkem768_priv,
                               std::span<const std::uint8_t> recipient_mlkem768_pub, const KeyGrantWrapV2& wrap);

}  // namespace crypto::key_grant
