// The HardwareSigner whose ECDSA P-256 key lives in a TPM 2.0 and never leaves
// it, with hardware attestation: a quote over PCRs 0-7 made by a separate
// restricted attestation key, the PCR values and the EK certificate.
//
// Keys are made lazily: the signing key on the first operation that needs it,
// the attestation key on the first attestation. With a key directory the
// signing key is kept across restarts as its TPM-wrapped blobs in
// "{alias}.tpm.key" (usable only by this TPM); without one it is transient
// and every signer has a key of its own.
//
// Ownership: the signer owns its TPM connection and every TPM handle it makes,
// and flushes them when destroyed; the caller owns the signer (create returns a
// unique_ptr). Thread-safety: every operation may be called from any thread at
// once; the connection, the key handles and the public key caches are each
// behind a mutex of their own, so TPM commands run one at a time. Calls block
// on the TPM: tasks reach them through the TPM lane (async_signer.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <tss2/tss2_esys.h>

#include "keyring/platform/tpm/detection.hpp"
#include "keyring/signer.hpp"

namespace keyring {

namespace tpm {
template <class T>
class Guarded;
}

// The quote's part of TpmQuoteData.
struct QuoteResult {
    Bytes quoted;           // marshalled TPMS_ATTEST, the bytes the AK signed
    Bytes signature;        // r || s over SHA-256 of quoted
    Bytes pcr_selection;    // always the one byte 0xFF (PCRs 0-7)
    Bytes qualifying_data;  // the nonce
};

using PcrMap = std::map<std::uint8_t, Bytes>;

inline constexpr TPM2_HANDLE EK_CERT_NV_INDEX = 0x01C0000A;  // ECC NIST P-256 EK certificate
inline constexpr std::size_t NV_READ_CHUNK = 1024;
inline constexpr std::size_t kQuoteNonceSize = 32;
inline constexpr std::size_t kMaxQualifyingData = 64;

class TpmSigner final : public HardwareSigner {
public:
    struct Options {
        std::optional<std::uint32_t> persistent_handle;  // only reported by key_exists
        std::optional<std::filesystem::path> key_dir;    // where the signing key's blobs are kept
        TpmSettings settings;
    };

    static KeyringResult<std::unique_ptr<TpmSigner>> create(std::string alias, Options options);

    ~TpmSigner() override;
    TpmSigner(const TpmSigner&) = delete;
    TpmSigner& operator=(const TpmSigner&) = delete;

    ClassicalSignatureAlgorithm algorithm() const override { return ClassicalSignatureAlgorithm::EcdsaP256; }
    HardwareType hardware_type() const override;
    KeyringResult<Bytes> public_key() const override;
    KeyringResult<Bytes> sign(ByteView data) const override;
    KeyringResult<PlatformAttestation> attestation() const override;
    KeyringResult<PlatformAttestation> attestation_with_nonce(ByteView nonce) const override;
    KeyringResult<void> generate_key(const KeyGenerationRequest& request) const override;
    KeyringResult<bool> key_exists(std::string_view alias) const override;
    KeyringResult<void> delete_key(std::string_view alias) const override;
    const std::string& alias() const override { return alias_; }
    StorageDescriptor storage_descriptor() const override;

    // The path of the stored key blobs, when the signer keeps its key.
    const std::optional<std::filesystem::path>& key_blob_path() const noexcept { return key_blob_path_; }

    // Evidence of the TPM; each runs on a context its caller holds exclusively.
    // An absent nonce is replaced by 32 random bytes; more than 64 bytes is refused.
    static KeyringResult<QuoteResult> quote(ESYS_CONTEXT* context, ESYS_TR ak, std::optional<ByteView> nonce);
    static KeyringResult<PcrMap> read_pcrs(ESYS_CONTEXT* context);
    static KeyringResult<Bytes> read_ek_certificate(ESYS_CONTEXT* context);

private:
    struct AttestationKeyRef {
        ESYS_TR handle;
        Bytes public_key;
    };

    TpmSigner(std::string alias, Options options, bool is_discrete, TpmContext context);

    // With replace_stored a new key is made even when one is cached or stored.
    KeyringResult<ESYS_TR> ensure_signing_key(bool replace_stored) const;
    // Loads the stored key, or makes one (and stores it when the signer keeps its key).
    KeyringResult<ESYS_TR> obtain_signing_key(ESYS_CONTEXT* esys, ESYS_TR primary, bool replace_stored) const;
    KeyringResult<AttestationKeyRef> ensure_attestation_key() const;
    KeyringResult<PlatformAttestation> make_attestation(std::optional<ByteView> nonce) const;
    // Forgets and flushes the signing key and empties the public key cache.
    KeyringResult<void> drop_signing_key(bool replacing) const;

    std::string alias_;
    std::optional<std::uint32_t> persistent_handle_;
    std::optional<std::filesystem::path> key_blob_path_;
    TpmSettings settings_;
    bool is_discrete_;

    std::unique_ptr<tpm::Guarded<std::optional<TpmContext>>> context_;
    std::unique_ptr<tpm::Guarded<std::optional<ESYS_TR>>> key_handle_;
    std::unique_ptr<tpm::Guarded<std::optional<Bytes>>> public_key_cache_;
    std::unique_ptr<tpm::Guarded<std::optional<ESYS_TR>>> ak_handle_;
    std::unique_ptr<tpm::Guarded<std::optional<Bytes>>> ak_pubkey_;
};

}  // namespace keyring
