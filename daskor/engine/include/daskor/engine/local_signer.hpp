// The engine's own signing identity, beside the deployment's platform signer:
// an Ed25519 key and, optionally, an ML-DSA-65 key for the post-quantum half
// of hybrid signatures, each made from a 32-byte seed file.
//
//   auto signer = LocalSigner::load({.key_id = "agent-1", .seed_path = "/etc/agent/ed25519.seed"});
//   if (!signer) return signer.error();           // LocalSignerError, fixed texts
//   auto signature = (*signer)->sign(message);    // 64 bytes, RFC 8032
//
// Seed files hold exactly 32 raw bytes (no encoding, no trailing newline).
// They are read as OpenSSH reads a private key (common/owner_file.hpp): a
// symbolic link, anything but a regular file (a FIFO would block the load),
// a file of another user, or one that group or others may access is refused
// as unreadable, the text naming the file and why.
// Seeds and private keys never appear in logs or error texts: only key ids,
// paths, lengths and public keys do. Loading logs (target "daskor::signing")
// "daskor: PQC local identity loaded (ML-DSA-65, software)" with
// local_pqc_key_id and seed_path when a PQC key is configured, then
// "daskor: local identity loaded" with local_key_id and local_pubkey_b64.
//
// LocalSignerHardwareAdapter presents a LocalSigner through the keyring's
// HardwareSigner interface, so that code signing "for a key id" can use the
// local identity (EngineCell::signer_for_key_id).
//
// Ownership: LocalSigner is immutable and shared (std::shared_ptr); its key is
// wiped when the last holder lets go. Thread-safety: every member may be
// called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "crypto/primitives.hpp"
#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace daskor::engine {

inline constexpr std::size_t kLocalSeedSize = 32;

struct LocalSignerErrorCases {
  // The Ed25519 seed file could not be read.
  struct SeedUnreadable {
    static constexpr std::string_view kind = "local_signer_seed_unreadable";
    std::string path;
    std::string cause;  // the system's description
    std::string message() const;
  };
  struct SeedWrongLength {
    static constexpr std::string_view kind = "local_signer_seed_wrong_length";
    std::uint64_t length = 0;
    std::string path;
    std::string message() const;
  };
  // Exactly one of the PQC key id and the PQC seed path was given.
  struct PqcUnpaired {
    static constexpr std::string_view kind = "local_signer_pqc_unpaired";
    std::string message() const;
  };
  struct PqcSeedLoad {
    static constexpr std::string_view kind = "local_signer_pqc_seed_load";
    std::string path;
    keyring::KeyringError error;
    std::string message() const;
  };
  // A post-quantum operation on an identity without a PQC key.
  struct PqcNotConfigured {
    static constexpr std::string_view kind = "local_signer_pqc_not_configured";
    std::string message() const;
  };
  struct PqcSign {
    static constexpr std::string_view kind = "local_signer_pqc_sign";
    keyring::KeyringError error;
    std::string message() const;
  };
};

class VISTREL_EXPORT LocalSignerError
    : public LocalSignerErrorCases,
      public common::ErrorCases<LocalSignerErrorCases::SeedUnreadable, LocalSignerErrorCases::SeedWrongLength,
                                LocalSignerErrorCases::PqcUnpaired, LocalSignerErrorCases::PqcSeedLoad,
                                LocalSignerErrorCases::PqcNotConfigured, LocalSignerErrorCases::PqcSign> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// What LocalSigner::load reads. Paths appear in texts as given.
struct LocalIdentityFiles {
  std::string key_id;
  std::string seed_path;
  std::optional<std::string> pqc_key_id;
  std::optional<std::string> pqc_seed_path;
};

class VISTREL_EXPORT LocalSigner {
 public:
  // Refuses an unpaired PQC id and path before reading anything, then reads
  // the Ed25519 seed, then the PQC seed (so with both files missing the
  // Ed25519 failure is the one reported).
  static common::Result<std::shared_ptr<const LocalSigner>, LocalSignerError> load(const LocalIdentityFiles& files);

  const std::string& key_id() const noexcept { return key_id_; }
  const crypto::Ed25519PublicKey& public_key() const noexcept { return key_.public_key(); }
  // Pure Ed25519 (RFC 8032) over `message`; cannot fail.
  crypto::Ed25519Signature sign(std::span<const std::uint8_t> message) const { return key_.sign(message); }

  // The ML-DSA-65 signer, or null without a PQC identity.
  const std::shared_ptr<const keyring::PqcSigner>& pqc_signer() const noexcept { return pqc_signer_; }
  // PqcNotConfigured without a PQC identity; PqcSign when signing fails.
  common::Result<keyring::Bytes, LocalSignerError> pqc_sign(std::span<const std::uint8_t> message) const;
  // Reads the Ed25519 seed again from the file it was loaded from and hands
  // it to `use`, wiping it afterwards. For a TLS key file that must hold the
  // federation key itself (the development certificate pair). Fails as load
  // does, and with SeedUnreadable when the identity was not loaded from a file.
  common::Result<void, LocalSignerError> with_seed(
      const std::function<void(std::span<const std::uint8_t, kLocalSeedSize>)>& use) const;

  LocalSigner(std::string key_id, crypto::Ed25519SigningKey key, std::shared_ptr<const keyring::PqcSigner> pqc_signer);

 private:
  std::string key_id_;
  crypto::Ed25519SigningKey key_;
  std::shared_ptr<const keyring::PqcSigner> pqc_signer_;
  std::string seed_path_;  // empty when not loaded from a file
};

// A LocalSigner seen through HardwareSigner: Ed25519, software-only, alias the
// local key id, storage in memory. It signs and reports its public key; it
// keeps no keys of its own, so attestation, generate_key, key_exists and
// delete_key fail with NotSupported (key_exists fails rather than answering
// false: callers that probe key stores must not treat the adapter as one).
class LocalSignerHardwareAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerHardwareAdapter(std::shared_ptr<const LocalSigner> signer) : signer_(std::move(signer)) {}

  keyring::ClassicalSignatureAlgorithm algorithm() const override {
    return keyring::ClassicalSignatureAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<keyring::Bytes> public_key() const override;
  keyring::KeyringResult<keyring::Bytes> sign(keyring::ByteView data) const override;
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override;
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenerationRequest& request) const override;
  keyring::KeyringResult<bool> key_exists(std::string_view alias) const override;
  keyring::KeyringResult<void> delete_key(std::string_view alias) const override;
  const std::string& alias() const override { return signer_->key_id(); }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::storage::InMemory{}; }

  const std::shared_ptr<const LocalSigner>& local_signer() const noexcept { return signer_; }

 private:
  std::shared_ptr<const LocalSigner> signer_;
};

}  // namespace daskor::engine
