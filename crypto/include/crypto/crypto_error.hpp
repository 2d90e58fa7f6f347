// The error every primitive wrapper of the crypto layer reports, and its cases.
//
// Values; each case owns its detail text. Safe from any thread like any value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "crypto/hybrid_signature_algorithms.hpp"

namespace crypto {

using CryptoKind = std::array<std::uint8_t, 4>;

// CryptoError's kinds: each case's position in the list below, a pinned code.
enum class CryptoErrorKind : std::uint8_t {
    InvalidSignature,
    VerificationFailed,
    ClassicalVerificationFailed,
    PqcVerificationFailed,
    InvalidPublicKey,
    InvalidPrivateKey,
    KeyGenerationFailed,
    SigningFailed,
    UnsupportedAlgorithm,
    InsufficientPqcAlgorithm,
    KindMismatch,
    MissingSignature,
    Serialization,
    AesGcm,
    KdfError,
    RngHealthCheck,
};

namespace crypto_error {

// "Invalid signature: {detail}"
struct InvalidSignature {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::InvalidSignature;
    std::string detail;
    std::string message() const;
};
struct VerificationFailed {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::VerificationFailed;
    std::string message() const { return "Signature verification failed"; }
};
// "Classical signature verification failed: {algorithm}"
struct ClassicalVerificationFailed {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::ClassicalVerificationFailed;
    ClassicalSignatureAlgorithm algorithm;
    std::string message() const;
};
// "PQC signature verification failed: {algorithm}"
struct PqcVerificationFailed {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::PqcVerificationFailed;
    PqcSignatureAlgorithm algorithm;
    std::string message() const;
};
// "Invalid public key: {detail}"
struct InvalidPublicKey {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::InvalidPublicKey;
    std::string detail;
    std::string message() const;
};
// "Invalid private key: {detail}"
struct InvalidPrivateKey {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::InvalidPrivateKey;
    std::string detail;
    std::string message() const;
};
// "Key generation failed: {detail}"
struct KeyGenerationFailed {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::KeyGenerationFailed;
    std::string detail;
    std::string message() const;
};
// "Signing failed: {detail}"
struct SigningFailed {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::SigningFailed;
    std::string detail;
    std::string message() const;
};
// "Algorithm not supported: {detail}"
struct UnsupportedAlgorithm {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::UnsupportedAlgorithm;
    std::string detail;
    std::string message() const;
};
// "PQC algorithm {algorithm} does not meet minimum requirement (ML-DSA-65+)"
struct InsufficientPqcAlgorithm {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::InsufficientPqcAlgorithm;
    PqcSignatureAlgorithm algorithm;
    std::string message() const;
};
// "Crypto kind mismatch: expected [81, 76, 77, 49], got [0, 0, 0, 0]"
struct KindMismatch {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::KindMismatch;
    CryptoKind expected;
    CryptoKind got;
    std::string message() const;
};
// "Missing {detail} signature in hybrid mode"
struct MissingSignature {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::MissingSignature;
    std::string detail;
    std::string message() const;
};
// "Serialization error: {detail}"
struct Serialization {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::Serialization;
    std::string detail;
    std::string message() const;
};
enum class AesGcmOperation : std::uint8_t { encrypt, decrypt };
// "AES-256-GCM {encrypt|decrypt} failed: {detail}"
struct AesGcm {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::AesGcm;
    AesGcmOperation operation;
    std::string detail;
    std::string message() const;
};
// "KDF parameter error: {detail}"
struct KdfError {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::KdfError;
    std::string detail;
    std::string message() const;
};
// "RNG health-check failed: {detail}"
struct RngHealthCheck {
    static constexpr CryptoErrorKind kind = CryptoErrorKind::RngHealthCheck;
    std::string detail;
    std::string message() const;
};

}  // namespace crypto_error

// The error every primitive wrapper of the crypto layer reports: a closed set
// of cases, each with a fixed text form.
class CryptoError
    : public common::ErrorCases<
          crypto_error::InvalidSignature, crypto_error::VerificationFailed, crypto_error::ClassicalVerificationFailed,
          crypto_error::PqcVerificationFailed, crypto_error::InvalidPublicKey, crypto_error::InvalidPrivateKey,
          crypto_error::KeyGenerationFailed, crypto_error::SigningFailed, crypto_error::UnsupportedAlgorithm,
          crypto_error::InsufficientPqcAlgorithm, crypto_error::KindMismatch, crypto_error::MissingSignature,
          crypto_error::Serialization, crypto_error::AesGcm, crypto_error::KdfError, crypto_error::RngHealthCheck> {
public:
    using ErrorCases::ErrorCases;

    // The text form, e.g. "Invalid public key: Ed25519 public key must be 32 bytes, got 31".
    std::string message() const;
};

template <typename T>
using CryptoResult = tl::expected<T, CryptoError>;

inline tl::unexpected<CryptoError> crypto_failure(CryptoError error) {
    return tl::unexpected<CryptoError>(std::move(error));
}

}  // namespace crypto
