// The post-quantum signer: ML-DSA-65 (deterministic, empty context) over a key
// held in memory. It signs exactly the bytes it is given; for the hybrid rule
// the caller passes the message followed by the classical signature.
//
// The signer owns its key (wiped when destroyed) and only remembers the seed
// file's path. Thread-safety: as every signer (signer.hpp), each operation is
// const and safe from any thread at once; the key is immutable once made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "crypto/primitives.hpp"
#include "keyring/signer.hpp"

namespace keyring {

class MlDsa65SoftwareSigner final : public PqcSigner {
public:
    // seed_path is the file the seed was read from, if any; the signer never touches it.
    MlDsa65SoftwareSigner(std::string alias, std::optional<std::filesystem::path> seed_path,
                          std::optional<crypto::MlDsa65SigningKey> key);

    // The key made from a 32-byte seed; a seed of another length is InvalidKey.
    static KeyringResult<MlDsa65SoftwareSigner> from_seed(ByteView seed, std::string alias,
                                                          std::optional<std::filesystem::path> seed_path);
    // The key made from the 32-byte seed file at `path` (an owner-only
    // regular file: key_file.hpp), the seed wiped once used. Failures:
    // OperationFailed "reading ML-DSA-65 seed from {path}: {why}", InvalidKey
    // "ML-DSA-65 seed must be 32 bytes, got {n}" and "ML-DSA-65 seed rejected
    // by quelm-crypto: {}". Logs nothing.
    static KeyringResult<MlDsa65SoftwareSigner> from_seed_file(const std::filesystem::path& path, std::string alias);
    // The same, and says so: INFO "MlDsa65SoftwareSigner: key imported from
    // bytes" (the alias), then WARN that it signs in software only.
    static KeyringResult<MlDsa65SoftwareSigner> load_seed_file(const std::filesystem::path& path, std::string alias);

    PqcSignatureAlgorithm algorithm() const override { return PqcSignatureAlgorithm::MlDsa65; }
    HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
    KeyringResult<Bytes> public_key() const override;
    KeyringResult<Bytes> sign(ByteView data) const override;
    KeyringResult<PlatformAttestation> attestation() const override;
    const std::string& alias() const override { return alias_; }
    StorageDescriptor storage_descriptor() const override;

private:
    std::string alias_;
    std::optional<std::filesystem::path> seed_path_;
    std::optional<crypto::MlDsa65SigningKey> key_;
};

}  // namespace keyring
