/*
 * Holds the node's signing identity: a required Ed25519 half and an optional PQC half. from_engine
 * and from_seed_dir only gather the parts; both end in create, which checks the classical half and
 * reads its public key before an object exists. The signing methods rely on those checks and pass
 * the message to the key holder. Failures come back as values, not exceptions: model::WendrilError
 * while building or reading public keys, model::SignError while signing.
 */
#include "wendril/runtime/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "daskor/engine/local_signer.hpp"
#include "ids.hpp"
#include "keyring/local_seed.hpp"
#include "keyring/signer.hpp"

namespace wendril::runtime {

namespace {

model::WendrilError config_error(std::string text) { return model::wendril_error::Config{std::move(text)}; }

}  // namespace

// Expects arguments that create has checked, and checks nothing itself. The ratchet id is drawn
// anew for each object, so two signers over the same key differ in it, and the last rotation
// starts as the time of construction.
LocalSigner::LocalSigner(std::string key_id, std::shared_ptr<const keyring::HardwareSigner> classical,
                         std::shared_ptr<const keyring::PqcSigner> pqc, model::Ed25519PublicKeyBytes public_key)
    : key_id_(std::move(key_id)),
      ratchet_id_(detail::random_uuid_text()),
      classical_(std::move(classical)),
      pqc_(std::move(pqc)),
      public_key_(public_key),
      last_rotation_at_(common::utc_now()) {}

common::Result<std::shared_ptr<const LocalSigner>, model::WendrilError> LocalSigner::create(
    std::string key_id, std::shared_ptr<const keyring::HardwareSigner> classical,
    std::shared_ptr<const keyring::PqcSigner> pqc) {
  // Comes first because the algorithm check below dereferences the pointer. A null PQC half is
  // accepted and means a classical-only identity.
  if (!classical) return tl::unexpected(config_error("envelope signer missing its classical half"));
  if (classical->algorithm() != keyring::ClassicalSignatureAlgorithm::Ed25519)
    return tl::unexpected(
        config_error(fmt::format("envelope signer must be Ed25519, got {}", crypto::name(classical->algorithm()))));
  // Asked for once and kept, so identity_public_keys does not need the classical holder again. A
  // holder that fails here gives a Storage error, while a key of the wrong kind or size gives
  // Config.
  auto key = classical->public_key();
  if (!key)
    return tl::unexpected(model::WendrilError(
        model::wendril_error::Storage{fmt::format("classical public_key: {}", key.error().message())}));
  // The copy below trusts this length: a longer key would run past the fixed array, and a shorter
  // one would leave zeros at its end.
  if (key->size() != 32)
    return tl::unexpected(config_error(fmt::format("Ed25519 public key must be 32 bytes, got {}", key->size())));
  model::Ed25519PublicKeyBytes public_key{};
  std::copy(key->begin(), key->end(), public_key.begin());
  return std::make_shared<const LocalSigner>(std::move(key_id), std::move(classical), std::move(pqc), public_key);
}

common::Result<std::shared_ptr<const LocalSigner>, model::WendrilError> LocalSigner::from_engine(
    std::shared_ptr<const daskor::engine::LocalSigner> local) {
  if (!local) return tl::unexpected(config_error("the engine has no local identity (local_key_id)"));
  std::string key_id = local->key_id();
  // Both the id and the PQC half are read before the return statement moves local away. Inside
  // that call the order of argument evaluation is not fixed, so reading them there could meet an
  // empty pointer.
  auto pqc = local->pqc_signer();
  return create(std::move(key_id), std::make_shared<const daskor::engine::LocalSignerHardwareAdapter>(std::move(local)),
                std::move(pqc));
}

common::Result<std::shared_ptr<const LocalSigner>, model::WendrilError> LocalSigner::from_seed_dir(
    const std::filesystem::path& seed_dir, std::string key_id) {
  keyring::LocalSeedConfig files;
  // A copy, because key_id is used again for the PQC name and then moved into create.
  files.key_id = key_id;
  files.key_path = seed_dir / "ed25519.seed";
  const auto pqc_path = seed_dir / "ml_dsa_65.seed";
  std::error_code ignored;
  // Any entry there (also one that cannot be read) names a PQC half; a
  // dangling link does not.
  if (std::filesystem::exists(pqc_path, ignored)) {
    // Derived from the classical id: "node" gives "node-pqc". Id and path are set together, so
    // without the second seed both stay unset.
    files.pqc_key_id = fmt::format("{}-pqc", key_id);
    files.pqc_key_path = pqc_path;
  }
  auto loaded = keyring::load_local_seed(files);
  // An error while loading fails the whole call; there is no second try with the classical seed
  // alone.
  if (!loaded) return tl::unexpected(config_error(fmt::format("load_local_seed: {}", loaded.error().message())));
  return create(std::move(key_id), std::move(loaded->classical), std::move(loaded->pqc));
}

// The classical key comes first; the second is nullopt only when there is no PQC half. If that
// half exists but its key cannot be read, the call fails, so a caller does not mistake a hybrid
// identity for a classical one.
common::Result<std::pair<std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>>, model::WendrilError>
LocalSigner::identity_public_keys() const {
  std::vector<std::uint8_t> classical(public_key_.begin(), public_key_.end());
  if (!pqc_) return std::pair{std::move(classical), std::optional<std::vector<std::uint8_t>>()};
  auto pqc = pqc_->public_key();
  if (!pqc)
    return tl::unexpected(
        model::WendrilError(model::wendril_error::Storage{fmt::format("pqc public_key: {}", pqc.error().message())}));
  return std::pair{std::move(classical), std::optional<std::vector<std::uint8_t>>(std::move(*pqc))};
}

tl::expected<model::Ed25519SignatureBytes, model::SignError> LocalSigner::sign_ed25519(
    std::span<const std::uint8_t> message) const {
  auto signature = classical_->sign(message);
  if (!signature) return tl::unexpected(model::SignError(model::sign_error::KeyHolder{signature.error().message()}));
  // Checked before the copy into the fixed-size array: a holder that returns 65 bytes yields
  // SignatureLength with 65, not a write past the end.
  if (signature->size() != 64)
    return tl::unexpected(model::SignError(model::sign_error::SignatureLength{signature->size()}));
  model::Ed25519SignatureBytes out{};
  std::copy(signature->begin(), signature->end(), out.begin());
  return out;
}

tl::expected<std::vector<std::uint8_t>, model::SignError> LocalSigner::sign_mldsa65(
    std::span<const std::uint8_t> message) const {
  // A missing half has its own error, so callers can tell a classical-only identity from a holder
  // that failed to sign.
  if (!pqc_) return tl::unexpected(model::SignError(model::sign_error::NoPqcKey{}));
  auto signature = pqc_->sign(message);
  if (!signature) return tl::unexpected(model::SignError(model::sign_error::KeyHolder{signature.error().message()}));
  return std::move(*signature);
}

}  // namespace wendril::runtime
