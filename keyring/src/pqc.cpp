/*
 * Implements a signer whose ML-DSA-65 key lives in process memory, built from a seed the caller
 * passes or one read from a file. load_seed_file wraps from_seed_file and adds the log lines. The
 * remembered seed path decides whether attestation and storage_descriptor report a file or memory,
 * while public_key and sign depend on the optional key.
 */
#include "keyring/pqc.hpp"

#include <array>

#include <fmt/format.h>

#include "common/log.hpp"
#include "keyring/key_file.hpp"

namespace keyring {

namespace {
constexpr std::string_view kPqcLogTarget = "quelm_keyring::pqc";
}  // namespace

// The key may be empty: the object still builds, but public_key and sign then answer KeyNotFound
// with the alias.
MlDsa65SoftwareSigner::MlDsa65SoftwareSigner(std::string alias, std::optional<std::filesystem::path> seed_path,
                                             std::optional<crypto::MlDsa65SigningKey> key)
    : alias_(std::move(alias)), seed_path_(std::move(seed_path)), key_(std::move(key)) {}

KeyringResult<MlDsa65SoftwareSigner> MlDsa65SoftwareSigner::from_seed(ByteView seed, std::string alias,
                                                                      std::optional<std::filesystem::path> seed_path) {
    auto key = crypto::mldsa65_signing_key_from_seed(seed);
    if (!key) return keyring_failure(KeyringError::InvalidKey{key.error().message()});
    return MlDsa65SoftwareSigner(std::move(alias), std::move(seed_path), std::move(*key));
}

KeyringResult<MlDsa65SoftwareSigner> MlDsa65SoftwareSigner::from_seed_file(const std::filesystem::path& path,
                                                                           std::string alias) {
    std::array<std::uint8_t, detail::kSeedFileSize> seed{};
    // Declared after seed, so it is destroyed first and clears the array while it still exists, on
    // the error returns as well.
    crypto::WipeOnExit wipe{std::span<std::uint8_t>(seed)};
    if (auto read = detail::read_seed_file(path, seed); !read) {
        // A non-empty cause means the read itself failed; an empty one means the file was read but
        // has the wrong size. A 31-byte file therefore gives InvalidKey with "got 31", not
        // OperationFailed.
        if (!read.error().cause.empty())
            return keyring_failure(KeyringError::OperationFailed{
                fmt::format("reading ML-DSA-65 seed from {}: {}", path.native(), read.error().cause)});
        return keyring_failure(
            KeyringError::InvalidKey{fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", read.error().length)});
    }
    auto key = crypto::mldsa65_signing_key_from_seed(seed);
    if (!key)
        return keyring_failure(
            KeyringError::InvalidKey{fmt::format("ML-DSA-65 seed rejected by quelm-crypto: {}", key.error().message())});
    return MlDsa65SoftwareSigner(std::move(alias), path, std::move(*key));
}

KeyringResult<MlDsa65SoftwareSigner> MlDsa65SoftwareSigner::load_seed_file(const std::filesystem::path& path,
                                                                           std::string alias) {
    auto signer = from_seed_file(path, std::move(alias));
    if (!signer) return signer;
    // The alias was moved into from_seed_file, so the log lines must take it from the finished
    // signer.
    VLOG_INFO(kPqcLogTarget, {{"alias", signer->alias()}}, "MlDsa65SoftwareSigner: key imported from bytes");
    VLOG_WARN(kPqcLogTarget, {{"alias", signer->alias()}},
              "MlDsa65SoftwareSigner: NO HARDWARE BINDING (ML-DSA-65 signs in software only)");
    return signer;
}

KeyringResult<Bytes> MlDsa65SoftwareSigner::public_key() const {
    if (!key_) return keyring_failure(KeyringError::KeyNotFound{alias_});
    const auto encoded = crypto::mldsa65_public_key(*key_);
    return Bytes(encoded.begin(), encoded.end());
}

KeyringResult<Bytes> MlDsa65SoftwareSigner::sign(ByteView data) const {
    if (!key_) return keyring_failure(KeyringError::KeyNotFound{alias_});
    const auto signature = crypto::mldsa65_sign(*key_, data);
    return Bytes(signature.begin(), signature.end());
}

KeyringResult<PlatformAttestation> MlDsa65SoftwareSigner::attestation() const {
    // With a seed path of /k/node.seed the storage text is "software-file:/k/node.seed"; without
    // one it is "memory". The key itself is not consulted, so this succeeds even when key_ is
    // empty.
    return PlatformAttestation{SoftwareAttestation{
        "seed-bytes-or-file", seed_path_ ? "software-file:" + seed_path_->native() : std::string("memory"),
        "SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding. Suitable for cold-path PQC fill-in "
        "(federation_keys, federation_attestations, federation_revocations) where classical Ed25519 hot-path "
        "covers the synchronous critical path."}};
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
    if (seed_path_) return storage::SoftwareFile{*seed_path_};
    return storage::InMemory{};
}

}  // namespace keyring
