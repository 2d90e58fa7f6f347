#pragma once
// The transport's signing identity: a directory key id, the node's own
// Ed25519 signer and, optionally, its ML-DSA-65 signer. It signs every
// envelope the Wendril object sends (model::EnvelopeSigner); it is the
// engine's local identity (or one read from a seed directory), never the
// platform's P-256 signer, so peers verify it with the Ed25519 key the
// directory holds for the key id.
//
//   auto signer = LocalSigner::from_seed_dir("/var/lib/node/keys", "node-a");   // ed25519.seed [+ ml_dsa_65.seed]
//   auto same = LocalSigner::from_engine(cell->local_signer());                  // the engine's local keys
//
// Seed files are read as key files are (owner-only regular files of exactly
// 32 bytes; keyring/local_seed.hpp, which logs what it loaded); their bytes
// never reach a log or an error text.
//
// Immutable after construction; shared (std::shared_ptr) and safe to use
// from any thread at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/model/wendril_error.hpp"

namespace keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace keyring
namespace daskor::engine {
class LocalSigner;
}

namespace wendril::runtime {

class VISTREL_EXPORT LocalSigner final : public model::EnvelopeSigner {
 public:
  // Over the given signers. The classical one must be Ed25519 (config error
  // "envelope signer must be Ed25519, got {}") and answer its public key.
  static common::Result<std::shared_ptr<const LocalSigner>, model::WendrilError> create(
      std::string key_id, std::shared_ptr<const keyring::HardwareSigner> classical,
      std::shared_ptr<const keyring::PqcSigner> pqc);
  // The engine's local identity under its own key id.
  static common::Result<std::shared_ptr<const LocalSigner>, model::WendrilError> from_engine(
      std::shared_ptr<const daskor::engine::LocalSigner> local);
  // `ed25519.seed` and, when the directory holds one, `ml_dsa_65.seed`
  // (under the key id "{key_id}-pqc"). Failures: config "load_local_seed: {}"
  // around the keyring's text ("Invalid key: Ed25519 key must be 32 bytes,
  // got 33 bytes", say).
  static common::Result<std::shared_ptr<const LocalSigner>, model::WendrilError> from_seed_dir(
      const std::filesystem::path& seed_dir, std::string key_id);

  const std::string& key_id() const override { return key_id_; }
  // A random version-4 UUID drawn at construction.
  const std::string& ratchet_id() const noexcept { return ratchet_id_; }
  const common::UtcTime& last_rotation_at() const noexcept { return last_rotation_at_; }
  const std::shared_ptr<const keyring::HardwareSigner>& classical() const noexcept { return classical_; }
  const std::shared_ptr<const keyring::PqcSigner>& pqc() const noexcept { return pqc_; }

  // The Ed25519 public key and the ML-DSA-65 one when present. Failures:
  // storage "pqc public_key: {}".
  common::Result<std::pair<std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>>, model::WendrilError>
  identity_public_keys() const;

  model::Ed25519PublicKeyBytes ed25519_public_key() const override { return public_key_; }
  // Failures: the key holder's refusal with its text (KeyHolder), a
  // signature not of 64 bytes (SignatureLength).
  tl::expected<model::Ed25519SignatureBytes, model::SignError> sign_ed25519(
      std::span<const std::uint8_t> message) const override;
  bool has_pqc() const override { return pqc_ != nullptr; }
  // Failures: NoPqcKey without the PQC half, else the key holder's refusal.
  tl::expected<std::vector<std::uint8_t>, model::SignError> sign_mldsa65(
      std::span<const std::uint8_t> message) const override;

  LocalSigner(std::string key_id, std::shared_ptr<const keyring::HardwareSigner> classical,
              std::shared_ptr<const keyring::PqcSigner> pqc, model::Ed25519PublicKeyBytes public_key);

 private:
  std::string key_id_;
  std::string ratchet_id_;
  std::shared_ptr<const keyring::HardwareSigner> classical_;
  std::shared_ptr<const keyring::PqcSigner> pqc_;
  model::Ed25519PublicKeyBytes public_key_;
  common::UtcTime last_rotation_at_;
};

}  // namespace wendril::runtime
