/*
 * Loads a local Ed25519 identity from a seed file, with an optional ML-DSA-65 identity beside it.
 * load builds a shared, const signer that remembers the seed's path; with_seed reads that file
 * again when a caller needs the raw bytes, and lends them for one call. The adapter at the end
 * offers a signer through the keyring's interface: it passes on the public key and signing, and
 * refuses attestation and key management as unsupported.
 */
#include "daskor/engine/local_signer.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "keyring/key_file.hpp"
#include "keyring/pqc.hpp"

namespace daskor::engine {

namespace {

constexpr std::string_view kLocalSignerLogTarget = "daskor::signing";

// The concrete software signer is returned as a pointer to its base type, so LocalSigner depends
// on the PqcSigner interface alone.
common::Result<std::shared_ptr<const keyring::PqcSigner>, keyring::KeyringError> load_pqc_signer(
    const std::string& key_id, const std::string& path) {
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed_file(path, key_id);
  if (!signer) return common::make_unexpected(std::move(signer).error());
  return std::make_shared<const keyring::MlDsa65SoftwareSigner>(std::move(*signer));
}

}  // namespace

std::string LocalSignerErrorCases::SeedUnreadable::message() const {
  return fmt::format("seed read ({}): {}", path, cause);
}
std::string LocalSignerErrorCases::SeedWrongLength::message() const {
  return fmt::format("seed wrong length: got {} bytes from {}, expected 32", length, path);
}
std::string LocalSignerErrorCases::PqcUnpaired::message() const {
  return "pqc_key_id and pqc_key_path must both be provided or both omitted";
}
std::string LocalSignerErrorCases::PqcSeedLoad::message() const {
  return fmt::format("ML-DSA-65 local seed load ({}): {}", path, error.message());
}
std::string LocalSignerErrorCases::PqcNotConfigured::message() const {
  return "PQC local not configured (set pqc_key_id + pqc_key_path)";
}
std::string LocalSignerErrorCases::PqcSign::message() const { return fmt::format("PQC sign: {}", error.message()); }

std::string LocalSignerError::message() const { return common::case_message(*this); }

LocalSigner::LocalSigner(std::string key_id, crypto::Ed25519SigningKey key,
                         std::shared_ptr<const keyring::PqcSigner> pqc_signer)
    : key_id_(std::move(key_id)), key_(std::move(key)), pqc_signer_(std::move(pqc_signer)) {}

common::Result<std::shared_ptr<const LocalSigner>, LocalSignerError> LocalSigner::load(
    const LocalIdentityFiles& files) {
  // Half a pair is refused before any file is read: an id without a path and a path without an id
  // both end here, while leaving out both gives a signer without PQC.
  if (files.pqc_key_id.has_value() != files.pqc_seed_path.has_value())
    return common::make_unexpected(LocalSignerError(LocalSignerError::PqcUnpaired{}));

  std::optional<crypto::Ed25519SigningKey> key;
  {
    // The seed buffer is confined to this inner scope. The guard is declared after the array, so
    // it is destroyed first, while the array still exists, on the error returns as well as on
    // success.
    std::array<std::uint8_t, kLocalSeedSize> seed{};
    crypto::WipeOnExit wipe{std::span<std::uint8_t>(seed)};
    if (auto read = keyring::detail::read_seed_file(files.seed_path, seed); !read) {
      // A non-empty cause means the read itself failed; an empty one is taken as a size mismatch.
      // An error with no cause and length 31 becomes "seed wrong length: got 31 bytes from ...,
      // expected 32".
      if (!read.error().cause.empty())
        return common::make_unexpected(
            LocalSignerError(LocalSignerError::SeedUnreadable{files.seed_path, std::move(read).error().cause}));
      return common::make_unexpected(
          LocalSignerError(LocalSignerError::SeedWrongLength{read.error().length, files.seed_path}));
    }
    auto made = crypto::Ed25519SigningKey::from_seed(seed);
    if (!made)
      return common::make_unexpected(
          LocalSignerError(LocalSignerError::SeedUnreadable{files.seed_path, made.error().message()}));
    // key is declared outside the scope because it must outlive the seed it was made from.
    key.emplace(std::move(*made));
  }
  // Encoded now for the log line further down; the key itself is moved into the signer after that.
  const std::string public_key_b64 = common::base64_encode(key->public_key());

  std::shared_ptr<const keyring::PqcSigner> pqc;
  // The pairing check above guarantees a seed path whenever there is an id, so both can be
  // dereferenced here.
  if (files.pqc_key_id) {
    auto loaded = load_pqc_signer(*files.pqc_key_id, *files.pqc_seed_path);
    // A PQC identity that was asked for but cannot be loaded fails the whole load; there is no
    // fallback to Ed25519 alone.
    if (!loaded)
      return common::make_unexpected(
          LocalSignerError(LocalSignerError::PqcSeedLoad{*files.pqc_seed_path, std::move(loaded).error()}));
    pqc = std::move(*loaded);
    VLOG_INFO(kLocalSignerLogTarget, {{"local_pqc_key_id", *files.pqc_key_id}, {"seed_path", *files.pqc_seed_path}},
              "daskor: PQC local identity loaded (ML-DSA-65, software)");
  }
  // Logged after the PQC step, so this line appears only once every requested key has loaded. It
  // carries the public half, not the seed.
  VLOG_INFO(kLocalSignerLogTarget, {{"local_key_id", files.key_id}, {"local_pubkey_b64", public_key_b64}},
            "daskor: local identity loaded");
  auto signer = std::make_shared<LocalSigner>(files.key_id, std::move(*key), std::move(pqc));
  // The constructor does not take the path, so it is set here, while the pointer is still
  // non-const. A signer left with an empty path is refused by with_seed.
  signer->seed_path_ = files.seed_path;
  return std::shared_ptr<const LocalSigner>(std::move(signer));
}

// Lends the seed to the callback for the length of one call. The span points into a local buffer,
// so the callback must not keep it, and the callback does not run on any failure.
common::Result<void, LocalSignerError> LocalSigner::with_seed(
    const std::function<void(std::span<const std::uint8_t, kLocalSeedSize>)>& use) const {
  if (seed_path_.empty())
    return common::make_unexpected(LocalSignerError(LocalSignerError::SeedUnreadable{"", "not loaded from a file"}));
  std::array<std::uint8_t, kLocalSeedSize> seed{};
  crypto::WipeOnExit wipe{std::span<std::uint8_t>(seed)};
  if (auto read = keyring::detail::read_seed_file(seed_path_, seed); !read) {
    if (!read.error().cause.empty())
      return common::make_unexpected(
          LocalSignerError(LocalSignerError::SeedUnreadable{seed_path_, std::move(read).error().cause}));
    return common::make_unexpected(
        LocalSignerError(LocalSignerError::SeedWrongLength{read.error().length, seed_path_}));
  }
  // The file may have been replaced since the load: only the same key serves.
  auto again = crypto::Ed25519SigningKey::from_seed(seed);
  // An Ed25519 public key is derived from the seed, so comparing public keys is enough to notice a
  // changed file. A seed that yields no key gets the same error.
  if (!again || again->public_key() != key_.public_key())
    return common::make_unexpected(
        LocalSignerError(LocalSignerError::SeedUnreadable{seed_path_, "the seed no longer matches the loaded key"}));
  use(std::span<const std::uint8_t, kLocalSeedSize>(seed));
  return {};
}

// Without a PQC identity this is an error, never an Ed25519 signature in its place, so callers can
// tell which algorithm signed.
common::Result<keyring::Bytes, LocalSignerError> LocalSigner::pqc_sign(std::span<const std::uint8_t> message) const {
  if (!pqc_signer_) return common::make_unexpected(LocalSignerError(LocalSignerError::PqcNotConfigured{}));
  auto signature = pqc_signer_->sign(message);
  if (!signature) return common::make_unexpected(LocalSignerError(LocalSignerError::PqcSign{signature.error()}));
  return std::move(*signature);
}

keyring::KeyringResult<keyring::Bytes> LocalSignerHardwareAdapter::public_key() const {
  const auto& key = signer_->public_key();
  return keyring::Bytes(key.begin(), key.end());
}

// The signer hands back plain bytes rather than a result, so there is no signing error to
// translate here.
keyring::KeyringResult<keyring::Bytes> LocalSignerHardwareAdapter::sign(keyring::ByteView data) const {
  const auto signature = signer_->sign(data);
  return keyring::Bytes(signature.begin(), signature.end());
}

keyring::KeyringResult<keyring::PlatformAttestation> LocalSignerHardwareAdapter::attestation() const {
  return keyring::keyring_failure(
      keyring::KeyringError::NotSupported{"attestation (not supported by the local-signer adapter)"});
}

// The key comes from the seed file at load time, so nothing is generated and the request is not
// looked at.
keyring::KeyringResult<void> LocalSignerHardwareAdapter::generate_key(const keyring::KeyGenerationRequest&) const {
  return keyring::keyring_failure(
      keyring::KeyringError::NotSupported{"generate_key (not supported by the local-signer adapter)"});
}

// Answers with an error, not with false: false would claim that the key is absent.
keyring::KeyringResult<bool> LocalSignerHardwareAdapter::key_exists(std::string_view) const {
  return keyring::keyring_failure(
      keyring::KeyringError::NotSupported{"key_exists (not supported by the local-signer adapter)"});
}

keyring::KeyringResult<void> LocalSignerHardwareAdapter::delete_key(std::string_view) const {
  return keyring::keyring_failure(
      keyring::KeyringError::NotSupported{"delete_key (not supported by the local-signer adapter)"});
}

}  // namespace daskor::engine
