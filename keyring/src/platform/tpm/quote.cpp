// Quotes, PCR reads and the EK certificate read.
#include <algorithm>
#include <cstring>

#include <tss2/tss2_mu.h>

#include "common/log.hpp"
#include "crypto/primitives.hpp"
#include "keyring/platform/tpm/keys.hpp"
#include "keyring/platform/tpm/signer.hpp"
#include "platform/tpm/nv.hpp"
#include "platform/tpm/tss_error.hpp"

namespace keyring {

namespace {

constexpr std::string_view kQuoteLogTarget = "quelm_keyring::platform::tpm::quote";

// Closes an ESAPI object handle (not the TPM object) when it goes out of scope.
class TrCloser {
public:
    TrCloser(ESYS_CONTEXT* context, ESYS_TR handle) : context_(context), handle_(handle) {}
    TrCloser(const TrCloser&) = delete;
    TrCloser& operator=(const TrCloser&) = delete;
    ~TrCloser() { Esys_TR_Close(context_, &handle_); }

private:
    ESYS_CONTEXT* context_;
    ESYS_TR handle_;
};

}  // namespace

namespace tpm {

TPML_PCR_SELECTION pcr_selection_0_to_7() {
    TPML_PCR_SELECTION selection{};
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    selection.pcrSelections[0].sizeofSelect = 3;
    selection.pcrSelections[0].pcrSelect[0] = 0xFF;
    selection.pcrSelections[0].pcrSelect[1] = 0x00;
    selection.pcrSelections[0].pcrSelect[2] = 0x00;
    return selection;
}

KeyringResult<Bytes> read_nv_certificate(ESYS_CONTEXT* context, TPM2_HANDLE nv_index) {
    VLOG_INFO(kQuoteLogTarget, "TPM: reading EK certificate from NV storage");
    ESYS_TR nv = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(context, nv_index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &nv);
    if (rc != TSS2_RC_SUCCESS) {
        const auto error = tss_error_text("Esys_TR_FromTPMPublic", rc);
        VLOG_WARN(kQuoteLogTarget, "TPM: EK cert NV index not found (may not be provisioned): {}", error);
        return keyring_failure(KeyringError::HardwareError{fmt::format("EK cert NV index not accessible: {}", error)});
    }
    TrCloser close_nv(context, nv);

    TPM2B_NV_PUBLIC* nv_public = nullptr;
    rc = Esys_NV_ReadPublic(context, nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &nv_public, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        const auto error = tss_error_text("Esys_NV_ReadPublic", rc);
        VLOG_WARN(kQuoteLogTarget, "TPM: EK cert NV read public failed: {}", error);
        return keyring_failure(KeyringError::HardwareError{fmt::format("EK cert NV read public failed: {}", error)});
    }
    const std::size_t size = nv_public->nvPublic.dataSize;
    Esys_Free(nv_public);
    VLOG_DEBUG(kQuoteLogTarget, {{"cert_size", size}}, "TPM: EK cert NV size");
    if (size == 0) return keyring_failure(KeyringError::HardwareError{"EK certificate NV area is empty"});

    Bytes certificate;
    certificate.reserve(size);
    for (std::size_t offset = 0; offset < size;) {
        const auto chunk = static_cast<UINT16>(std::min(size - offset, NV_READ_CHUNK));
        TPM2B_MAX_NV_BUFFER* data = nullptr;
        auto read = with_nullauth_session(context, "Esys_NV_Read", [&](ESYS_TR session) {
            return Esys_NV_Read(context, ESYS_TR_RH_OWNER, nv, session, ESYS_TR_NONE, ESYS_TR_NONE, chunk,
                                static_cast<UINT16>(offset), &data);
        });
        if (!read) {
            VLOG_ERROR(kQuoteLogTarget, "TPM: NV read failed at offset {}: {}", offset, read.error());
            return keyring_failure(KeyringError::HardwareError{fmt::format("NV read failed: {}", read.error())});
        }
        certificate.insert(certificate.end(), data->buffer, data->buffer + data->size);
        Esys_Free(data);
        offset += chunk;
    }
    VLOG_INFO(kQuoteLogTarget, {{"cert_len", certificate.size()}}, "TPM: EK certificate read successfully");
    return certificate;
}

}  // namespace tpm

KeyringResult<QuoteResult> TpmSigner::quote(ESYS_CONTEXT* context, ESYS_TR ak, std::optional<ByteView> nonce) {
    VLOG_INFO(kQuoteLogTarget, "TPM: generating PCR quote with attestation key");
    Bytes nonce_bytes;
    if (nonce) {
        VLOG_DEBUG(kQuoteLogTarget, {{"nonce_len", nonce->size()}}, "TPM: using external nonce");
        nonce_bytes.assign(nonce->begin(), nonce->end());
    } else {
        auto drawn = crypto::random_bytes(kQuoteNonceSize);
        if (!drawn) {
            return keyring_failure(
                KeyringError::HardwareError{fmt::format("Failed to generate quote nonce: {}", drawn.error())});
        }
        nonce_bytes = std::move(*drawn);
        VLOG_DEBUG(kQuoteLogTarget, "TPM: using generated random nonce");
    }

    if (nonce_bytes.size() > kMaxQualifyingData) {
        return keyring_failure(KeyringError::HardwareError{
            fmt::format("Failed to create qualifying data: {}",
                        fmt::format("{} bytes exceed the largest qualifying data of {} bytes", nonce_bytes.size(),
                                    kMaxQualifyingData))});
    }
    TPM2B_DATA qualifying{};
    qualifying.size = static_cast<UINT16>(nonce_bytes.size());
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), qualifying.buffer);

    const TPML_PCR_SELECTION selection = tpm::pcr_selection_0_to_7();
    VLOG_DEBUG(kQuoteLogTarget, {{"pcr_slots", "0-7"}, {"hash_alg", "SHA-256"}},
               "TPM: requesting quote with attestation key");

    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPM2B_ATTEST* attest = nullptr;
    TPMT_SIGNATURE* signature = nullptr;
    auto quoted = tpm::with_nullauth_session(context, "Esys_Quote", [&](ESYS_TR session) {
        return Esys_Quote(context, ak, session, ESYS_TR_NONE, ESYS_TR_NONE, &qualifying, &scheme, &selection, &attest,
                          &signature);
    });
    if (!quoted) {
        VLOG_ERROR(kQuoteLogTarget, "TPM: quote generation failed: {}", quoted.error());
        return keyring_failure(KeyringError::HardwareError{fmt::format("TPM quote failed: {}", quoted.error())});
    }

    // The TPM's bytes are read into a TPMS_ATTEST and marshalled again, which
    // checks that they are one well-formed attestation structure.
    TPMS_ATTEST structure{};
    std::size_t offset = 0;
    TSS2_RC rc = Tss2_MU_TPMS_ATTEST_Unmarshal(attest->attestationData, attest->size, &offset, &structure);
    Esys_Free(attest);
    Bytes quoted_bytes(sizeof(TPMS_ATTEST));
    std::size_t written = 0;
    if (rc == TSS2_RC_SUCCESS) {
        rc = Tss2_MU_TPMS_ATTEST_Marshal(&structure, quoted_bytes.data(), quoted_bytes.size(), &written);
    }
    if (rc != TSS2_RC_SUCCESS) {
        Esys_Free(signature);
        return keyring_failure(KeyringError::HardwareError{
            fmt::format("Failed to marshall attestation: {}", tpm::tss_error_text("Tss2_MU_TPMS_ATTEST", rc))});
    }
    quoted_bytes.resize(written);

    auto raw_signature = tpm::tpm_signature_to_raw(*signature);
    Esys_Free(signature);
    if (!raw_signature) return keyring_failure(raw_signature.error());

    VLOG_INFO(kQuoteLogTarget, {{"quoted_len", quoted_bytes.size()}, {"sig_len", raw_signature->size()}},
              "TPM: quote generated successfully");
    return QuoteResult{std::move(quoted_bytes), std::move(*raw_signature), Bytes{0xFF}, std::move(nonce_bytes)};
}

KeyringResult<PcrMap> TpmSigner::read_pcrs(ESYS_CONTEXT* context) {
    VLOG_INFO(kQuoteLogTarget, "TPM: reading PCR values 0-7");
    const TPML_PCR_SELECTION selection = tpm::pcr_selection_0_to_7();
    UINT32 update_counter = 0;
    TPML_PCR_SELECTION* selection_out = nullptr;
    TPML_DIGEST* values = nullptr;
    const TSS2_RC rc = Esys_PCR_Read(context, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection, &update_counter,
                                     &selection_out, &values);
    if (rc != TSS2_RC_SUCCESS) {
        const auto error = tpm::tss_error_text("Esys_PCR_Read", rc);
        VLOG_ERROR(kQuoteLogTarget, "TPM: PCR read failed: {}", error);
        return keyring_failure(KeyringError::HardwareError{fmt::format("PCR read failed: {}", error)});
    }
    PcrMap pcrs;
    for (UINT32 i = 0; i < values->count; ++i) {
        const TPM2B_DIGEST& digest = values->digests[i];
        pcrs.emplace(static_cast<std::uint8_t>(i), Bytes(digest.buffer, digest.buffer + digest.size));
    }
    Esys_Free(selection_out);
    Esys_Free(values);
    VLOG_INFO(kQuoteLogTarget, {{"pcr_count", pcrs.size()}}, "TPM: PCR values read successfully");
    return pcrs;
}

KeyringResult<Bytes> TpmSigner::read_ek_certificate(ESYS_CONTEXT* context) {
    return tpm::read_nv_certificate(context, EK_CERT_NV_INDEX);
}

}  // namespace keyring
