// The three TPM objects the signer uses, all on NIST P-256: a primary storage
// key in the owner hierarchy, an ECDSA signing key and a restricted
// attestation key (AK) under it; and the byte forms of their public keys and
// signatures. Callers hold the context exclusively for the whole sequence and
// own (and flush) every handle returned.
//
// Not thread-safe: the functions borrow the ESAPI context for the call, and the
// caller's exclusive hold on it is what serialises them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <tss2/tss2_esys.h>

#include "common/error_cases.hpp"
#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace keyring::tpm {

// A TPM software stack call that answered an error: the call and its response
// code, shown as "Esys_Sign: tpm:parameter(1):structure is the wrong size
// (0x000001d5)".
struct TpmCallErrorCases {
    struct Failed {
        static constexpr std::string_view kind = "tpm_call_failed";
        std::string command;
        TSS2_RC rc = TSS2_RC_SUCCESS;
        std::string message() const;
    };
};

class TpmCallError : public TpmCallErrorCases, public common::ErrorCases<TpmCallErrorCases::Failed> {
public:
    using ErrorCases::ErrorCases;
    std::string message() const;
};

// Runs one command under a fresh null-authorisation HMAC session (SHA-256,
// AES-128-CFB parameter encryption), flushed after the command. The command
// gets the session handle and returns its response code. On failure the error
// names the step that failed (Esys_StartAuthSession, Esys_TRSess_SetAttributes,
// `command`, Esys_FlushContext).
tl::expected<void, TpmCallError> with_nullauth_session(ESYS_CONTEXT* context, std::string_view command,
                                                       const std::function<TSS2_RC(ESYS_TR session)>& run);

// Flushes a transient object or session.
tl::expected<void, TpmCallError> flush_handle(ESYS_CONTEXT* context, ESYS_TR handle);

KeyringResult<ESYS_TR> create_primary_key(ESYS_CONTEXT* context);

// A key made by Esys_Create and loaded, with the parts that load it again later.
struct CreatedKey {
    ESYS_TR handle = ESYS_TR_NONE;
    TPM2B_PRIVATE private_part{};
    TPM2B_PUBLIC public_part{};
};

KeyringResult<CreatedKey> create_signing_key(ESYS_CONTEXT* context, ESYS_TR primary);

// Loads a signing key made earlier by create_signing_key under the same primary.
KeyringResult<ESYS_TR> load_signing_key(ESYS_CONTEXT* context, ESYS_TR primary, const TPM2B_PRIVATE& private_part,
                                        const TPM2B_PUBLIC& public_part);

struct AttestationKey {
    ESYS_TR handle = ESYS_TR_NONE;
    Bytes public_key;  // 65 bytes, SEC1 uncompressed
};

KeyringResult<AttestationKey> create_attestation_key(ESYS_CONTEXT* context, ESYS_TR primary);

// 0x04 || X || Y, each coordinate fitted to 32 bytes.
KeyringResult<Bytes> ecc_public_key_bytes(const TPMT_PUBLIC& public_area);

// r || s, each fitted to 32 bytes.
KeyringResult<Bytes> tpm_signature_to_raw(const TPMT_SIGNATURE& signature);

}  // namespace keyring::tpm
