// The engine's door to the federation directory: the directory's rules run
// here, over the rows the store keeps, so that a rule added here holds for
// the Python binding, the engine's operations and the transport alike. The
// store maps records to rows and runs statements; what may be written is
// decided before a write reaches it.
//
//   const DirectoryService& directory = cell->directory();   // one per cell
//   directory.install_axis_schemas(std::make_shared<PinnedAxisSchemas>(pins, fetch));
//   auto stored = co_await directory.put_attestation(attestation);  // true: this call stored it
//
// The rules held here today: the axis schema of "scores" attestations
// (axis_schemas.hpp), checked before the row goes to the store, and a key's
// standing (in force: valid_from reached, valid_until not, no revocation in
// effect), by which the transport verifies and roots, and the signer check
// of every signature verified against the directory's keys (usable_signer,
// verify_hybrid): the engine's operations, the transport and the stored
// detection events and calibration bundles all verify here, before their
// rows are written. The key look-up, the identity type's dimensions, the
// cohort scope and the write scope are still checked by the store's write.
//
// Failures are FederationError values (the directory's codes).
//
// Ownership: built once by the engine cell beside its backend (or, for the
// transport's host and tests, over a directory alone: backend_services.hpp);
// copies share its rows and its installed rules. A task shares what it uses
// until it ends.
// Thread-safety: any number of operations may run at once from any thread;
// the installed resolver may be replaced meanwhile (a write uses the one
// installed when it asks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/errors.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::engine {

class EngineCell;

class DirectoryService {
 public:
  template <class T>
  using Result = common::Result<T, FederationError>;
  template <class T>
  using Task = common::Task<Result<T>>;

  // The cell's own (EngineCell::directory()): a copy shares it.
  explicit DirectoryService(const std::shared_ptr<EngineCell>& cell);

  // The resolver put_attestation asks for the schema of a "scores"
  // attestation's axis; null puts back the one that knows no schema.
  void install_axis_schemas(std::shared_ptr<SchemaResolver> resolver) const;

  // A signed federation-tier attestation: its axis schema first, then the
  // store's admission and write. True when this call stored the row, false
  // when the same record was held already.
  Task<bool> put_attestation(directory::Attestation attestation) const;

  // --- keys and their standing ------------------------------------------------
  Task<std::optional<directory::KeyRecord>> lookup_public_key(std::string key_id) const;
  // Every key of one identity type, by key_id.
  Task<std::vector<directory::KeyRecord>> list_keys_by_identity_type(std::string identity_type) const;
  // Newest effective first.
  Task<std::vector<directory::Revocation>> revocations_for(std::string revoked_key_id) const;
  // Whether `key` is in force now, judged as ingest judges a trace's signing
  // key, against the revocations the directory holds for it (the earliest
  // effective_at counts).
  Task<bool> key_in_force(directory::KeyRecord key) const;
  // The metadata of a live (not soft-removed) peer.
  Task<std::optional<directory::PeerMetadataRow>> peer_metadata_for(std::string key_id) const;

  // --- signatures checked against the directory's keys ---------------------
  // The signer's key while in force, from one look-up of the key with its
  // revocations, else what verify_hybrid refuses before any signature work:
  // Crypto "verify_unknown_key" (rules::kUnknownKeyText, with the codes
  // callers report in daskor/rules/verify_refusal.hpp), Crypto "federation
  // directory lookup: {}", or Crypto naming the key and why it may not
  // verify now, judged as ingest judges a trace's signing key: "key {} is not
  // yet valid (valid_from {})", "key {} has expired (valid_until {})" or "key
  // {} is revoked (effective_at {})" (the earliest revocation whose effective
  // time has come).
  common::Task<tl::expected<directory::KeyRecord, verification::HybridVerifyError>> usable_signer(
      std::string signing_key_id) const;
  // The signer's registered keys verify the signature over `canonical_bytes`
  // under `policy`, after usable_signer's refusals.
  common::Task<verification::HybridVerifyResult> verify_hybrid(
      std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
      std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
      std::optional<verification::HybridDuration> row_age) const;

  struct Parts;
  explicit DirectoryService(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace daskor::engine
