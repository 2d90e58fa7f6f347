#include "daskor/store/federation/store_directory.hpp"

#include <mutex>

#include "daskor/store/federation/postgres_directory.hpp"
#include "daskor/store/federation/sqlite_directory.hpp"

namespace daskor::store::federation {

using KeyRecord = FederationDirectory::KeyRecord;
using Attestation = FederationDirectory::Attestation;
using LocalAttestationInput = FederationDirectory::LocalAttestationInput;
using Revocation = FederationDirectory::Revocation;
using EncryptionPubkeys = FederationDirectory::EncryptionPubkeys;
using TrustGrant = FederationDirectory::TrustGrant;
using TrustRow = FederationDirectory::TrustRow;
using TrustClass = FederationDirectory::TrustClass;
using PeerMetadataRow = FederationDirectory::PeerMetadataRow;
using IdentityOccurrence = FederationDirectory::IdentityOccurrence;
using Family = FederationDirectory::Family;
using Community = FederationDirectory::Community;
using IdentityOccurrenceRevocation = FederationDirectory::IdentityOccurrenceRevocation;
using FamilyMembershipRevocation = FederationDirectory::FamilyMembershipRevocation;
using CommunityMembershipRevocation = FederationDirectory::CommunityMembershipRevocation;
using LocationProof = FederationDirectory::LocationProof;
using Organization = FederationDirectory::Organization;
using OrgMembership = FederationDirectory::OrgMembership;
using PartnerRecord = FederationDirectory::PartnerRecord;
using SignedPartnerRecord = FederationDirectory::SignedPartnerRecord;
using Goal = FederationDirectory::Goal;
using ThresholdMember = FederationDirectory::ThresholdMember;
using TrustFilter = FederationDirectory::TrustFilter;
using GoalsFilter = FederationDirectory::GoalsFilter;
using Since = FederationDirectory::Since;

StoreDirectory::StoreDirectory(std::shared_ptr<DbLane> lane, std::shared_ptr<SqliteBackend> sqlite)
    : lane_(std::move(lane)), sqlite_twin_(std::make_shared<SqliteDirectory>(std::move(sqlite), *this)) {}

StoreDirectory::StoreDirectory(std::shared_ptr<DbLane> lane, std::shared_ptr<PostgresBackend> postgres)
    : lane_(std::move(lane)), postgres_twin_(std::make_shared<PostgresDirectory>(std::move(postgres), *this)) {}

StoreDirectory::~StoreDirectory() = default;

void StoreDirectory::set_admission_gate(std::optional<AdmissionGate> gate) {
  if (sqlite_twin_) sqlite_twin_->set_admission_gate(gate);
  if (postgres_twin_) postgres_twin_->set_admission_gate(gate);
  std::unique_lock lock(settings_mutex_);
  gate_ = std::move(gate);
}

std::optional<AdmissionGate> StoreDirectory::admission_gate() const {
  std::shared_lock lock(settings_mutex_);
  return gate_;
}

void StoreDirectory::set_schema_resolver(std::shared_ptr<SchemaResolver> resolver) {
  if (sqlite_twin_) sqlite_twin_->set_schema_resolver(std::move(resolver));
  if (postgres_twin_) postgres_twin_->set_schema_resolver(std::move(resolver));
}

std::shared_ptr<SchemaResolver> StoreDirectory::schema_resolver() const {
  return sqlite_twin_ ? sqlite_twin_->schema_resolver() : postgres_twin_->schema_resolver();
}

// ---------------------------------------------------------------------------
// Operations that still run on the dialect's own directory.

template <class Call>
auto StoreDirectory::on_twin(Call call) {
  return sqlite_twin_ ? call(*sqlite_twin_) : call(*postgres_twin_);
}

DirectoryTask<void> StoreDirectory::put_public_key(KeyRecord record) {
  return on_twin([&](auto& twin) { return twin.put_public_key(std::move(record)); });
}

DirectoryTask<std::optional<KeyRecord>> StoreDirectory::lookup_public_key(std::string key_id) {
  return on_twin([&](auto& twin) { return twin.lookup_public_key(std::move(key_id)); });
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::lookup_keys_for_identity(std::string identity_ref) {
  return on_twin([&](auto& twin) { return twin.lookup_keys_for_identity(std::move(identity_ref)); });
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::list_keys_by_identity_type(std::string identity_type) {
  return on_twin([&](auto& twin) { return twin.list_keys_by_identity_type(std::move(identity_type)); });
}

DirectoryTask<void> StoreDirectory::put_attestation(Attestation attestation) {
  return on_twin([&](auto& twin) { return twin.put_attestation(std::move(attestation)); });
}

DirectoryTask<std::string> StoreDirectory::attestation_upsert_local(LocalAttestationInput input) {
  return on_twin([&](auto& twin) { return twin.attestation_upsert_local(std::move(input)); });
}

DirectoryTask<std::string> StoreDirectory::attestation_insert_local(LocalAttestationInput input) {
  return on_twin([&](auto& twin) { return twin.attestation_insert_local(std::move(input)); });
}

DirectoryTask<std::vector<Attestation>> StoreDirectory::list_attestations_for(std::string attested_key_id) {
  return on_twin([&](auto& twin) { return twin.list_attestations_for(std::move(attested_key_id)); });
}

DirectoryTask<std::vector<Attestation>> StoreDirectory::list_attestations_by(std::string attesting_key_id) {
  return on_twin([&](auto& twin) { return twin.list_attestations_by(std::move(attesting_key_id)); });
}

DirectoryTask<void> StoreDirectory::put_revocation(Revocation revocation) {
  return on_twin([&](auto& twin) { return twin.put_revocation(std::move(revocation)); });
}

DirectoryTask<std::vector<Revocation>> StoreDirectory::revocations_for(std::string revoked_key_id) {
  return on_twin([&](auto& twin) { return twin.revocations_for(std::move(revoked_key_id)); });
}

DirectoryTask<void> StoreDirectory::attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                                             std::string scrub_signature_pqc) {
  return on_twin([&](auto& twin) {
    return twin.attach_key_pqc_signature(std::move(key_id), std::move(pubkey_ml_dsa_65_base64),
                                         std::move(scrub_signature_pqc));
  });
}

DirectoryTask<void> StoreDirectory::attach_attestation_pqc_signature(std::string attestation_id,
                                                                     std::string scrub_signature_pqc) {
  return on_twin([&](auto& twin) {
    return twin.attach_attestation_pqc_signature(std::move(attestation_id), std::move(scrub_signature_pqc));
  });
}

DirectoryTask<void> StoreDirectory::attach_revocation_pqc_signature(std::string revocation_id,
                                                                    std::string scrub_signature_pqc) {
  return on_twin([&](auto& twin) {
    return twin.attach_revocation_pqc_signature(std::move(revocation_id), std::move(scrub_signature_pqc));
  });
}

DirectoryTask<std::optional<Attestation>> StoreDirectory::get_attestation(std::string attestation_id) {
  return on_twin([&](auto& twin) { return twin.get_attestation(std::move(attestation_id)); });
}

DirectoryTask<bool> StoreDirectory::promote_attestation(std::string attestation_id,
                                                        std::string scrub_signature_classical,
                                                        std::optional<std::string> scrub_signature_pqc,
                                                        std::string original_content_hash, std::string scrub_key_id,
                                                        common::UtcTime scrub_timestamp) {
  return on_twin([&](auto& twin) {
    return twin.promote_attestation(std::move(attestation_id), std::move(scrub_signature_classical),
                                    std::move(scrub_signature_pqc), std::move(original_content_hash),
                                    std::move(scrub_key_id), scrub_timestamp);
  });
}

DirectoryTask<std::vector<HybridPendingRow>> StoreDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  return on_twin([&](auto& twin) { return twin.list_hybrid_pending_keys(limit); });
}

DirectoryTask<std::vector<HybridPendingRow>> StoreDirectory::list_hybrid_pending_attestations(std::int64_t limit) {
  return on_twin([&](auto& twin) { return twin.list_hybrid_pending_attestations(limit); });
}

DirectoryTask<std::vector<HybridPendingRow>> StoreDirectory::list_hybrid_pending_revocations(std::int64_t limit) {
  return on_twin([&](auto& twin) { return twin.list_hybrid_pending_revocations(limit); });
}

DirectoryTask<void> StoreDirectory::grant_trust(TrustGrant grant) {
  return on_twin([&](auto& twin) { return twin.grant_trust(std::move(grant)); });
}

DirectoryTask<void> StoreDirectory::revoke_trust(std::string key, std::string revoked_by) {
  return on_twin([&](auto& twin) { return twin.revoke_trust(std::move(key), std::move(revoked_by)); });
}

DirectoryTask<std::optional<TrustRow>> StoreDirectory::lookup_trust(std::string key) {
  return on_twin([&](auto& twin) { return twin.lookup_trust(std::move(key)); });
}

DirectoryTask<std::vector<TrustRow>> StoreDirectory::list_trusted_keys(TrustFilter filter) {
  return on_twin([&](auto& twin) { return twin.list_trusted_keys(std::move(filter)); });
}

}  // namespace daskor::store::federation
