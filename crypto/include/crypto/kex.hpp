// One-message key exchange between federation peers: an ephemeral X25519
// agreement, optionally combined with an ML-KEM-768 encapsulation, turned
// into a 32-byte session key by HKDF-SHA256 over both shared secrets and the
// whole transcript. The key grants reuse the same key schedules.
//
// Ownership: every secret the exchange returns (SessionKey, the initiator's
// key) is a SecretBytes the caller owns, each copy wiped when it goes; the
// private keys the responder passes are borrowed for the call and never kept.
// Handshake messages are plain values. Thread-safety: no shared state beyond
// the process's random source, which is safe from any thread; every function
// may run on any thread at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/primitives.hpp"

namespace crypto {

// N secret bytes that are wiped when the holder goes away (copies included).
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
    std::span<std::uint8_t, N> mutable_bytes() noexcept { return bytes_; }
    void wipe() noexcept { secure_wipe(bytes_); }

    // Constant time in the contents.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return constant_time_equal(a.bytes_, b.bytes_);
    }

private:
    std::array<std::uint8_t, N> bytes_{};
};

namespace hybrid_kex {

inline constexpr std::string_view kHybridSuite = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
inline constexpr std::string_view kClassicalSuite = "classical-x25519-hkdf-sha256-v1";
inline constexpr std::string_view kHybridInfoLabel = "QUELM-FED-KEX-V1";
inline constexpr std::string_view kClassicalInfoLabel = "QUELM-FED-KEX-V1-CLASSICAL";
inline constexpr std::size_t kSessionKeySize = 32;

using SessionKey = SecretBytes<kSessionKeySize>;

struct HybridHandshakeMsg {
    std::string algorithm;
    X25519Key x25519_ephemeral_pub{};
    std::vector<std::uint8_t> mlkem768_ciphertext;  // 1088 bytes when made here
};

struct ClassicalHandshakeMsg {
    std::string algorithm;
    X25519Key x25519_ephemeral_pub{};
};

// HybridKexError's kinds: each case's position in its list.
enum class HybridKexErrorKind : std::uint8_t { Crypto, AlgorithmMismatch, MlKemOnlyRejected };

namespace kex_error {
// "hybrid_kex crypto: {error}"
struct Crypto {
    static constexpr HybridKexErrorKind kind = HybridKexErrorKind::Crypto;
    CryptoError error;
    std::string message() const;
};
// "hybrid_kex algorithm mismatch: observed {observed}, expected {expected}"
struct AlgorithmMismatch {
    static constexpr HybridKexErrorKind kind = HybridKexErrorKind::AlgorithmMismatch;
    std::string observed;
    std::string expected;
    std::string message() const;
};
// Refusal of an exchange without its X25519 half; no operation of this
// version offers such a mode, so nothing returns it.
struct MlKemOnlyRejected {
    static constexpr HybridKexErrorKind kind = HybridKexErrorKind::MlKemOnlyRejected;
    std::string message() const;
};
}  // namespace kex_error

// Built from a CryptoError too, which it wraps whole.
class HybridKexError
    : public common::ErrorCases<kex_error::Crypto, kex_error::AlgorithmMismatch, kex_error::MlKemOnlyRejected> {
public:
    using ErrorCases::ErrorCases;
    std::string message() const;
};

template <typename T>
using KexResult = tl::expected<T, HybridKexError>;

template <typename Msg>
struct Initiation {
    Msg message;     // travels to the responder
    SessionKey key;  // stays with the initiator
};

// ---- Key schedules ------------------------------------------------------------
// HKDF-SHA256 to 32 bytes. The salt is the concatenation of the public
// transcript parts, without separators or length prefixes.

// ikm = ss_x || ss_k; salt = ephemeral_pub || responder_x25519_pub || ciphertext || responder_mlkem768_pub.
CryptoResult<SessionKey> derive_x25519_mlkem768_key(std::string_view info,
                                                    std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                                    std::span<const std::uint8_t, kMlKem768SharedSecretSize> ss_k,
                                                    std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                                    std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<const std::uint8_t> responder_mlkem768_pub);

// ikm = ss_x; salt = ephemeral_pub || responder_x25519_pub.
CryptoResult<SessionKey> derive_x25519_key(std::string_view info, std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                           std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                           std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub);

// The two schedules above under the exchange's labels.
CryptoResult<SessionKey> derive_hybrid_session_key(std::span<const std::uint8_t, kX25519KeySize> ss_x,
                                                   std::span<const std::uint8_t, kMlKem768SharedSecretSize> ss_k,
                                                   std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                                   std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   std::span<const std::uint8_t> responder_mlkem768_pub);
CryptoResult<SessionKey> derive_classical_session_key(
    std::span<const std::uint8_t, kX25519KeySize> ss_x, std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
    std::span<const std::uint8_t, kX25519KeySize> responder_x25519_pub);

// ---- Both sides of the two schedules -------------------------------------------
// Shared by the exchange and the key grants, which differ only in the label.
// The sender draws a fresh ephemeral X25519 key (and, hybrid, encapsulates
// to the recipient's ML-KEM key); the recipient recomputes its own X25519
// public key from its private key. Every intermediate secret is wiped.

struct X25519Encapsulation {
    X25519Key ephemeral_pub{};
    SessionKey key;
};
struct X25519MlKem768Encapsulation {
    X25519Key ephemeral_pub{};
    std::vector<std::uint8_t> ciphertext;
    SessionKey key;
};

CryptoResult<X25519Encapsulation> encapsulate_x25519(
    std::string_view info, std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub);
CryptoResult<SessionKey> decapsulate_x25519(std::string_view info,
                                            std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                            std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub);

// Errors: the ML-KEM public key's length and modulus check.
CryptoResult<X25519MlKem768Encapsulation> encapsulate_x25519_mlkem768(
    std::string_view info, std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
    std::span<const std::uint8_t> recipient_mlkem768_pub);
// Errors: a private key other than 64 bytes, then a ciphertext other than
// 1088 bytes. A wrong ciphertext of the right size gives another key.
CryptoResult<SessionKey> decapsulate_x25519_mlkem768(std::string_view info,
                                                     std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                                     std::span<const std::uint8_t> own_mlkem768_priv,
                                                     std::span<const std::uint8_t> own_mlkem768_pub,
                                                     std::span<const std::uint8_t, kX25519KeySize> ephemeral_pub,
                                                     std::span<const std::uint8_t> ciphertext);

// ---- The exchange ---------------------------------------------------------------
// The suite name is the only part of a message that is checked: a wrong
// ephemeral key or a tampered ciphertext yields a different key, not an
// error (key confirmation is the using protocol's business). ML-KEM length
// errors surface as Crypto. The ML-KEM private key is its 64-byte seed form.

KexResult<Initiation<HybridHandshakeMsg>> initiate_hybrid(
    std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub,
    std::span<const std::uint8_t> recipient_mlkem768_pub);

KexResult<SessionKey> respond_hybrid(std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                     std::span<const std::uint8_t> own_mlkem768_priv,
                                     std::span<const std::uint8_t> own_mlkem768_pub, const HybridHandshakeMsg& message);

KexResult<Initiation<ClassicalHandshakeMsg>> initiate_classical(
    std::span<const std::uint8_t, kX25519KeySize> recipient_x25519_pub);

KexResult<SessionKey> respond_classical(std::span<const std::uint8_t, kX25519KeySize> own_x25519_priv,
                                        const ClassicalHandshakeMsg& message);

}  // namespace hybrid_kex
}  // namespace crypto
