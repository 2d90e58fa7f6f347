#include "keyring/platform/tpm/signer.hpp"

#include <chrono>
#include <system_error>

#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "keyring/key_file.hpp"
#include "keyring/platform/tpm/keys.hpp"
#include "platform/tpm/guarded.hpp"
#include "platform/tpm/key_blob.hpp"
#include "platform/tpm/tss_error.hpp"

namespace keyring {

namespace {

constexpr std::string_view kTpmSignerLogTarget = "quelm_keyring::platform::tpm";

using ContextSlot = tpm::Guarded<std::optional<TpmContext>>;

// The context lock; an empty slot is an error.
KeyringResult<ContextSlot::Lock> lock_context(const ContextSlot& slot) {
    auto context = slot.lock();
    if (!context) return keyring_failure(context.error());
    if (!**context) return keyring_failure(KeyringError::HardwareError{"TPM context not initialized"});
    return context;
}

void warn_flush_primary(ESYS_CONTEXT* context, ESYS_TR primary) {
    if (auto flushed = tpm::flush_handle(context, primary); !flushed) {
        VLOG_WARN(kTpmSignerLogTarget, "TPM: failed to flush primary handle: {}", flushed.error());
    }
}

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string describe_handle(const std::optional<std::uint32_t>& handle) {
    return handle ? fmt::format("0x{:08x}", *handle) : std::string("none");
}

}  // namespace

TpmSigner::TpmSigner(std::string alias, Options options, bool is_discrete, TpmContext context)
    : alias_(std::move(alias)),
      persistent_handle_(options.persistent_handle),
      settings_(std::move(options.settings)),
      is_discrete_(is_discrete),
      context_(std::make_unique<tpm::Guarded<std::optional<TpmContext>>>("Context lock poisoned", std::move(context))),
      key_handle_(std::make_unique<tpm::Guarded<std::optional<ESYS_TR>>>("Key handle lock poisoned")),
      public_key_cache_(std::make_unique<tpm::Guarded<std::optional<Bytes>>>("Public key cache lock poisoned")),
      ak_handle_(std::make_unique<tpm::Guarded<std::optional<ESYS_TR>>>("AK handle lock poisoned")),
      ak_pubkey_(std::make_unique<tpm::Guarded<std::optional<Bytes>>>("AK pubkey lock poisoned")) {
    if (options.key_dir) key_blob_path_ = *options.key_dir / (alias_ + ".tpm.key");
}

KeyringResult<std::unique_ptr<TpmSigner>> TpmSigner::create(std::string alias, Options options) {
    if (options.key_dir) {
        if (auto valid = detail::check_alias(alias); !valid) return keyring_failure(valid.error());
    }
    const TpmDetection detection = detect_tpm(options.settings);
    if (!detection.present) return keyring_failure(KeyringError::HardwareNotAvailable{"No TPM 2.0 found"});
    VLOG_INFO(kTpmSignerLogTarget,
              {{"alias", alias},
               {"is_discrete", detection.is_discrete},
               {"persistent_handle", describe_handle(options.persistent_handle)}},
              "TpmSigner: creating new TPM signer");
    auto context = create_tpm_context(options.settings);
    if (!context) return keyring_failure(context.error());
    VLOG_INFO(kTpmSignerLogTarget, "TPM context created successfully");
    // A key directory that cannot be made fails here rather than at the first signature.
    if (options.key_dir) {
        if (auto made = detail::create_key_directory(*options.key_dir, kTpmSignerLogTarget); !made) {
            return keyring_failure(made.error());
        }
    }
    return std::unique_ptr<TpmSigner>(
        new TpmSigner(std::move(alias), std::move(options), detection.is_discrete, std::move(*context)));
}

TpmSigner::~TpmSigner() {
    auto& context = context_->unguarded();
    if (!context) return;
    for (auto* slot : {&key_handle_->unguarded(), &ak_handle_->unguarded()}) {
        if (*slot) (void)tpm::flush_handle(context->esys(), **slot);
    }
    context.reset();
}

HardwareType TpmSigner::hardware_type() const {
    return is_discrete_ ? HardwareType::TpmDiscrete : HardwareType::TpmFirmware;
}

StorageDescriptor TpmSigner::storage_descriptor() const { return storage::Hardware{hardware_type(), key_blob_path_}; }

namespace {

// Loads the stored blobs under the primary; a file that cannot be used is
// refused with its path, never replaced.
KeyringResult<ESYS_TR> load_stored_key(ESYS_CONTEXT* context, ESYS_TR primary, const std::filesystem::path& path,
                                       const Bytes& content) {
    auto blob = tpm::decode_key_blob(content);
    if (!blob) {
        auto error =
            KeyringError::InvalidKey{fmt::format("TPM key blob {} is unusable: {}", path.native(), blob.error())};
        VLOG_ERROR(kTpmSignerLogTarget, {{"key_path", path.native()}}, "TPM: stored signing key refused: {}",
                   error.message());
        return keyring_failure(std::move(error));
    }
    auto handle = tpm::load_signing_key(context, primary, blob->private_part, blob->public_part);
    if (!handle) {
        auto error =
            KeyringError::HardwareError{fmt::format("{} (key blob {})", handle.error().detail(), path.native())};
        VLOG_ERROR(kTpmSignerLogTarget, {{"key_path", path.native()}}, "TPM: stored signing key refused: {}",
                   error.message());
        return keyring_failure(std::move(error));
    }
    return handle;
}

KeyringResult<ESYS_TR> load_stored_key_file(ESYS_CONTEXT* context, ESYS_TR primary, const std::filesystem::path& path) {
    auto content = detail::read_key_file(path);
    if (!content) {
        return keyring_failure(KeyringError::StorageFailed{
            fmt::format("Failed to read TPM key blob {}: {}", path.native(), content.error().message())});
    }
    if (!*content) {
        return keyring_failure(
            KeyringError::StorageFailed{fmt::format("TPM key blob {} vanished while loading", path.native())});
    }
    return load_stored_key(context, primary, path, **content);
}

}  // namespace

KeyringResult<ESYS_TR> TpmSigner::ensure_signing_key(bool replace_stored) const {
    {
        auto cached = key_handle_->lock();
        if (!cached) return keyring_failure(cached.error());
        if (**cached && !replace_stored) {
            VLOG_TRACE(kTpmSignerLogTarget, "TPM: using cached key handle");
            return ***cached;
        }
    }
    VLOG_DEBUG(kTpmSignerLogTarget, "TPM: no cached key handle, creating new key");

    auto context = lock_context(*context_);
    if (!context) return keyring_failure(context.error());
    {
        auto cached = key_handle_->lock();
        if (!cached) return keyring_failure(cached.error());
        if (**cached) return ***cached;
    }
    ESYS_CONTEXT* esys = (**context)->esys();

    auto primary = tpm::create_primary_key(esys);
    if (!primary) return keyring_failure(primary.error());

    auto key = obtain_signing_key(esys, *primary, replace_stored);
    if (!key) {
        warn_flush_primary(esys, *primary);
        return keyring_failure(key.error());
    }
    {
        auto cached = key_handle_->lock();
        if (!cached) {
            (void)tpm::flush_handle(esys, *key);
            warn_flush_primary(esys, *primary);
            return keyring_failure(cached.error());
        }
        **cached = *key;
    }
    warn_flush_primary(esys, *primary);
    return *key;
}

KeyringResult<ESYS_TR> TpmSigner::obtain_signing_key(ESYS_CONTEXT* esys, ESYS_TR primary, bool replace_stored) const {
    if (!key_blob_path_) {
        auto created = tpm::create_signing_key(esys, primary);
        if (!created) return keyring_failure(created.error());
        return created->handle;
    }
    const std::filesystem::path& path = *key_blob_path_;
    if (!replace_stored) {
        auto stored = detail::read_key_file(path);
        if (!stored) {
            return keyring_failure(KeyringError::StorageFailed{
                fmt::format("Failed to read TPM key blob {}: {}", path.native(), stored.error().message())});
        }
        if (*stored) return load_stored_key(esys, primary, path, **stored);
    }

    if (auto made = detail::create_key_directory(path.parent_path(), kTpmSignerLogTarget); !made) {
        return keyring_failure(made.error());
    }

    auto created = tpm::create_signing_key(esys, primary);
    if (!created) return keyring_failure(created.error());
    const Bytes blob = tpm::encode_key_blob(created->public_part, created->private_part);
    const auto mode = replace_stored ? detail::WriteMode::replace : detail::WriteMode::create_new;
    auto written = detail::write_key_file(path, blob, mode);
    if (!written) {
        (void)tpm::flush_handle(esys, created->handle);
        if (!replace_stored && written.error() == std::errc::file_exists) {
            // Another process stored its key first; that one is the identity.
            return load_stored_key_file(esys, primary, path);
        }
        auto text = fmt::format("Failed to write TPM key blob {}: {}", path.native(), written.error().message());
        VLOG_ERROR(kTpmSignerLogTarget, "{}", text);
        return keyring_failure(KeyringError::StorageFailed{std::move(text)});
    }
    VLOG_INFO(kTpmSignerLogTarget, {{"alias", alias_}, {"key_path", path.native()}}, "TPM: signing key stored");
    return created->handle;
}

KeyringResult<Bytes> TpmSigner::public_key() const {
    {
        auto cached = public_key_cache_->lock();
        if (!cached) return keyring_failure(cached.error());
        if (**cached) {
            VLOG_TRACE(kTpmSignerLogTarget, {{"len", (**cached)->size()}}, "TPM: returning cached public key");
            return ***cached;
        }
    }
    VLOG_DEBUG(kTpmSignerLogTarget, "TPM: reading public key from TPM");
    auto handle = ensure_signing_key(false);
    if (!handle) return keyring_failure(handle.error());

    auto context = lock_context(*context_);
    if (!context) return keyring_failure(context.error());
    ESYS_CONTEXT* esys = (**context)->esys();

    TPM2B_PUBLIC* out_public = nullptr;
    const TSS2_RC rc =
        Esys_ReadPublic(esys, *handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out_public, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        return keyring_failure(KeyringError::HardwareError{
            fmt::format("Failed to read public key: {}", tpm::tss_error_text("Esys_ReadPublic", rc))});
    }
    auto bytes = tpm::ecc_public_key_bytes(out_public->publicArea);
    Esys_Free(out_public);
    if (!bytes) return keyring_failure(bytes.error());
    VLOG_DEBUG(kTpmSignerLogTarget, {{"pubkey_len", bytes->size()}}, "TPM: public key retrieved");

    auto cached = public_key_cache_->lock();
    if (!cached) return keyring_failure(cached.error());
    **cached = *bytes;
    return bytes;
}

KeyringResult<Bytes> TpmSigner::sign(ByteView data) const {
    VLOG_DEBUG(kTpmSignerLogTarget, {{"data_len", data.size()}}, "TPM: signing data");
    auto handle = ensure_signing_key(false);
    if (!handle) return keyring_failure(handle.error());

    auto context = lock_context(*context_);
    if (!context) return keyring_failure(context.error());
    ESYS_CONTEXT* esys = (**context)->esys();

    const auto hash = crypto::sha256(data);
    TPM2B_DIGEST digest{};
    digest.size = static_cast<UINT16>(hash.size());
    std::copy(hash.begin(), hash.end(), digest.buffer);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // The digest was computed outside the TPM: a NULL-hierarchy ticket.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    validation.digest.size = 0;

    TPMT_SIGNATURE* signature = nullptr;
    auto signed_ok = tpm::with_nullauth_session(esys, "Esys_Sign", [&](ESYS_TR session) {
        return Esys_Sign(esys, *handle, session, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &validation, &signature);
    });
    if (!signed_ok) {
        return keyring_failure(KeyringError::HardwareError{fmt::format("TPM signing failed: {}", signed_ok.error())});
    }
    auto raw = tpm::tpm_signature_to_raw(*signature);
    Esys_Free(signature);
    if (!raw) return keyring_failure(raw.error());
    VLOG_DEBUG(kTpmSignerLogTarget, {{"sig_len", raw->size()}}, "TPM: signature generated");
    return raw;
}

KeyringResult<void> TpmSigner::drop_signing_key(bool replacing) const {
    std::optional<ESYS_TR> taken;
    {
        auto cached = key_handle_->lock();
        if (!cached) return keyring_failure(cached.error());
        taken = std::exchange(**cached, std::nullopt);
    }
    if (taken) {
        auto context = context_->lock();
        if (!context) return keyring_failure(context.error());
        if (**context) {
            if (auto flushed = tpm::flush_handle((**context)->esys(), *taken); !flushed) {
                if (replacing) {
                    VLOG_WARN(kTpmSignerLogTarget, "TPM: failed to flush old key handle: {}", flushed.error());
                } else {
                    VLOG_WARN(kTpmSignerLogTarget, "TPM: failed to flush key handle: {}", flushed.error());
                }
            }
        }
    }
    auto cached = public_key_cache_->lock();
    if (!cached) return keyring_failure(cached.error());
    (*cached)->reset();
    return {};
}

KeyringResult<void> TpmSigner::generate_key(const KeyGenerationRequest& request) const {
    VLOG_INFO(kTpmSignerLogTarget, {{"alias", request.alias}}, "TPM: generating new key");
    if (auto dropped = drop_signing_key(true); !dropped) return dropped;
    auto handle = ensure_signing_key(true);
    if (!handle) return keyring_failure(handle.error());
    VLOG_INFO(kTpmSignerLogTarget, "TPM: key generated successfully");
    return {};
}

KeyringResult<void> TpmSigner::delete_key(std::string_view /*alias*/) const {
    VLOG_INFO(kTpmSignerLogTarget, "TPM: deleting key");
    if (auto dropped = drop_signing_key(false); !dropped) return dropped;
    if (key_blob_path_) {
        std::error_code ec;
        std::filesystem::remove(*key_blob_path_, ec);
        if (ec) {
            return keyring_failure(
                KeyringError::StorageFailed{fmt::format("Failed to delete key file: {}", ec.message())});
        }
    }
    VLOG_INFO(kTpmSignerLogTarget, "TPM: key deleted successfully");
    return {};
}

KeyringResult<bool> TpmSigner::key_exists(std::string_view /*alias*/) const {
    auto cached = key_handle_->lock();
    if (!cached) return keyring_failure(cached.error());
    bool exists = (*cached)->has_value() || persistent_handle_.has_value();
    if (!exists && key_blob_path_) {
        std::error_code ec;
        exists = std::filesystem::exists(*key_blob_path_, ec);
    }
    VLOG_TRACE(kTpmSignerLogTarget, {{"exists", exists}}, "TPM: key_exists check");
    return exists;
}

KeyringResult<TpmSigner::AttestationKeyRef> TpmSigner::ensure_attestation_key() const {
    auto cached = [this]() -> KeyringResult<std::optional<AttestationKeyRef>> {
        auto handle = ak_handle_->lock();
        if (!handle) return keyring_failure(handle.error());
        auto pubkey = ak_pubkey_->lock();
        if (!pubkey) return keyring_failure(pubkey.error());
        if (**handle && **pubkey) return AttestationKeyRef{***handle, ***pubkey};
        return std::optional<AttestationKeyRef>{};
    };
    {
        auto found = cached();
        if (!found) return keyring_failure(found.error());
        if (*found) {
            VLOG_TRACE(kTpmSignerLogTarget, "TPM: using cached attestation key handle");
            return std::move(**found);
        }
    }
    VLOG_DEBUG(kTpmSignerLogTarget, "TPM: no cached attestation key, creating new AK");

    auto context = lock_context(*context_);
    if (!context) return keyring_failure(context.error());
    {
        auto found = cached();
        if (!found) return keyring_failure(found.error());
        if (*found) return std::move(**found);
    }
    ESYS_CONTEXT* esys = (**context)->esys();

    auto primary = tpm::create_primary_key(esys);
    if (!primary) return keyring_failure(primary.error());
    auto ak = tpm::create_attestation_key(esys, *primary);
    if (!ak) {
        warn_flush_primary(esys, *primary);
        return keyring_failure(ak.error());
    }
    {
        auto handle = ak_handle_->lock();
        if (!handle) {
            (void)tpm::flush_handle(esys, ak->handle);
            warn_flush_primary(esys, *primary);
            return keyring_failure(handle.error());
        }
        auto pubkey = ak_pubkey_->lock();
        if (!pubkey) {
            (void)tpm::flush_handle(esys, ak->handle);
            warn_flush_primary(esys, *primary);
            return keyring_failure(pubkey.error());
        }
        **handle = ak->handle;
        **pubkey = ak->public_key;
    }
    warn_flush_primary(esys, *primary);
    return AttestationKeyRef{ak->handle, std::move(ak->public_key)};
}

KeyringResult<PlatformAttestation> TpmSigner::attestation() const { return make_attestation(std::nullopt); }

KeyringResult<PlatformAttestation> TpmSigner::attestation_with_nonce(ByteView nonce) const {
    return make_attestation(nonce);
}

KeyringResult<PlatformAttestation> TpmSigner::make_attestation(std::optional<ByteView> nonce) const {
    VLOG_DEBUG(kTpmSignerLogTarget, {{"external_nonce", nonce.has_value()}},
               "TPM: generating full attestation with quote and EK cert");
    TpmAttestation record;
    record.tpm_version = "2.0";
    record.manufacturer = read_tpm_description(settings_).value_or("Unknown");
    record.discrete = is_discrete_;

    auto quote_block = [&]() -> KeyringResult<void> {
        auto ak = ensure_attestation_key();
        if (!ak) return keyring_failure(ak.error());
        QuoteResult result;
        {
            auto context = lock_context(*context_);
            if (!context) return keyring_failure(context.error());
            auto quoted = TpmSigner::quote((**context)->esys(), ak->handle, nonce);
            if (!quoted) return keyring_failure(quoted.error());
            VLOG_INFO(kTpmSignerLogTarget, {{"ak_pubkey_len", ak->public_key.size()}},
                      "TPM: quote generated with attestation key");
            result = std::move(*quoted);
        }
        VLOG_INFO(kTpmSignerLogTarget,
                  {{"quoted_len", result.quoted.size()},
                   {"sig_len", result.signature.size()},
                   {"ak_pubkey_len", ak->public_key.size()}},
                  "TPM: quote generated successfully with attestation key");

        // A connection of its own, so the signer's context is not held meanwhile.
        std::optional<std::vector<PcrValue>> pcr_values;
        if (auto pcr_context = create_tpm_context(settings_); !pcr_context) {
            VLOG_WARN(kTpmSignerLogTarget, "Failed to create TPM context for PCR read: {}",
                      pcr_context.error().message());
        } else if (auto pcrs = TpmSigner::read_pcrs(pcr_context->esys()); !pcrs) {
            VLOG_WARN(kTpmSignerLogTarget, "Failed to read PCR values (non-fatal): {}", pcrs.error().message());
        } else {
            VLOG_DEBUG(kTpmSignerLogTarget, {{"pcr_count", pcrs->size()}}, "Read PCR values");
            pcr_values.emplace();
            for (auto& [index, digest] : *pcrs) pcr_values->push_back(PcrValue{index, std::move(digest)});
        }

        record.quote = TpmQuoteData{
            std::move(result.quoted),          std::move(result.signature), std::move(result.pcr_selection),
            std::move(result.qualifying_data), unix_seconds_now(),          std::move(pcr_values)};
        record.ak_public_key = std::move(ak->public_key);
        return {};
    };
    if (auto quoted = quote_block(); !quoted) {
        VLOG_WARN(kTpmSignerLogTarget, "TPM: quote generation failed (non-fatal): {}", quoted.error().message());
    }

    auto ek_block = [&]() -> KeyringResult<Bytes> {
        auto context = lock_context(*context_);
        if (!context) return keyring_failure(context.error());
        return TpmSigner::read_ek_certificate((**context)->esys());
    };
    if (auto ek = ek_block(); !ek) {
        VLOG_WARN(kTpmSignerLogTarget, "TPM: EK cert read failed (non-fatal): {}", ek.error().message());
    } else {
        VLOG_INFO(kTpmSignerLogTarget, {{"cert_len", ek->size()}}, "TPM: EK cert retrieved");
        record.ek_cert = std::move(*ek);
    }
    return PlatformAttestation{std::move(record)};
}

}  // namespace keyring
