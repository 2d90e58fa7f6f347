/*
 * Fixes the texts and numbers that the keyring's basic types show to the outside: error messages
 * and codes, the printed form of storage descriptors, and hardware type values and names. The
 * expected values are written out by hand, so renumbering an enum or rewording a message fails
 * here.
 */
#include <gtest/gtest.h>

#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace keyring {
namespace signer_types_test {

// The codes run from 0 to 17 without a gap, so a kind inserted in the middle would shift the later
// ones and fail their rows. Kinds without a detail have a fixed text; the others append theirs
// after a colon.
TEST(KeyringErrorTest, TextForms) {
    using K = KeyringError::Kind;
    const struct {
        KeyringError error;
        const char* text;
        std::uint8_t code;
    } cases[] = {
        {KeyringError::NoPlatformSupport{}, "No hardware security module available on this platform", 0},
        {KeyringError::HardwareNotAvailable{"x"}, "Hardware not available: x", 1},
        {KeyringError::KeyNotFound{"a"}, "Key not found: a", 2},
        {KeyringError::KeyAlreadyExists{"a"}, "Key already exists: a", 3},
        {KeyringError::KeyGenerationFailed{"x"}, "Key generation failed: x", 4},
        {KeyringError::SigningFailed{"x"}, "Signing failed: x", 5},
        {KeyringError::AttestationFailed{"x"}, "Attestation failed: x", 6},
        {KeyringError::AuthenticationRequired{}, "User authentication required", 7},
        {KeyringError::AuthenticationFailed{}, "User authentication failed", 8},
        {KeyringError::HardwareError{"x"}, "Hardware security error: x", 9},
        {KeyringError::PlatformError{"x"}, "Platform error: x", 10},
        {KeyringError::SerializationError{"x"}, "Serialization error: x", 11},
        {KeyringError::InvalidConfig{"x"}, "Invalid configuration: x", 12},
        {KeyringError::NotSupported{"x"}, "Operation not supported: x", 13},
        {KeyringError::InitializationFailed{"x"}, "Initialization failed: x", 14},
        {KeyringError::InvalidKey{"x"}, "Invalid key: x", 15},
        {KeyringError::StorageFailed{"x"}, "Storage failed: x", 16},
        {KeyringError::OperationFailed{"x"}, "Operation failed: x", 17},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        // The formatter must give the same text as message(), so logs and callers see one wording.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.code(), c.code) << c.text;
    }
    const KeyringError not_found = KeyringError::KeyNotFound{"a"};
    EXPECT_EQ(not_found.kind(), K::KeyNotFound);
    EXPECT_EQ(not_found.detail(), "a");
    EXPECT_EQ(KeyringError(KeyringError::NoPlatformSupport{}).detail(), "");
    // Equality takes in the detail as well as the kind: "a" equals "a" but not "b".
    EXPECT_EQ(not_found, KeyringError::KeyNotFound{"a"});
    EXPECT_NE(not_found, KeyringError::KeyNotFound{"b"});
}

TEST(StorageDescriptorTest, TextForms) {
    // An absent path prints as None and a present one as Some("..."), so the two can't be confused
    // even for an empty path.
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

// The numbers are pinned explicitly because the names alone would not reveal a reordered enum.
TEST(HardwareTypeTest, CodesAndNames) {
    EXPECT_EQ(static_cast<int>(HardwareType::TpmDiscrete), 4);
    EXPECT_EQ(static_cast<int>(HardwareType::TpmFirmware), 5);
    EXPECT_EQ(static_cast<int>(HardwareType::SoftwareOnly), 7);
    EXPECT_EQ(name(HardwareType::MacOsSecureEnclave), "MacOsSecureEnclave");
    EXPECT_EQ(name(HardwareType::SoftwareOnly), "SoftwareOnly");
    EXPECT_EQ(name(KeyringScope::System), "System");
}

}  // namespace signer_types_test
}  // namespace keyring
