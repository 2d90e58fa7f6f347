#include <gtest/gtest.h>

#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace keyring {
namespace {

TEST(KeyringErrorTest, TextForms) {
    using K = KeyringError::Kind;
    const struct {
        KeyringError error;
        const char* text;
        std::uint8_t code;
    } cases[] = {
        {KeyringError::no_platform_support(), "No hardware security module available on this platform", 0},
        {KeyringError::hardware_not_available("x"), "Hardware not available: x", 1},
        {KeyringError::key_not_found("a"), "Key not found: a", 2},
        {KeyringError::key_already_exists("a"), "Key already exists: a", 3},
        {KeyringError::key_generation_failed("x"), "Key generation failed: x", 4},
        {KeyringError::signing_failed("x"), "Signing failed: x", 5},
        {KeyringError::attestation_failed("x"), "Attestation failed: x", 6},
        {KeyringError::authentication_required(), "User authentication required", 7},
        {KeyringError::authentication_failed(), "User authentication failed", 8},
        {KeyringError::hardware_error("x"), "Hardware security error: x", 9},
        {KeyringError::platform_error("x"), "Platform error: x", 10},
        {KeyringError::serialization_error("x"), "Serialization error: x", 11},
        {KeyringError::invalid_config("x"), "Invalid configuration: x", 12},
        {KeyringError::not_supported("x"), "Operation not supported: x", 13},
        {KeyringError::initialization_failed("x"), "Initialization failed: x", 14},
        {KeyringError::invalid_key("x"), "Invalid key: x", 15},
        {KeyringError::storage_failed("x"), "Storage failed: x", 16},
        {KeyringError::operation_failed("x"), "Operation failed: x", 17},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.code(), c.code) << c.text;
    }
    EXPECT_EQ(KeyringError(K::KeyNotFound, "a"), KeyringError::key_not_found("a"));
}

TEST(StorageDescriptorTest, TextForms) {
    EXPECT_EQ(to_string(storage::Hardware{HardwareType::TpmDiscrete, std::nullopt}),
              "Hardware { hardware_type: TpmDiscrete, blob_path: None }");
    EXPECT_EQ(to_string(storage::Hardware{HardwareType::TpmFirmware, "/k/n.tpm.key"}),
              "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"/k/n.tpm.key\") }");
    EXPECT_EQ(to_string(storage::SoftwareFile{"/data/k.p256.key"}), "SoftwareFile { path: \"/data/k.p256.key\" }");
    EXPECT_EQ(to_string(storage::SoftwareFile{"/a \"b\"\\c\n"}), "SoftwareFile { path: \"/a \\\"b\\\"\\\\c\\n\" }");
    EXPECT_EQ(to_string(storage::SoftwareOsKeyring{"secret-service", KeyringScope::User}),
              "SoftwareOsKeyring { backend: \"secret-service\", scope: User }");
    EXPECT_EQ(to_string(storage::InMemory{}), "InMemory");
}

TEST(HardwareTypeTest, CodesAndNames) {
    EXPECT_EQ(static_cast<int>(HardwareType::TpmDiscrete), 4);
    EXPECT_EQ(static_cast<int>(HardwareType::TpmFirmware), 5);
    EXPECT_EQ(static_cast<int>(HardwareType::SoftwareOnly), 7);
    EXPECT_EQ(name(HardwareType::MacOsSecureEnclave), "MacOsSecureEnclave");
    EXPECT_EQ(name(HardwareType::SoftwareOnly), "SoftwareOnly");
    EXPECT_EQ(name(KeyringScope::System), "System");
}

}  // namespace
}  // namespace keyring
