// The keyring's error: a closed set of variants, each with a fixed text form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace keyring {

class KeyringError {
public:
    // The code is the variant's position.
    enum class Kind : std::uint8_t {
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

    // Variants without a payload ignore `detail`.
    KeyringError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    static KeyringError no_platform_support() { return {Kind::NoPlatformSupport}; }
    static KeyringError hardware_not_available(std::string d) { return {Kind::HardwareNotAvailable, std::move(d)}; }
    static KeyringError key_not_found(std::string d) { return {Kind::KeyNotFound, std::move(d)}; }
    static KeyringError key_already_exists(std::string d) { return {Kind::KeyAlreadyExists, std::move(d)}; }
    static KeyringError key_generation_failed(std::string d) { return {Kind::KeyGenerationFailed, std::move(d)}; }
    static KeyringError signing_failed(std::string d) { return {Kind::SigningFailed, std::move(d)}; }
    static KeyringError attestation_failed(std::string d) { return {Kind::AttestationFailed, std::move(d)}; }
    static KeyringError authentication_required() { return {Kind::AuthenticationRequired}; }
    static KeyringError authentication_failed() { return {Kind::AuthenticationFailed}; }
    static KeyringError hardware_error(std::string d) { return {Kind::HardwareError, std::move(d)}; }
    static KeyringError platform_error(std::string d) { return {Kind::PlatformError, std::move(d)}; }
    static KeyringError serialization_error(std::string d) { return {Kind::SerializationError, std::move(d)}; }
    static KeyringError invalid_config(std::string d) { return {Kind::InvalidConfig, std::move(d)}; }
    static KeyringError not_supported(std::string d) { return {Kind::NotSupported, std::move(d)}; }
    static KeyringError initialization_failed(std::string d) { return {Kind::InitializationFailed, std::move(d)}; }
    static KeyringError invalid_key(std::string d) { return {Kind::InvalidKey, std::move(d)}; }
    static KeyringError storage_failed(std::string d) { return {Kind::StorageFailed, std::move(d)}; }
    static KeyringError operation_failed(std::string d) { return {Kind::OperationFailed, std::move(d)}; }

    Kind kind() const noexcept { return kind_; }
    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind_); }
    // The payload text ("" for the variants without one).
    const std::string& detail() const noexcept { return detail_; }

    // The text form, e.g. "Key not found: a".
    std::string message() const;

    friend bool operator==(const KeyringError&, const KeyringError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

std::string to_string(const KeyringError& error);
std::ostream& operator<<(std::ostream& out, const KeyringError& error);

template <typename T>
using KeyringResult = tl::expected<T, KeyringError>;

inline tl::unexpected<KeyringError> keyring_failure(KeyringError error) {
    return tl::unexpected<KeyringError>(std::move(error));
}

}  // namespace keyring

template <>
struct fmt::formatter<keyring::KeyringError> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const keyring::KeyringError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
