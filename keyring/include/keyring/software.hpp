// Classical signers whose keys live in software, and say so: each
// construction ends with a warning and the attestation carries one.
//
// Ed25519SoftwareSigner holds an Ed25519 key issued elsewhere, in memory only.
// SoftwareSigner holds an ECDSA P-256 key in "{alias}.p256.key" in its key
// directory (the 32-byte scalar d, big-endian, mode 0600), made on first use
// and loaded on every later start. A key file that is not a valid key is
// refused, never replaced: the file is the node's identity.
//
// Ownership: each signer owns its key, wiped when destroyed; the caller owns
// the signer (a unique_ptr). Thread-safety: as every signer (signer.hpp), each
// operation is const and safe from any thread at once; the key is immutable
// once made; the key file is read or made only in create (delete_key removes
// it).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/ecdsa_p256.hpp"
#include "crypto/primitives.hpp"
#include "keyring/signer.hpp"

namespace keyring {

class Ed25519SoftwareSigner final : public HardwareSigner {
public:
    // key_bytes is the 32-byte RFC 8032 seed.
    static KeyringResult<std::unique_ptr<Ed25519SoftwareSigner>> import_key(ByteView key_bytes, std::string alias);

    ClassicalSignatureAlgorithm algorithm() const override { return ClassicalSignatureAlgorithm::Ed25519; }
    HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
    KeyringResult<Bytes> public_key() const override;
    KeyringResult<Bytes> sign(ByteView data) const override;
    KeyringResult<PlatformAttestation> attestation() const override;
    KeyringResult<void> generate_key(const KeyGenerationRequest& request) const override;
    KeyringResult<bool> key_exists(std::string_view alias) const override;
    KeyringResult<void> delete_key(std::string_view alias) const override;
    const std::string& alias() const override { return alias_; }
    StorageDescriptor storage_descriptor() const override { return storage::InMemory{}; }

private:
    Ed25519SoftwareSigner(crypto::Ed25519SigningKey key, std::string alias)
        : key_(std::move(key)), alias_(std::move(alias)) {}

    crypto::Ed25519SigningKey key_;
    std::string alias_;
};

class SoftwareSigner final : public HardwareSigner {
public:
    // Loads "{alias}.p256.key" from key_dir, or makes the key and the file
    // (and the directory) when there is none. The alias must be a plain file name.
    static KeyringResult<std::unique_ptr<SoftwareSigner>> create(std::string alias,
                                                                 const std::filesystem::path& key_dir);

    ClassicalSignatureAlgorithm algorithm() const override { return ClassicalSignatureAlgorithm::EcdsaP256; }
    HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
    // 65 bytes: 0x04 || X || Y.
    KeyringResult<Bytes> public_key() const override;
    // r || s over SHA-256 of the data, RFC 6979 nonce: deterministic.
    KeyringResult<Bytes> sign(ByteView data) const override;
    KeyringResult<PlatformAttestation> attestation() const override;
    KeyringResult<void> generate_key(const KeyGenerationRequest& request) const override;
    KeyringResult<bool> key_exists(std::string_view alias) const override;
    KeyringResult<void> delete_key(std::string_view alias) const override;
    const std::string& alias() const override { return alias_; }
    StorageDescriptor storage_descriptor() const override { return storage::SoftwareFile{key_path_}; }

    const std::filesystem::path& key_path() const noexcept { return key_path_; }

private:
    SoftwareSigner(crypto::EcdsaP256PrivateKey key, std::string alias, std::filesystem::path key_path)
        : key_(std::move(key)), alias_(std::move(alias)), key_path_(std::move(key_path)) {}

    crypto::EcdsaP256PrivateKey key_;
    std::string alias_;
    std::filesystem::path key_path_;
};

}  // namespace keyring
