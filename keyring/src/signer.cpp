/*
 * Turns hardware types, keyring scopes and storage descriptors into text, and gives HardwareSigner
 * its basic nonce attestation. The descriptor texts are built from the two name functions.
 */
#include "keyring/signer.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"

namespace keyring {

std::string_view name(HardwareType type) noexcept {
    // There is no default label, so compilers that check enum switches can point out a new
    // enumerator. A value outside the enumerators falls through to "Unknown".
    switch (type) {
        case HardwareType::AndroidKeystore: return "AndroidKeystore";
        case HardwareType::AndroidStrongbox: return "AndroidStrongbox";
        case HardwareType::IosSecureEnclave: return "IosSecureEnclave";
        case HardwareType::TpmDiscrete: return "TpmDiscrete";
        case HardwareType::TpmFirmware: return "TpmFirmware";
        case HardwareType::IntelSgx: return "IntelSgx";
        case HardwareType::SoftwareOnly: return "SoftwareOnly";
        case HardwareType::AwsCloudHsm: return "AwsCloudHsm";
        case HardwareType::AzureHsm: return "AzureHsm";
        case HardwareType::GcpCloudHsm: return "GcpCloudHsm";
        case HardwareType::YubiHsm: return "YubiHsm";
        case HardwareType::MacOsSecureEnclave: return "MacOsSecureEnclave";
    }
    return "Unknown";
}

std::string_view name(KeyringScope scope) noexcept {
    switch (scope) {
        case KeyringScope::User: return "User";
        case KeyringScope::System: return "System";
        case KeyringScope::Unknown: return "Unknown";
    }
    return "Unknown";
}

namespace {

using common::debug_quoted;

// Visitor for std::visit, which needs an overload for every alternative: a new storage kind does
// not compile until it is handled here. Doubled braces are fmt's escape for literal ones, giving
// for example "Hardware { hardware_type: TpmFirmware, blob_path: None }".
struct DescriptorText {
    std::string operator()(const storage::Hardware& d) const {
        return fmt::format("Hardware {{ hardware_type: {}, blob_path: {} }}", name(d.hardware_type),
                           d.blob_path ? fmt::format("Some({})", debug_quoted(d.blob_path->native())) : "None");
    }
    std::string operator()(const storage::SoftwareFile& d) const {
        return fmt::format("SoftwareFile {{ path: {} }}", debug_quoted(d.path.native()));
    }
    std::string operator()(const storage::SoftwareOsKeyring& d) const {
        return fmt::format("SoftwareOsKeyring {{ backend: {}, scope: {} }}", debug_quoted(d.backend), name(d.scope));
    }
    std::string operator()(const storage::InMemory&) const { return "InMemory"; }
};

}  // namespace

std::string to_string(const StorageDescriptor& descriptor) { return std::visit(DescriptorText{}, descriptor); }

// The nonce is dropped, so nothing in a result from here proves freshness. The call to
// attestation() still dispatches to the concrete signer.
KeyringResult<PlatformAttestation> HardwareSigner::attestation_with_nonce(ByteView /*nonce*/) const {
    return attestation();
}

}  // namespace keyring
