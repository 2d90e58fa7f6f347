// The keyring's two signing interfaces, where a signer's key lives, and the
// attestation evidence signers produce and peers exchange.
//
// Signers are shared between threads and called concurrently: every operation
// is const and any locking is the implementation's own. The operations are
// synchronous and may block (a TPM command, the key directory); tasks of the
// runtime call them through keyring/async_signer.hpp, which runs each call
// where it cannot hold up other work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/hybrid_signature_algorithms.hpp"
#include "keyring/error.hpp"

namespace keyring {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

using crypto::ClassicalSignatureAlgorithm;
using crypto::PqcSignatureAlgorithm;

// The kind of key store; the code is the enumerator's value.
enum class HardwareType : std::uint8_t {
    AndroidKeystore = 1,
    AndroidStrongbox = 2,
    IosSecureEnclave = 3,
    TpmDiscrete = 4,
    TpmFirmware = 5,
    IntelSgx = 6,
    SoftwareOnly = 7,
    AwsCloudHsm = 8,
    AzureHsm = 9,
    GcpCloudHsm = 10,
    YubiHsm = 11,
    MacOsSecureEnclave = 12,
};
std::string_view name(HardwareType type) noexcept;

enum class KeyringScope : std::uint8_t { User = 0, System = 1, Unknown = 2 };
std::string_view name(KeyringScope scope) noexcept;

namespace storage {
// The key lives in a hardware store; blob_path names a wrapped key on disk when the store keeps one.
struct Hardware {
    HardwareType hardware_type;
    std::optional<std::filesystem::path> blob_path;
    friend bool operator==(const Hardware&, const Hardware&) = default;
};
// The key (or its seed) is a file.
struct SoftwareFile {
    std::filesystem::path path;
    friend bool operator==(const SoftwareFile&, const SoftwareFile&) = default;
};
// The key is an entry of the operating system's keyring.
struct SoftwareOsKeyring {
    std::string backend;
    KeyringScope scope;
    friend bool operator==(const SoftwareOsKeyring&, const SoftwareOsKeyring&) = default;
};
// The key exists only in memory.
struct InMemory {
    friend bool operator==(const InMemory&, const InMemory&) = default;
};
}  // namespace storage

using StorageDescriptor =
    std::variant<storage::Hardware, storage::SoftwareFile, storage::SoftwareOsKeyring, storage::InMemory>;

// Text form used in log events, e.g. Hardware { hardware_type: TpmFirmware, blob_path: None }.
std::string to_string(const StorageDescriptor& descriptor);

struct KeyGenerationRequest {
    std::string alias;
    bool require_hardware = false;
};

struct PcrValue {
    std::uint8_t index = 0;
    Bytes digest;
    friend bool operator==(const PcrValue&, const PcrValue&) = default;
};

struct TpmQuoteData {
    Bytes quoted;                 // the marshalled TPMS_ATTEST the attestation key signed
    Bytes signature;              // r then s, 32 bytes each
    Bytes pcr_selection;          // bitmap of the quoted PCRs
    Bytes qualifying_data;        // the nonce
    std::uint64_t timestamp = 0;  // seconds since the Unix epoch
    std::optional<std::vector<PcrValue>> pcr_values;
    friend bool operator==(const TpmQuoteData&, const TpmQuoteData&) = default;
};

struct TpmAttestation {
    std::string tpm_version;
    std::string manufacturer;
    bool discrete = false;
    std::optional<Bytes> ek_cert;
    std::optional<TpmQuoteData> quote;
    std::optional<Bytes> ak_public_key;
    friend bool operator==(const TpmAttestation&, const TpmAttestation&) = default;
};

struct AndroidAttestation {
    std::vector<Bytes> key_attestation_chain;
    std::optional<std::string> play_integrity_token;
    bool strongbox_backed = false;
    friend bool operator==(const AndroidAttestation&, const AndroidAttestation&) = default;
};

struct IosAttestation {
    bool secure_enclave = false;
    std::optional<Bytes> app_attest;
    std::optional<Bytes> device_check_token;
    friend bool operator==(const IosAttestation&, const IosAttestation&) = default;
};

struct SoftwareAttestation {
    std::string key_derivation;
    std::string storage;
    std::string security_warning;
    friend bool operator==(const SoftwareAttestation&, const SoftwareAttestation&) = default;
};

// Variant names, in order: "Android", "Ios", "Tpm", "Software".
using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation, SoftwareAttestation>;

// The classical signer. Its key may live in a TPM or in software.
class HardwareSigner {
public:
    virtual ~HardwareSigner() = default;

    virtual ClassicalSignatureAlgorithm algorithm() const = 0;
    virtual HardwareType hardware_type() const = 0;
    // The public key in the algorithm's usual encoding.
    virtual KeyringResult<Bytes> public_key() const = 0;
    virtual KeyringResult<Bytes> sign(ByteView data) const = 0;
    virtual KeyringResult<PlatformAttestation> attestation() const = 0;
    // Signers without hardware evidence ignore the nonce and answer as attestation().
    virtual KeyringResult<PlatformAttestation> attestation_with_nonce(ByteView nonce) const;
    virtual KeyringResult<void> generate_key(const KeyGenerationRequest& request) const = 0;
    virtual KeyringResult<bool> key_exists(std::string_view alias) const = 0;
    virtual KeyringResult<void> delete_key(std::string_view alias) const = 0;
    virtual const std::string& alias() const = 0;
    virtual StorageDescriptor storage_descriptor() const = 0;
};

// The post-quantum signer that stands beside the classical one.
class PqcSigner {
public:
    virtual ~PqcSigner() = default;

    virtual PqcSignatureAlgorithm algorithm() const = 0;
    virtual HardwareType hardware_type() const = 0;
    virtual KeyringResult<Bytes> public_key() const = 0;
    virtual KeyringResult<Bytes> sign(ByteView data) const = 0;
    virtual KeyringResult<PlatformAttestation> attestation() const = 0;
    virtual const std::string& alias() const = 0;
    virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace keyring
