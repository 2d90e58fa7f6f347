// The error every primitive wrapper of the crypto layer reports.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "crypto/hybrid_signature_algorithms.hpp"
#include "crypto/variant_error.hpp"

namespace crypto {

using CryptoKind = std::array<std::uint8_t, 4>;

namespace crypto_error {

struct InvalidSignature { std::string detail; };
struct VerificationFailed {};
struct ClassicalVerificationFailed { ClassicalSignatureAlgorithm algorithm; };
struct PqcVerificationFailed { PqcSignatureAlgorithm algorithm; };
struct InvalidPublicKey { std::string detail; };
struct InvalidPrivateKey { std::string detail; };
struct KeyGenerationFailed { std::string detail; };
struct SigningFailed { std::string detail; };
struct UnsupportedAlgorithm { std::string detail; };
struct InsufficientPqcAlgorithm { PqcSignatureAlgorithm algorithm; };
struct KindMismatch { CryptoKind expected; CryptoKind got; };
struct MissingSignature { std::string detail; };
struct Serialization { std::string detail; };
enum class AesGcmOperation : std::uint8_t { encrypt, decrypt };
struct AesGcm { AesGcmOperation operation; std::string detail; };
struct KdfError { std::string detail; };
struct RngHealthCheck { std::string detail; };

}  // namespace crypto_error

// CryptoError's variant indices, in declaration order.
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

// A closed set of variants, each with a fixed text form (see message()).
class CryptoError
    : public VariantError<
        CryptoErrorKind, crypto_error::InvalidSignature, crypto_error::VerificationFailed,
        crypto_error::ClassicalVerificationFailed, crypto_error::PqcVerificationFailed,
        crypto_error::InvalidPublicKey, crypto_error::InvalidPrivateKey, crypto_error::KeyGenerationFailed,
        crypto_error::SigningFailed, crypto_error::UnsupportedAlgorithm, crypto_error::InsufficientPqcAlgorithm,
        crypto_error::KindMismatch, crypto_error::MissingSignature, crypto_error::Serialization,
        crypto_error::AesGcm, crypto_error::KdfError, crypto_error::RngHealthCheck> {
public:
    using VariantError::VariantError;

    // The text form, e.g. "Invalid public key: Ed25519 public key must be 32 bytes, got 31".
    std::string message() const;

    friend bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
        return a.message() == b.message() && a.kind() == b.kind();
    }
};

std::string to_string(const CryptoError& error);
std::ostream& operator<<(std::ostream& out, const CryptoError& error);

template <typename T>
using CryptoResult = tl::expected<T, CryptoError>;

inline tl::unexpected<CryptoError> crypto_failure(CryptoError error) {
    return tl::unexpected<CryptoError>(std::move(error));
}

}  // namespace crypto

template <>
struct fmt::formatter<crypto::CryptoError> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const crypto::CryptoError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
