// The keyring's error: a closed set of cases, each with a fixed text form and
// a code (its position in the list, pinned by the kind enum).
//
// Values: each case owns its detail text. Safe from any thread like any value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include "common/export.hpp"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace keyring {

// The codes: each value is its case's position in KeyringError's list.
enum class KeyringErrorKind : std::uint8_t {
    NoPlatformSupport = 0,
    HardwareNotAvailable = 1,
    KeyNotFound = 2,
    KeyAlreadyExists = 3,
    KeyGenerationFailed = 4,
    SigningFailed = 5,
    AttestationFailed = 6,
    AuthenticationRequired = 7,
    AuthenticationFailed = 8,
    HardwareError = 9,
    PlatformError = 10,
    SerializationError = 11,
    InvalidConfig = 12,
    NotSupported = 13,
    InitializationFailed = 14,
    InvalidKey = 15,
    StorageFailed = 16,
    OperationFailed = 17,
};

struct KeyringErrorCases {
    struct NoPlatformSupport {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::NoPlatformSupport;
        std::string message() const { return "No hardware security module available on this platform"; }
    };
    // "Hardware not available: {detail}"
    struct HardwareNotAvailable {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::HardwareNotAvailable;
        std::string detail;
        std::string message() const;
    };
    // "Key not found: {detail}"
    struct KeyNotFound {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::KeyNotFound;
        std::string detail;
        std::string message() const;
    };
    // "Key already exists: {detail}"
    struct KeyAlreadyExists {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::KeyAlreadyExists;
        std::string detail;
        std::string message() const;
    };
    // "Key generation failed: {detail}"
    struct KeyGenerationFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::KeyGenerationFailed;
        std::string detail;
        std::string message() const;
    };
    // "Signing failed: {detail}"
    struct SigningFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::SigningFailed;
        std::string detail;
        std::string message() const;
    };
    // "Attestation failed: {detail}"
    struct AttestationFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::AttestationFailed;
        std::string detail;
        std::string message() const;
    };
    struct AuthenticationRequired {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::AuthenticationRequired;
        std::string message() const { return "User authentication required"; }
    };
    struct AuthenticationFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::AuthenticationFailed;
        std::string message() const { return "User authentication failed"; }
    };
    // "Hardware security error: {detail}"
    struct HardwareError {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::HardwareError;
        std::string detail;
        std::string message() const;
    };
    // "Platform error: {detail}"
    struct PlatformError {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::PlatformError;
        std::string detail;
        std::string message() const;
    };
    // "Serialization error: {detail}"
    struct SerializationError {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::SerializationError;
        std::string detail;
        std::string message() const;
    };
    // "Invalid configuration: {detail}"
    struct InvalidConfig {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::InvalidConfig;
        std::string detail;
        std::string message() const;
    };
    // "Operation not supported: {detail}"
    struct NotSupported {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::NotSupported;
        std::string detail;
        std::string message() const;
    };
    // "Initialization failed: {detail}"
    struct InitializationFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::InitializationFailed;
        std::string detail;
        std::string message() const;
    };
    // "Invalid key: {detail}"
    struct InvalidKey {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::InvalidKey;
        std::string detail;
        std::string message() const;
    };
    // "Storage failed: {detail}"
    struct StorageFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::StorageFailed;
        std::string detail;
        std::string message() const;
    };
    // "Operation failed: {detail}"
    struct OperationFailed {
        static constexpr KeyringErrorKind kind = KeyringErrorKind::OperationFailed;
        std::string detail;
        std::string message() const;
    };
};

class VISTREL_EXPORT KeyringError
    : public KeyringErrorCases,
      public common::ErrorCases<
          KeyringErrorCases::NoPlatformSupport, KeyringErrorCases::HardwareNotAvailable, KeyringErrorCases::KeyNotFound,
          KeyringErrorCases::KeyAlreadyExists, KeyringErrorCases::KeyGenerationFailed, KeyringErrorCases::SigningFailed,
          KeyringErrorCases::AttestationFailed, KeyringErrorCases::AuthenticationRequired,
          KeyringErrorCases::AuthenticationFailed, KeyringErrorCases::HardwareError, KeyringErrorCases::PlatformError,
          KeyringErrorCases::SerializationError, KeyringErrorCases::InvalidConfig, KeyringErrorCases::NotSupported,
          KeyringErrorCases::InitializationFailed, KeyringErrorCases::InvalidKey, KeyringErrorCases::StorageFailed,
          KeyringErrorCases::OperationFailed> {
public:
    using ErrorCases::ErrorCases;

    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind()); }
    // The payload text ("" for the cases without one).
    const std::string& detail() const noexcept;

    // The text form, e.g. "Key not found: a".
    std::string message() const;
};

template <typename T>
using KeyringResult = tl::expected<T, KeyringError>;

inline tl::unexpected<KeyringError> keyring_failure(KeyringError error) {
    return tl::unexpected<KeyringError>(std::move(error));
}

}  // namespace keyring
