// Signatures on federation rows: the one place that decides which key signs a
// key, attestation or revocation row (or any other row peers check through
// the directory), over which bytes, and how a row's post-quantum half is
// completed after it was stored.
//
// The rule, for every such row:
//   C                         = engine canonical JSON of the row's envelope
//   scrub_signature_classical = Ed25519 (the engine's LOCAL key) over C
//   scrub_signature_pqc       = ML-DSA-65 (the local PQC key) over C || raw Ed25519 signature
//   original_content_hash     = hex SHA-256 of C
//   scrub_key_id              = the local key id
// The platform signer (ECDSA P-256 in a TPM or key file) never signs a
// federation row: a peer checks these rows against Ed25519 and ML-DSA-65 keys
// in the directory, which a P-256 signature can never pass. A write that has
// no local signer refuses instead of falling back.
//
//   auto signed_row = sign_with_local_key(*cell, envelope, PqcHalf::when_configured);
//   if (!signed_row) return signed_row.error();          // FederationSigningError
//   row.scrub_signature_classical = signed_row->scrub_signature_classical; ...
//
//   // after a write of a row stored hybrid-pending:
//   if (auto job = prepare_completion_job(*cell, FederationRowKind::attestation, id, envelope,
//                                         classical_b64, row_scrub_key_id))
//     start_pqc_completion(cell, std::move(*job));
//
// Completion is only ever for this engine's own rows: a row another key
// signed has its own post-quantum half, which this engine cannot make, and
// stamping ours in its place would both break the row and let this engine
// speak for that key.
//
// Thread-safety: free functions over immutable signers; safe from any thread.
// A started completion task shares the cell until it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/errors.hpp"
#include "keyring/signer.hpp"

namespace daskor::engine {

class EngineCell;

enum class FederationRowKind { key, attestation, revocation };

// The ML-DSA-65 half of a row, ready for the attach operations.
struct ColdPathSignature {
  std::string public_key_base64;  // the signer's ML-DSA-65 public key
  std::string signature_base64;   // over C || decoded classical signature
};

struct FederationSigningErrorCases {
  // The engine was built without a local Ed25519 identity.
  struct NoLocalSigner {
    static constexpr std::string_view kind = "federation_signing_no_local_signer";
    std::string message() const;
  };
  // The row names a key other than the local one as its signer.
  struct NotLocalKey {
    static constexpr std::string_view kind = "federation_signing_not_local_key";
    std::string key_id;
    std::string local_key_id;
    std::string message() const;
  };
  struct PqcSign {
    static constexpr std::string_view kind = "federation_signing_pqc_sign";
    LocalSignerError error;
    std::string message() const;
  };
  // The cold path's own steps (cold_path_pqc_sign), on a signer it was handed.
  struct ClassicalSignatureUndecodable {
    static constexpr std::string_view kind = "federation_signing_classical_signature_undecodable";
    std::string detail;           // the base64 reader's text
    std::string message() const;  // "classical_sig base64 decode: {}"
  };
  struct ColdPathSign {
    static constexpr std::string_view kind = "federation_signing_cold_path_sign";
    keyring::KeyringError error;
    std::string message() const;  // "sign: {}"
  };
  struct ColdPathPublicKey {
    static constexpr std::string_view kind = "federation_signing_cold_path_public_key";
    keyring::KeyringError error;
    std::string message() const;  // "public_key: {}"
  };
};

class VISTREL_EXPORT FederationSigningError
    : public FederationSigningErrorCases,
      public common::ErrorCases<
          FederationSigningErrorCases::NoLocalSigner, FederationSigningErrorCases::NotLocalKey,
          FederationSigningErrorCases::PqcSign, FederationSigningErrorCases::ClassicalSignatureUndecodable,
          FederationSigningErrorCases::ColdPathSign, FederationSigningErrorCases::ColdPathPublicKey> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Signs C || base64-decoded `classical_signature_base64` with `signer`.
// Failures: ClassicalSignatureUndecodable, ColdPathSign, ColdPathPublicKey
// (the public key is asked for only after a signature).
common::Result<ColdPathSignature, FederationSigningError> cold_path_pqc_sign(
    const keyring::PqcSigner& signer, const common::json::Value& envelope, std::string_view classical_signature_base64);

// Whether sign_with_local_key makes the post-quantum half now. Hot write paths
// sign Ed25519 only and leave the rest to the completion task; one-off
// signings (promotion, eviction withdrawals) may want both at once.
enum class PqcHalf { later, when_configured };

struct LocalRowSignature {
  std::string scrub_key_id;                            // the local key id
  std::string scrub_signature_classical;               // base64 Ed25519 over C
  std::string original_content_hash;                   // hex SHA-256 of C
  std::string canonical_bytes;                         // C, for callers that hash or store it
  std::optional<std::string> scrub_signature_pqc;      // base64, with PqcHalf::when_configured and a PQC key
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // the key that made it
};

// Signs `envelope` by the rule above. NoLocalSigner without a local identity;
// PqcSign when the post-quantum half was asked for and failed.
common::Result<LocalRowSignature, FederationSigningError> sign_with_local_key(
    const EngineCell& cell, const common::json::Value& envelope, PqcHalf pqc = PqcHalf::later);

// NotLocalKey unless `key_id` names the local identity (NoLocalSigner without
// one): the check a write makes before it signs in a row's own signer's name.
common::Result<void, FederationSigningError> require_local_key(const EngineCell& cell,
                                                                              std::string_view key_id);

// What the completion task of one stored row needs, copied out of the row.
struct CompletionJob {
  FederationRowKind kind = FederationRowKind::key;
  std::string record_id;  // key_id, attestation_id or revocation_id
  common::json::Value envelope;
  std::string classical_signature_base64;
  std::shared_ptr<const keyring::PqcSigner> signer;
};

// A job exactly when the cell holds a local post-quantum signer and the row is
// this engine's own: `scrub_key_id` is the local key id and, for a key row,
// `record_id` (its key_id) is too. Otherwise nothing: the row stays as its
// writer stored it.
std::optional<CompletionJob> prepare_completion_job(const EngineCell& cell, FederationRowKind kind,
                                                                   std::string record_id,
                                                                   const common::json::Value& envelope,
                                                                   std::string classical_signature_base64,
                                                                   std::string_view scrub_key_id);

// Spawns the task that signs the job with cold_path_pqc_sign and attaches the
// half through the cell's directory, without waiting for it. A failure is
// logged (warn, target "daskor::ffi::python") and leaves the row
// hybrid-pending for the sweeps.
void start_pqc_completion(std::shared_ptr<EngineCell> cell, CompletionJob job);

}  // namespace daskor::engine
