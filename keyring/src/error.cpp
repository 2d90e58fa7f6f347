/*
 * Turns keyring errors into text. Each case puts a fixed prefix before its detail, so InvalidKey
 * with detail "bad length" reads "Invalid key: bad length", while detail() gives the part after
 * the prefix alone.
 */
#include "keyring/error.hpp"

namespace keyring {

namespace {
// Lives at namespace scope because detail() returns a reference, which must not point to a
// temporary.
const std::string kNoDetail;
}  // namespace

std::string KeyringError::message() const { return common::case_message(*this); }

const std::string& KeyringError::detail() const noexcept {
    // The explicit return type keeps the lambda from returning a copy, which would leave the
    // caller with a dangling reference. The requires test is settled at compile time for each
    // case, so a case without a detail member still compiles and yields the empty string.
    return visit([](const auto& c) -> const std::string& {
        if constexpr (requires { c.detail; })
            return c.detail;
        else
            return kNoDetail;
    });
}

// The detail is inserted as an argument, not as a format string, so braces in it are printed as
// they are.
std::string KeyringErrorCases::HardwareNotAvailable::message() const {
    return fmt::format("Hardware not available: {}", detail);
}

std::string KeyringErrorCases::KeyNotFound::message() const { return fmt::format("Key not found: {}", detail); }

std::string KeyringErrorCases::KeyAlreadyExists::message() const {
    return fmt::format("Key already exists: {}", detail);
}

std::string KeyringErrorCases::KeyGenerationFailed::message() const {
    return fmt::format("Key generation failed: {}", detail);
}

std::string KeyringErrorCases::SigningFailed::message() const { return fmt::format("Signing failed: {}", detail); }

std::string KeyringErrorCases::AttestationFailed::message() const {
    return fmt::format("Attestation failed: {}", detail);
}

std::string KeyringErrorCases::HardwareError::message() const {
    return fmt::format("Hardware security error: {}", detail);
}

std::string KeyringErrorCases::PlatformError::message() const { return fmt::format("Platform error: {}", detail); }

std::string KeyringErrorCases::SerializationError::message() const {
    return fmt::format("Serialization error: {}", detail);
}

std::string KeyringErrorCases::InvalidConfig::message() const {
    return fmt::format("Invalid configuration: {}", detail);
}

std::string KeyringErrorCases::NotSupported::message() const {
    return fmt::format("Operation not supported: {}", detail);
}

std::string KeyringErrorCases::InitializationFailed::message() const {
    return fmt::format("Initialization failed: {}", detail);
}

std::string KeyringErrorCases::InvalidKey::message() const { return fmt::format("Invalid key: {}", detail); }

// Details may carry a prefix of their own: a failure in create_key_directory reads "Storage
// failed: Failed to create key directory: ...".
std::string KeyringErrorCases::StorageFailed::message() const { return fmt::format("Storage failed: {}", detail); }

std::string KeyringErrorCases::OperationFailed::message() const { return fmt::format("Operation failed: {}", detail); }

}  // namespace keyring
