// The keyring's signers as tasks of the runtime. The signers' own interface
// stays synchronous; these adaptors decide where each call runs:
//
//   - a TPM-backed signer (TpmDiscrete, TpmFirmware): every call on the TPM
//     lane, the process's one lane of one thread, so the TPM receives one
//     command at a time and a slow TPM holds up nothing else;
//   - a software signer: signing, the public key and the attestation run
//     inline on the awaiting worker (pure computation: an Ed25519 signature
//     takes about 25 us, ECDSA P-256 about 55 us, ML-DSA-65 about 160 us, less
//     than the hop to a lane and back costs in latency); key generation, lookup
//     and deletion touch the key directory and run on the general lane;
//   - any other key store (another platform's keystore, a network HSM): every
//     call on the general lane, since it may block.
//
//   keyring::AsyncSigner signer(platform_signer, {.tpm = keyring::make_tpm_lane(*runtime),
//                                                 .blocking = runtime->blocking_lane()});
//   auto signature = co_await signer.sign(std::move(message));
//
// Ownership: an adaptor shares its signer and lanes; copies are cheap and
// share them too. The data of a call is moved into the call, so the caller's
// buffer may go away while the call waits. Thread-safety: as the signers
// (every operation const, callable from any thread and any task).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/runtime.hpp"
#include "keyring/signer.hpp"

namespace keyring {

// The lanes a signer's calls may run on.
struct SignerLanes {
    std::shared_ptr<common::BlockingLane> tpm;       // TPM commands; needed for a TPM-backed signer
    std::shared_ptr<common::BlockingLane> blocking;  // file system and other blocking key stores
};

// The TPM lane: one thread, one command at a time. Make it once per process
// (per runtime) and share it between every signer that reaches the TPM.
std::shared_ptr<common::BlockingLane> make_tpm_lane(common::Runtime& runtime);

// Where the calls of a signer of `type` run (see above).
enum class SignerPlacement : std::uint8_t { inline_on_worker, tpm_lane, blocking_lane };
// `touches_store`: the call reads or writes the key store (generate, look up, delete a key).
SignerPlacement placement_of(HardwareType type, bool touches_store) noexcept;

class AsyncSigner {
public:
    // Throws std::invalid_argument when the signer needs a lane that `lanes` lacks.
    AsyncSigner(std::shared_ptr<const HardwareSigner> signer, SignerLanes lanes);

    const HardwareSigner& signer() const noexcept { return *signer_; }

    common::Task<KeyringResult<Bytes>> public_key() const;
    common::Task<KeyringResult<Bytes>> sign(Bytes data) const;
    common::Task<KeyringResult<PlatformAttestation>> attestation() const;
    common::Task<KeyringResult<PlatformAttestation>> attestation_with_nonce(Bytes nonce) const;
    common::Task<KeyringResult<void>> generate_key(KeyGenerationRequest request) const;
    common::Task<KeyringResult<bool>> key_exists(std::string alias) const;
    common::Task<KeyringResult<void>> delete_key(std::string alias) const;

private:
    std::shared_ptr<const HardwareSigner> signer_;
    SignerLanes lanes_;
};

class AsyncPqcSigner {
public:
    AsyncPqcSigner(std::shared_ptr<const PqcSigner> signer, SignerLanes lanes);

    const PqcSigner& signer() const noexcept { return *signer_; }

    common::Task<KeyringResult<Bytes>> public_key() const;
    common::Task<KeyringResult<Bytes>> sign(Bytes data) const;
    common::Task<KeyringResult<PlatformAttestation>> attestation() const;

private:
    std::shared_ptr<const PqcSigner> signer_;
    SignerLanes lanes_;
};

}  // namespace keyring
