// The directory operations the store's directory (StoreDirectory) still
// leaves to SQLite's own bodies, each run as one body on the backend's SQLite
// lane (a whole transaction included), its rows mapped by their record
// descriptions. Only a StoreDirectory makes one, and reaches it through its
// own operations.
//
// Timestamps are written in the one SQLite writer form and read strictly: a
// stored text that is no instant fails the read naming its column, never
// reads as another time. Failures are FederationError values whose Backend
// texts start with the operation's name.
//
// Ownership: shares the backend. Thread-safety: as FederationDirectory; the
// backend's lane serializes the bodies.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/schema_resolver.hpp"
#include "daskor/store/federation/trust_gate.hpp"
#include "daskor/store/sqlite_backend.hpp"

namespace daskor::store::federation {

// The outcome of a single-row INSERT as the directory reports it: success,
// InvalidArgument "FK constraint violated on {kind} insert: {cause}" when
// SQLite names a foreign key, else Backend "insert {kind}: {cause}".
DirectoryResult<void> map_fk_violation(const SqliteResult<std::int64_t>& outcome, std::string_view record_kind);

// The Ed25519 key of a key row: canonical padded base64 of 32 bytes that
// decode as a point of the prime-order group (small-order and mixed-order
// points refused). The failure text: "public_key_base64 decode: {}",
// "public_key_base64 wrong length: got {}, expected 32" or
// "public_key parse: {}".
common::Result<void, std::string> parse_ed25519_public_key(std::string_view pubkey_ed25519_base64);

class SqliteDirectory final {
 public:
  using KeyRecord = FederationDirectory::KeyRecord;
  using Attestation = FederationDirectory::Attestation;
  using LocalAttestationInput = FederationDirectory::LocalAttestationInput;
  using Revocation = FederationDirectory::Revocation;
  using TrustGrant = FederationDirectory::TrustGrant;
  using TrustRow = FederationDirectory::TrustRow;
  using TrustFilter = FederationDirectory::TrustFilter;
  // `outer` is the directory that holds this one and answers the write-scope
  // check of put_attestation; it outlives this one.
  SqliteDirectory(std::shared_ptr<SqliteBackend> backend, FederationDirectory& outer)
      : backend_(std::move(backend)), outer_(outer) {}

  // The trust gate the replicated writes (put_revocation) pass first; none
  // installed admits every writer. A write uses the gate installed when it
  // starts.
  void set_admission_gate(std::optional<AdmissionGate> gate);

  // The resolver put_attestation asks for the schema of a "scores"
  // attestation's axis; NoAxisSchemas until one is installed, and again
  // after a null one. A write uses the resolver installed when it asks.
  void set_schema_resolver(std::shared_ptr<SchemaResolver> resolver);
  std::shared_ptr<SchemaResolver> schema_resolver() const;

  DirectoryTask<void> put_public_key(KeyRecord record);
  DirectoryTask<std::optional<KeyRecord>> lookup_public_key(std::string key_id);
  DirectoryTask<std::vector<KeyRecord>> lookup_keys_for_identity(std::string identity_ref);
  DirectoryTask<std::vector<KeyRecord>> list_keys_by_identity_type(std::string identity_type);
  DirectoryTask<void> put_attestation(Attestation attestation);
  DirectoryTask<std::string> attestation_upsert_local(LocalAttestationInput input);
  DirectoryTask<std::string> attestation_insert_local(LocalAttestationInput input);
  DirectoryTask<std::vector<Attestation>> list_attestations_for(std::string attested_key_id);
  DirectoryTask<std::vector<Attestation>> list_attestations_by(std::string attesting_key_id);
  DirectoryTask<void> put_revocation(Revocation revocation);
  DirectoryTask<std::vector<Revocation>> revocations_for(std::string revoked_key_id);
  DirectoryTask<void> attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                               std::string scrub_signature_pqc);
  DirectoryTask<void> attach_attestation_pqc_signature(std::string attestation_id, std::string scrub_signature_pqc);
  DirectoryTask<void> attach_revocation_pqc_signature(std::string revocation_id, std::string scrub_signature_pqc);
  DirectoryTask<std::optional<Attestation>> get_attestation(std::string attestation_id);
  DirectoryTask<bool> promote_attestation(std::string attestation_id, std::string scrub_signature_classical,
                                          std::optional<std::string> scrub_signature_pqc,
                                          std::string original_content_hash, std::string scrub_key_id,
                                          common::UtcTime scrub_timestamp);
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t limit);
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t limit);
  DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t limit);
  DirectoryTask<void> grant_trust(TrustGrant grant);
  DirectoryTask<void> revoke_trust(std::string key, std::string revoked_by);
  DirectoryTask<std::optional<TrustRow>> lookup_trust(std::string key);
  DirectoryTask<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter);

 private:
  std::optional<AdmissionGate> admission_gate() const;

  std::shared_ptr<SqliteBackend> backend_;
  FederationDirectory& outer_;
  mutable std::shared_mutex gate_mutex_;  // held only while the gate is copied
  std::optional<AdmissionGate> gate_;
  SchemaResolverSlot schema_resolver_;
};

}  // namespace daskor::store::federation
