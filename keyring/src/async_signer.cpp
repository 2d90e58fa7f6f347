/*
 * Gives tasks of the runtime an asynchronous face on the blocking signers. Each operation packs a
 * shared pointer to the signer and its own copy of the arguments into a callable, and placement_of
 * picks from the signer's hardware type and whether the operation touches the key store where that
 * callable runs: on the current worker, the blocking lane or the TPM lane. The constructors check
 * through require_lanes that the lanes those choices can lead to are present, so no operation has
 * to check for a null lane.
 */
#include "keyring/async_signer.hpp"

#include <stdexcept>
#include <utility>

namespace keyring {
namespace {

// Runs `call` where `where` says: inline, or on `lane`.
template <class R, class Call>
common::Task<R> run_placed(SignerPlacement where, std::shared_ptr<common::BlockingLane> lane, Call call) {
    // Inline, the call holds the worker until it returns, and lane is not touched, so it may be
    // null here. As a coroutine this function takes lane and call by value: its frame must own
    // both across the suspension.
    if (where == SignerPlacement::inline_on_worker) co_return call();
    co_return co_await lane->run(std::move(call));
}

// For inline_on_worker this yields the blocking lane, possibly null, which run_placed then
// ignores.
const std::shared_ptr<common::BlockingLane>& lane_for(const SignerLanes& lanes, SignerPlacement where) {
    return where == SignerPlacement::tpm_lane ? lanes.tpm : lanes.blocking;
}

// Each operation builds its callable outside any co_await expression (see
// common/task.hpp) and hands it here.
template <class R, class Call>
common::Task<R> placed(HardwareType type, const SignerLanes& lanes, bool touches_store, Call call) {
    // This is a plain function, not a coroutine, so the reference to lanes is used up before it
    // returns; the task holds its own copy of the lane pointer.
    const SignerPlacement where = placement_of(type, touches_store);
    return run_placed<R>(where, lane_for(lanes, where), std::move(call));
}

void require_lanes(HardwareType type, const SignerLanes& lanes) {
    // Tries both kinds of operation, since the two can land in different places. A SoftwareOnly
    // signer runs inline for false but on the blocking lane for true, so it is refused without a
    // blocking lane; a TPM signer needs just the TPM lane.
    for (const bool touches_store : {false, true}) {
        const SignerPlacement where = placement_of(type, touches_store);
        if (where != SignerPlacement::inline_on_worker && !lane_for(lanes, where))
            throw std::invalid_argument(std::string("a signer of type ") + std::string(name(type)) + " needs the " +
                                        (where == SignerPlacement::tpm_lane ? "TPM" : "blocking") + " lane");
    }
}

}  // namespace

// One thread suffices because TpmSigner runs its TPM commands one at a time anyway; further
// threads would mostly wait on its mutexes.
std::shared_ptr<common::BlockingLane> make_tpm_lane(common::Runtime& runtime) {
    return runtime.make_lane("tpm", {.threads = 1, .queue_capacity = 32});
}

// touches_store matters for SoftwareOnly alone: signing in memory stays inline, while key file
// work may wait on the disk. TPM signers use their lane even for store operations, and the
// remaining types go to the blocking lane.
SignerPlacement placement_of(HardwareType type, bool touches_store) noexcept {
    switch (type) {
        case HardwareType::TpmDiscrete:
        case HardwareType::TpmFirmware: return SignerPlacement::tpm_lane;
        case HardwareType::SoftwareOnly:
            return touches_store ? SignerPlacement::blocking_lane : SignerPlacement::inline_on_worker;
        default: return SignerPlacement::blocking_lane;
    }
}

AsyncSigner::AsyncSigner(std::shared_ptr<const HardwareSigner> signer, SignerLanes lanes)
    : signer_(std::move(signer)), lanes_(std::move(lanes)) {
    // Must come before require_lanes, which is given the signer's hardware type.
    if (!signer_) throw std::invalid_argument("AsyncSigner needs a signer");
    require_lanes(signer_->hardware_type(), lanes_);
}

common::Task<KeyringResult<Bytes>> AsyncSigner::public_key() const {
    auto call = [signer = signer_] { return signer->public_key(); };
    return placed<KeyringResult<Bytes>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

common::Task<KeyringResult<Bytes>> AsyncSigner::sign(Bytes data) const {
    // The signer takes a view, so the bytes are moved into the callable, which keeps them and the
    // signer alive until the call ends, even if this AsyncSigner is gone by then.
    auto call = [signer = signer_, data = std::move(data)] { return signer->sign(data); };
    return placed<KeyringResult<Bytes>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

common::Task<KeyringResult<PlatformAttestation>> AsyncSigner::attestation() const {
    auto call = [signer = signer_] { return signer->attestation(); };
    return placed<KeyringResult<PlatformAttestation>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

common::Task<KeyringResult<PlatformAttestation>> AsyncSigner::attestation_with_nonce(Bytes nonce) const {
    // Counts as not touching the store, so a SoftwareOnly signer answers inline.
    auto call = [signer = signer_, nonce = std::move(nonce)] { return signer->attestation_with_nonce(nonce); };
    return placed<KeyringResult<PlatformAttestation>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

common::Task<KeyringResult<void>> AsyncSigner::generate_key(KeyGenerationRequest request) const {
    auto call = [signer = signer_, request = std::move(request)] { return signer->generate_key(request); };
    return placed<KeyringResult<void>>(signer_->hardware_type(), lanes_, true, std::move(call));
}

common::Task<KeyringResult<bool>> AsyncSigner::key_exists(std::string alias) const {
    // The string is owned by the callable because key_exists sees it as a string_view.
    auto call = [signer = signer_, alias = std::move(alias)] { return signer->key_exists(alias); };
    return placed<KeyringResult<bool>>(signer_->hardware_type(), lanes_, true, std::move(call));
}

common::Task<KeyringResult<void>> AsyncSigner::delete_key(std::string alias) const {
    auto call = [signer = signer_, alias = std::move(alias)] { return signer->delete_key(alias); };
    return placed<KeyringResult<void>>(signer_->hardware_type(), lanes_, true, std::move(call));
}

AsyncPqcSigner::AsyncPqcSigner(std::shared_ptr<const PqcSigner> signer, SignerLanes lanes)
    : signer_(std::move(signer)), lanes_(std::move(lanes)) {
    if (!signer_) throw std::invalid_argument("AsyncPqcSigner needs a signer");
    // The same check as for AsyncSigner: a SoftwareOnly signer needs a blocking lane here too,
    // although the operations below pass false for touches_store.
    require_lanes(signer_->hardware_type(), lanes_);
}

common::Task<KeyringResult<Bytes>> AsyncPqcSigner::public_key() const {
    auto call = [signer = signer_] { return signer->public_key(); };
    return placed<KeyringResult<Bytes>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

common::Task<KeyringResult<Bytes>> AsyncPqcSigner::sign(Bytes data) const {
    auto call = [signer = signer_, data = std::move(data)] { return signer->sign(data); };
    return placed<KeyringResult<Bytes>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

common::Task<KeyringResult<PlatformAttestation>> AsyncPqcSigner::attestation() const {
    auto call = [signer = signer_] { return signer->attestation(); };
    return placed<KeyringResult<PlatformAttestation>>(signer_->hardware_type(), lanes_, false, std::move(call));
}

}  // namespace keyring
