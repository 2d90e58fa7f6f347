/*
 * Provides two signers that keep their private key in process memory: an Ed25519 one built from
 * bytes the caller hands over, and a P-256 one whose key persists in a file.
 * SoftwareSigner::create does the heavy work: it checks the alias, prepares the folder, loads the
 * key file, and only when there is none draws a key and writes it. An existing file that cannot be
 * read or parsed ends creation with an error instead of a new identity. Once built, a signer
 * answers from the key it holds, without reading the file again to sign.
 */
#include "keyring/software.hpp"

#include <system_error>

#include "common/log.hpp"
#include "keyring/key_file.hpp"

namespace keyring {

namespace {

constexpr std::string_view kSoftwareSignerLogTarget = "quelm_keyring::software";

// Logs and wraps in one step, so callers need not log the failure themselves. The log line comes
// first because the move then empties text.
KeyringError storage_error(std::string text) {
    VLOG_ERROR(kSoftwareSignerLogTarget, "{}", text);
    return KeyringError::StorageFailed{std::move(text)};
}

}  // namespace

// ---- Ed25519SoftwareSigner ---------------------------------------------------

KeyringResult<std::unique_ptr<Ed25519SoftwareSigner>> Ed25519SoftwareSigner::import_key(ByteView key_bytes,
                                                                                        std::string alias) {
    // Checked before from_seed so that the error can state both lengths: 31 bytes of input gives
    // "Ed25519 key must be 32 bytes, got 31 bytes". Only the length is logged, not the key bytes.
    if (key_bytes.size() != crypto::kEd25519SeedSize) {
        VLOG_ERROR(kSoftwareSignerLogTarget, {{"alias", alias}, {"key_len", key_bytes.size()}},
                   "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)");
        return keyring_failure(KeyringError::InvalidKey{
            fmt::format("Ed25519 key must be {} bytes, got {} bytes", crypto::kEd25519SeedSize, key_bytes.size())});
    }
    auto key = crypto::Ed25519SigningKey::from_seed(key_bytes);
    if (!key) return keyring_failure(KeyringError::InvalidKey{key.error().message()});
    VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}}, "Ed25519SoftwareSigner: key imported from bytes");
    VLOG_INFO(kSoftwareSignerLogTarget, "Ed25519SoftwareSigner: NO HARDWARE BINDING");
    // The alias is moved only here, after the log lines that read it.
    return std::unique_ptr<Ed25519SoftwareSigner>(new Ed25519SoftwareSigner(std::move(*key), std::move(alias)));
}

KeyringResult<Bytes> Ed25519SoftwareSigner::public_key() const {
    const auto& key = key_.public_key();
    return Bytes(key.begin(), key.end());
}

KeyringResult<Bytes> Ed25519SoftwareSigner::sign(ByteView data) const {
    const auto signature = key_.sign(data);
    return Bytes(signature.begin(), signature.end());
}

KeyringResult<PlatformAttestation> Ed25519SoftwareSigner::attestation() const {
    return PlatformAttestation{SoftwareAttestation{
        "vandrel-issued", "memory",
        "SOFTWARE_ONLY: No hardware binding available. Private key can be extracted by attacker with system "
        "access."}};
}

KeyringResult<void> Ed25519SoftwareSigner::generate_key(const KeyGenerationRequest& request) const {
    // A demand for hardware is answered with an error, so a caller cannot take this software key
    // for a hardware-backed one.
    if (request.require_hardware) {
        return keyring_failure(
            KeyringError::HardwareError{"Hardware required but Ed25519SoftwareSigner has no hardware support"});
    }
    VLOG_WARN(kSoftwareSignerLogTarget, {{"alias", request.alias}},
              "Ed25519SoftwareSigner::generate_key called - use import_key instead for Vandrel keys");
    return {};
}

KeyringResult<bool> Ed25519SoftwareSigner::key_exists(std::string_view alias) const { return alias == alias_; }

KeyringResult<void> Ed25519SoftwareSigner::delete_key(std::string_view alias) const {
    if (alias != alias_) return keyring_failure(KeyringError::KeyNotFound{std::string(alias)});
    VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}}, "Ed25519 key deletion requested");
    return {};
}

// ---- SoftwareSigner ------------------------------------------------------------

namespace {

// A key file that is not a valid key is the node's identity gone bad: refuse
// to start and leave the file for the operator.
KeyringError unusable_key_file(const std::string& alias, const std::filesystem::path& path, std::string reason) {
    // Only reports; the file is left untouched. The error passes through load_key_file to create,
    // which returns before it reaches the branch that generates and writes a key.
    auto text =
        fmt::format("key file {} is not a usable P-256 key ({}); refusing to replace it", path.native(), reason);
    VLOG_ERROR(kSoftwareSignerLogTarget, {{"alias", alias}, {"key_path", path.native()}, {"error", reason}},
               "SoftwareSigner: unusable key file, not replacing it");
    return KeyringError::InvalidKey{std::move(text)};
}

KeyringResult<crypto::EcdsaP256PrivateKey> parse_key_file(const std::string& alias, const std::filesystem::path& path,
                                                          const Bytes& content) {
    // Length comes first so that the reason can name it, such as "31 bytes, expected 32". A file
    // of the right length can still fail below, because zero and values from the curve order n
    // upward are not private keys.
    if (content.size() != crypto::kEcdsaP256ScalarSize) {
        return keyring_failure(unusable_key_file(
            alias, path, fmt::format("{} bytes, expected {}", content.size(), crypto::kEcdsaP256ScalarSize)));
    }
    auto key = crypto::EcdsaP256PrivateKey::from_scalar(content);
    if (!key) return keyring_failure(unusable_key_file(alias, path, "scalar outside 1..n-1"));
    return std::move(*key);
}

// Has three outcomes that callers must keep apart: an error, success with an empty optional when
// there is no key to load, and success with a key. Folding the first two together would let create
// generate a new key over a read failure.
KeyringResult<std::optional<crypto::EcdsaP256PrivateKey>> load_key_file(const std::string& alias,
                                                                        const std::filesystem::path& path) {
    auto content = detail::read_key_file(path);
    if (!content) {
        return keyring_failure(
            storage_error(fmt::format("Failed to read key file {}: {}", path.native(), content.error().message())));
    }
    // The outer result holds an inner optional, hence the double dereference below. It must be
    // checked here before the content is touched.
    if (!*content) return std::optional<crypto::EcdsaP256PrivateKey>{};
    // Clears the raw key bytes on each return from here on, including the one for a key that does
    // not parse.
    const crypto::WipeOnExit wipe(**content);
    auto key = parse_key_file(alias, path, **content);
    if (!key) return keyring_failure(key.error());
    VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}, {"key_path", path.native()}},
              "SoftwareSigner: loaded existing key from disk");
    return std::optional<crypto::EcdsaP256PrivateKey>(std::move(*key));
}

}  // namespace

KeyringResult<std::unique_ptr<SoftwareSigner>> SoftwareSigner::create(std::string alias,
                                                                      const std::filesystem::path& key_dir) {
    // The alias becomes part of a file name on the next line ("node" gives node.p256.key), so it
    // has to pass the check before any path is built or folder made.
    if (auto valid = detail::check_alias(alias); !valid) return keyring_failure(valid.error());
    std::filesystem::path key_path = key_dir / (alias + ".p256.key");
    VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}, {"key_path", key_path.native()}},
              "SoftwareSigner: initializing with persistent storage");

    if (auto made = detail::create_key_directory(key_path.parent_path(), kSoftwareSignerLogTarget); !made) {
        return keyring_failure(made.error());
    }

    // Loading comes before generating, and an error stops here. Only a successful load with no key
    // in it leads to the generation branch.
    auto loaded = load_key_file(alias, key_path);
    if (!loaded) return keyring_failure(loaded.error());
    std::optional<crypto::EcdsaP256PrivateKey> key = std::move(*loaded);

    if (!key) {
        VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}}, "SoftwareSigner: generating new ECDSA P-256 key");
        Bytes scalar;
        const crypto::WipeOnExit wipe(scalar);
        // Draws again until the bytes form a valid scalar. The P-256 order lies so close to 2^256
        // that about one draw in 2^32 is rejected, so the loop nearly always ends on its first
        // pass. Reducing an oversized value modulo n instead would favour some keys.
        for (;;) {
            auto drawn = crypto::random_bytes(crypto::kEcdsaP256ScalarSize);
            if (!drawn) return keyring_failure(KeyringError::KeyGenerationFailed{drawn.error().message()});
            // Clears a rejected draw before the move assignment lets go of its buffer. On the
            // first pass scalar is still empty.
            crypto::secure_wipe(scalar);
            scalar = std::move(*drawn);
            if (auto made = crypto::EcdsaP256PrivateKey::from_scalar(scalar)) {
                key.emplace(std::move(*made));
                break;
            }
        }
        // The key is stored before any signer is returned, so one that could not be saved is not
        // used. With create_new an existing file is not overwritten: if processes A and B both
        // find no file and A writes first, B gets file_exists, drops its own key and loads A's,
        // and both sign with the same identity.
        auto written = detail::write_key_file(key_path, scalar, detail::WriteMode::create_new);
        if (!written && written.error() == std::errc::file_exists) {
            // Another process made the key first; its file is the identity.
            auto theirs = load_key_file(alias, key_path);
            if (!theirs) return keyring_failure(theirs.error());
            // The file existed a moment ago and is now gone. This ends in an error rather than
            // another round of generation, so the caller decides whether to try again.
            if (!*theirs) {
                return keyring_failure(
                    storage_error(fmt::format("Failed to read key file {}: it vanished", key_path.native())));
            }
            // Replaces the key drawn above, which was not stored anywhere.
            key = std::move(*theirs);
        } else if (!written) {
            return keyring_failure(
                storage_error(fmt::format("Failed to write key file: {}", written.error().message())));
        } else {
            VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}, {"key_path", key_path.native()}},
                      "SoftwareSigner: new key generated and saved to disk");
        }
    }

    VLOG_INFO(kSoftwareSignerLogTarget, "SoftwareSigner: NO HARDWARE BINDING");
    // Each path that gets here has filled key: loaded at the start, freshly drawn, or taken from
    // the other process's file.
    return std::unique_ptr<SoftwareSigner>(new SoftwareSigner(std::move(*key), std::move(alias), std::move(key_path)));
}

KeyringResult<Bytes> SoftwareSigner::public_key() const {
    const auto point = key_.public_key_uncompressed();
    return Bytes(point.begin(), point.end());
}

KeyringResult<Bytes> SoftwareSigner::sign(ByteView data) const {
    const auto signature = key_.sign(data);
    return Bytes(signature.begin(), signature.end());
}

KeyringResult<PlatformAttestation> SoftwareSigner::attestation() const {
    // The storage text carries the full path, for example "file:/keys/node.p256.key".
    return PlatformAttestation{SoftwareAttestation{
        "random", "file:" + key_path_.native(),
        "SOFTWARE_ONLY: No hardware binding available. Private key stored on disk without encryption."}};
}

// create has already loaded or generated the key, so there is nothing left to make. Repeated calls
// change neither the key in memory nor the file.
KeyringResult<void> SoftwareSigner::generate_key(const KeyGenerationRequest& request) const {
    if (request.require_hardware) {
        return keyring_failure(
            KeyringError::HardwareError{"Hardware required but SoftwareSigner has no hardware support"});
    }
    VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", request.alias}, {"key_path", key_path_.native()}},
              "Software key already generated and persisted");
    return {};
}

KeyringResult<bool> SoftwareSigner::key_exists(std::string_view alias) const {
    if (alias == alias_) return true;
    std::error_code ec;
    return std::filesystem::exists(key_path_, ec);
}

KeyringResult<void> SoftwareSigner::delete_key(std::string_view alias) const {
    // key_path_ belongs to this signer's own alias, so a request for another name must not reach
    // the removal below.
    if (alias != alias_) return keyring_failure(KeyringError::KeyNotFound{std::string(alias)});
    std::error_code ec;
    const auto status = std::filesystem::status(key_path_, ec);
    if (ec || !std::filesystem::exists(status)) return {};
    // remove returns false with no error when the file is already gone, for instance deleted by
    // another process since the status call. Only false together with an error code counts as a
    // failure.
    if (!std::filesystem::remove(key_path_, ec) && ec) {
        return keyring_failure(KeyringError::StorageFailed{fmt::format("Failed to delete key file: {}", ec.message())});
    }
    VLOG_INFO(kSoftwareSignerLogTarget, {{"alias", alias}, {"key_path", key_path_.native()}},
              "Software key deleted from disk");
    return {};
}

}  // namespace keyring
