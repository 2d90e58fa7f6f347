#include "keyring/error.hpp"

#include <ostream>

namespace keyring {

std::string KeyringError::message() const {
    switch (kind_) {
        case Kind::NoPlatformSupport: return "No hardware security module available on this platform";
        case Kind::HardwareNotAvailable: return fmt::format("Hardware not available: {}", detail_);
        case Kind::KeyNotFound: return fmt::format("Key not found: {}", detail_);
        case Kind::KeyAlreadyExists: return fmt::format("Key already exists: {}", detail_);
        case Kind::KeyGenerationFailed: return fmt::format("Key generation failed: {}", detail_);
        case Kind::SigningFailed: return fmt::format("Signing failed: {}", detail_);
        case Kind::AttestationFailed: return fmt::format("Attestation failed: {}", detail_);
        case Kind::AuthenticationRequired: return "User authentication required";
        case Kind::AuthenticationFailed: return "User authentication failed";
        case Kind::HardwareError: return fmt::format("Hardware security error: {}", detail_);
        case Kind::PlatformError: return fmt::format("Platform error: {}", detail_);
        case Kind::SerializationError: return fmt::format("Serialization error: {}", detail_);
        case Kind::InvalidConfig: return fmt::format("Invalid configuration: {}", detail_);
        case Kind::NotSupported: return fmt::format("Operation not supported: {}", detail_);
        case Kind::InitializationFailed: return fmt::format("Initialization failed: {}", detail_);
        case Kind::InvalidKey: return fmt::format("Invalid key: {}", detail_);
        case Kind::StorageFailed: return fmt::format("Storage failed: {}", detail_);
        case Kind::OperationFailed: return fmt::format("Operation failed: {}", detail_);
    }
    return fmt::format("Operation failed: {}", detail_);
}

std::string to_string(const KeyringError& error) { return error.message(); }

std::ostream& operator<<(std::ostream& out, const KeyringError& error) { return out << error.message(); }

}  // namespace keyring
