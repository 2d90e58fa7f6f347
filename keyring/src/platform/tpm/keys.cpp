#include "keyring/platform/tpm/keys.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "platform/tpm/tss_error.hpp"

namespace keyring::tpm {

namespace {

constexpr std::string_view kKeysLogTarget = "quelm_keyring::platform::tpm::keys";

constexpr TPMA_OBJECT kPrimaryAttributes =
    0x00030072;  // fixedTPM|fixedParent|sensitiveDataOrigin|userWithAuth|restricted|decrypt
constexpr TPMA_OBJECT kSigningAttributes = 0x00040072;  // fixedTPM|fixedParent|sensitiveDataOrigin|userWithAuth|sign
constexpr TPMA_OBJECT kAttestationAttributes = 0x00050072;  // ... |restricted|sign

TPMS_ECC_PARMS ecc_parameters(bool storage) {
    TPMS_ECC_PARMS parms{};
    if (storage) {
        parms.symmetric.algorithm = TPM2_ALG_AES;
        parms.symmetric.keyBits.aes = 128;
        parms.symmetric.mode.aes = TPM2_ALG_CFB;
        parms.scheme.scheme = TPM2_ALG_NULL;
    } else {
        parms.symmetric.algorithm = TPM2_ALG_NULL;
        parms.scheme.scheme = TPM2_ALG_ECDSA;
        parms.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    }
    parms.curveID = TPM2_ECC_NIST_P256;
    parms.kdf.scheme = TPM2_ALG_NULL;
    return parms;
}

TPM2B_PUBLIC public_template(TPMA_OBJECT attributes, bool storage) {
    TPM2B_PUBLIC in_public{};
    in_public.publicArea.type = TPM2_ALG_ECC;
    in_public.publicArea.nameAlg = TPM2_ALG_SHA256;
    in_public.publicArea.objectAttributes = attributes;
    in_public.publicArea.authPolicy.size = 0;
    in_public.publicArea.parameters.eccDetail = ecc_parameters(storage);
    in_public.publicArea.unique.ecc.x.size = 0;
    in_public.publicArea.unique.ecc.y.size = 0;
    return in_public;
}

// Left-pads a short coordinate with zeros; keeps the last 32 bytes of a long one.
void append_fitted(Bytes& out, const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kWidth = 32;
    if (size >= kWidth) {
        out.insert(out.end(), data + (size - kWidth), data + size);
    } else {
        out.insert(out.end(), kWidth - size, 0);
        out.insert(out.end(), data, data + size);
    }
}

KeyringResult<CreatedKey> create_child(ESYS_CONTEXT* context, ESYS_TR primary, TPMA_OBJECT attributes,
                                       std::string_view create_error) {
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC in_public = public_template(attributes, false);
    const TPM2B_DATA outside_info{};
    const TPML_PCR_SELECTION creation_pcr{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    auto created = with_nullauth_session(context, "Esys_Create", [&](ESYS_TR session) {
        return Esys_Create(context, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public, &outside_info,
                           &creation_pcr, &out_private, &out_public, nullptr, nullptr, nullptr);
    });
    if (!created) {
        return keyring_failure(KeyringError::HardwareError{fmt::format("{}{}", create_error, created.error())});
    }
    CreatedKey key;
    key.private_part = *out_private;
    key.public_part = *out_public;
    Esys_Free(out_private);
    Esys_Free(out_public);
    return key;
}

KeyringResult<ESYS_TR> load_child(ESYS_CONTEXT* context, ESYS_TR primary, const TPM2B_PRIVATE& private_part,
                                  const TPM2B_PUBLIC& public_part, std::string_view load_error) {
    ESYS_TR handle = ESYS_TR_NONE;
    auto loaded = with_nullauth_session(context, "Esys_Load", [&](ESYS_TR session) {
        return Esys_Load(context, primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &private_part, &public_part, &handle);
    });
    if (!loaded) {
        return keyring_failure(KeyringError::HardwareError{fmt::format("{}{}", load_error, loaded.error())});
    }
    return handle;
}

tl::unexpected<TpmCallError> call_failure(std::string_view command, TSS2_RC rc) {
    return tl::unexpected<TpmCallError>(TpmCallError::Failed{std::string(command), rc});
}

}  // namespace

std::string TpmCallErrorCases::Failed::message() const { return tss_error_text(command, rc); }
std::string TpmCallError::message() const { return common::case_message(*this); }

tl::expected<void, TpmCallError> with_nullauth_session(ESYS_CONTEXT* context, std::string_view command,
                                                       const std::function<TSS2_RC(ESYS_TR session)>& run) {
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR session = ESYS_TR_NONE;
    TSS2_RC rc = Esys_StartAuthSession(context, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                       nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session);
    if (rc != TSS2_RC_SUCCESS) return call_failure("Esys_StartAuthSession", rc);

    // continueSession keeps the session alive past the command so that it is
    // flushed here, on success and failure alike.
    const TPMA_SESSION attributes = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION;
    rc = Esys_TRSess_SetAttributes(context, session, attributes, 0xff);
    TSS2_RC command_rc = TSS2_RC_SUCCESS;
    if (rc == TSS2_RC_SUCCESS) command_rc = run(session);
    const TSS2_RC flush_rc = Esys_FlushContext(context, session);

    if (rc != TSS2_RC_SUCCESS) return call_failure("Esys_TRSess_SetAttributes", rc);
    if (command_rc != TSS2_RC_SUCCESS) return call_failure(command, command_rc);
    if (flush_rc != TSS2_RC_SUCCESS) return call_failure("Esys_FlushContext", flush_rc);
    return {};
}

tl::expected<void, TpmCallError> flush_handle(ESYS_CONTEXT* context, ESYS_TR handle) {
    const TSS2_RC rc = Esys_FlushContext(context, handle);
    if (rc != TSS2_RC_SUCCESS) return call_failure("Esys_FlushContext", rc);
    return {};
}

KeyringResult<ESYS_TR> create_primary_key(ESYS_CONTEXT* context) {
    VLOG_DEBUG(kKeysLogTarget, "TPM: creating primary key under owner hierarchy");
    const TPM2B_PUBLIC in_public = public_template(kPrimaryAttributes, true);
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outside_info{};
    const TPML_PCR_SELECTION creation_pcr{};
    ESYS_TR primary = ESYS_TR_NONE;
    auto created = with_nullauth_session(context, "Esys_CreatePrimary", [&](ESYS_TR session) {
        return Esys_CreatePrimary(context, ESYS_TR_RH_OWNER, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                  &in_public, &outside_info, &creation_pcr, &primary, nullptr, nullptr, nullptr,
                                  nullptr);
    });
    if (!created) {
        return keyring_failure(
            KeyringError::HardwareError{fmt::format("Failed to create primary key: {}", created.error())});
    }
    VLOG_INFO(kKeysLogTarget, "TPM: created primary key");
    return primary;
}

KeyringResult<CreatedKey> create_signing_key(ESYS_CONTEXT* context, ESYS_TR primary) {
    VLOG_DEBUG(kKeysLogTarget, "TPM: creating signing key under primary");
    auto key = create_child(context, primary, kSigningAttributes, "Failed to create signing key: ");
    if (!key) return keyring_failure(key.error());
    auto handle = load_child(context, primary, key->private_part, key->public_part, "Failed to load signing key: ");
    if (!handle) return keyring_failure(handle.error());
    key->handle = *handle;
    VLOG_INFO(kKeysLogTarget, "TPM: created and loaded signing key");
    return key;
}

KeyringResult<ESYS_TR> load_signing_key(ESYS_CONTEXT* context, ESYS_TR primary, const TPM2B_PRIVATE& private_part,
                                        const TPM2B_PUBLIC& public_part) {
    auto handle = load_child(context, primary, private_part, public_part, "Failed to load signing key: ");
    if (handle) VLOG_INFO(kKeysLogTarget, "TPM: loaded stored signing key");
    return handle;
}

KeyringResult<AttestationKey> create_attestation_key(ESYS_CONTEXT* context, ESYS_TR primary) {
    VLOG_INFO(kKeysLogTarget, "TPM: === CREATING ATTESTATION KEY (AK) ===");
    VLOG_INFO(kKeysLogTarget, "TPM: AK - building ECC parameters (restricted signing key)");
    VLOG_INFO(kKeysLogTarget, "TPM: AK - ECC parameters built successfully");
    VLOG_INFO(kKeysLogTarget, "TPM: AK - calling context.create()");
    auto key = create_child(context, primary, kAttestationAttributes, "Failed to create AK: ");
    if (!key) {
        VLOG_ERROR(kKeysLogTarget, "TPM: AK context.create() FAILED: {}", key.error().detail());
        return keyring_failure(key.error());
    }
    VLOG_INFO(kKeysLogTarget, "TPM: AK - context.create() succeeded");
    auto handle = load_child(context, primary, key->private_part, key->public_part, "Failed to load AK: ");
    if (!handle) return keyring_failure(handle.error());
    auto public_key = ecc_public_key_bytes(key->public_part.publicArea);
    if (!public_key) {
        (void)flush_handle(context, *handle);  // nobody else knows this handle
        return keyring_failure(public_key.error());
    }
    VLOG_INFO(kKeysLogTarget, {{"ak_pubkey_len", public_key->size()}}, "TPM: created and loaded attestation key (AK)");
    return AttestationKey{*handle, std::move(*public_key)};
}

KeyringResult<Bytes> ecc_public_key_bytes(const TPMT_PUBLIC& public_area) {
    if (public_area.type != TPM2_ALG_ECC) {
        return keyring_failure(KeyringError::HardwareError{"Expected ECC public key"});
    }
    const auto& point = public_area.unique.ecc;
    Bytes out;
    out.reserve(65);
    out.push_back(0x04);
    append_fitted(out, point.x.buffer, std::min<std::size_t>(point.x.size, sizeof point.x.buffer));
    append_fitted(out, point.y.buffer, std::min<std::size_t>(point.y.size, sizeof point.y.buffer));
    return out;
}

KeyringResult<Bytes> tpm_signature_to_raw(const TPMT_SIGNATURE& signature) {
    if (signature.sigAlg != TPM2_ALG_ECDSA) {
        return keyring_failure(KeyringError::HardwareError{"Unexpected signature type from TPM"});
    }
    const auto& ecdsa = signature.signature.ecdsa;
    Bytes out;
    out.reserve(64);
    append_fitted(out, ecdsa.signatureR.buffer,
                  std::min<std::size_t>(ecdsa.signatureR.size, sizeof ecdsa.signatureR.buffer));
    append_fitted(out, ecdsa.signatureS.buffer,
                  std::min<std::size_t>(ecdsa.signatureS.size, sizeof ecdsa.signatureS.buffer));
    return out;
}

}  // namespace keyring::tpm
