// What may complete a row's hybrid signature: the checks a post-quantum half
// passes before the store stamps a key, attestation or revocation row with
// it. The store reads the row and its signer and runs the check its caller
// hands it; only a row that passes is stamped.
//
//   co_await directory->attach_pqc_signature(kind, completion, verified_attach_check());
//   co_await directory->attach_own_pqc_signatures(halves, own_attach_check(own_key));
//
// Ownership: a check holds the keys it decoded (the rows of a sweep are all
// signed by one key) and shares them among its copies. Thread-safety: one
// check runs one batch at a time, as the store runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "crypto/primitives.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

// The half must verify, with the row's classical half, over the row's
// canonical envelope against the signing key's keys (a key row that signed
// its own registration: its Ed25519 key and the ML-DSA-65 key it submits): a
// row is never stamped complete with a signature nobody can check. The one
// row that signs nothing, the bare key row add_peer_record wrote for a peer
// (as the row records what wrote it: a row of the same content that came by
// put_public_key or a replacement is not one), takes the half the operator
// gives it, from the peer's own record, once it is an ML-DSA-65 key and a
// signature of its size
// ("pubkey_ml_dsa_65_base64 of {} row {}: {}", "scrub_signature_pqc of {} row
// {}: {}" otherwise): like its Ed25519 key, it is the operator's word. Refusals:
// InvalidArgument "{table} row {id} does not exist", "scrub key {} of {} row
// {} does not exist", "scrub key {} of {} row {} has no registered ML-DSA-65
// key", "scrub_signature_pqc of {} row {} does not verify: {}"; Conflict
// "{table} row {id} is already PQC-complete".
store::federation::StoreDirectory::PqcAttachCheck verified_attach_check();

// The owner's own Ed25519 key, for the own check to test a row's classical
// half by signing its bytes again: Ed25519 is deterministic, so the same
// signature proves it, at a third of a verification's cost. A row of another
// key, or whose signature differs, is verified as usual.
struct OwnClassicalKey {
  std::string pubkey_ed25519_base64;
  std::function<crypto::Ed25519Signature(std::span<const std::uint8_t>)> sign;
};

// The checks a half the directory's owner made itself over a row it listed
// still passes: what is cheap and not the signer's doing. The row's signer
// is the key its scrub_key_id names; the half's ML-DSA-65 key is that key's
// registered one (a key row registers it with this half); the envelope's
// digest and classical half verify against the signer's Ed25519 key. The
// ML-DSA-65 half itself is not verified again. Refusals: InvalidArgument
// "scrub key {} of {} row {} does not exist", "... has no registered
// ML-DSA-65 key", "scrub_signature_pqc of {} row {} is by an ML-DSA-65 key
// other than scrub key {}'s registered one", "classical half of {} row {}
// does not verify: {}".
store::federation::StoreDirectory::PqcAttachCheck own_attach_check(std::optional<OwnClassicalKey> own_classical);

}  // namespace daskor::engine
