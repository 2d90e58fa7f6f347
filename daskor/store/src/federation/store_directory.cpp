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
    : lane_(std::move(lane)), sqlite_twin_(std::make_shared<SqliteDirectory>(std::move(sqlite))) {
  twin_ = sqlite_twin_;
}

StoreDirectory::StoreDirectory(std::shared_ptr<DbLane> lane, std::shared_ptr<PostgresBackend> postgres)
    : lane_(std::move(lane)), postgres_twin_(std::make_shared<PostgresDirectory>(std::move(postgres))) {
  twin_ = postgres_twin_;
}

StoreDirectory::~StoreDirectory() = default;

void StoreDirectory::set_admission_gate(std::optional<AdmissionGate> gate) {
  std::unique_lock lock(settings_mutex_);
  gate_ = std::move(gate);
}

std::optional<AdmissionGate> StoreDirectory::admission_gate() const {
  std::shared_lock lock(settings_mutex_);
  return gate_;
}

void StoreDirectory::set_schema_resolver(std::shared_ptr<SchemaResolver> resolver) {
  schema_resolver_.install(std::move(resolver));
}

std::shared_ptr<SchemaResolver> StoreDirectory::schema_resolver() const { return schema_resolver_.current(); }

// ---------------------------------------------------------------------------
// Operations that still run on the dialect's own directory.

DirectoryTask<void> StoreDirectory::put_identity_occurrence(IdentityOccurrence occurrence) {
  return twin_->put_identity_occurrence(std::move(occurrence));
}

DirectoryTask<std::vector<IdentityOccurrence>> StoreDirectory::list_identity_occurrences_for(
    std::string identity_key_id) {
  return twin_->list_identity_occurrences_for(std::move(identity_key_id));
}

DirectoryTask<std::optional<IdentityOccurrence>> StoreDirectory::lookup_identity_for_occurrence(
    std::string occurrence_key_id) {
  return twin_->lookup_identity_for_occurrence(std::move(occurrence_key_id));
}

DirectoryTask<void> StoreDirectory::put_family(Family family) { return twin_->put_family(std::move(family)); }

DirectoryTask<std::optional<Family>> StoreDirectory::lookup_family(std::string family_key_id) {
  return twin_->lookup_family(std::move(family_key_id));
}

DirectoryTask<std::vector<Family>> StoreDirectory::list_families_for_member(std::string member_identity_key_id) {
  return twin_->list_families_for_member(std::move(member_identity_key_id));
}

DirectoryTask<void> StoreDirectory::put_community(Community community) {
  return twin_->put_community(std::move(community));
}

DirectoryTask<std::optional<Community>> StoreDirectory::lookup_community(std::string community_key_id) {
  return twin_->lookup_community(std::move(community_key_id));
}

DirectoryTask<std::vector<Community>> StoreDirectory::list_communities_for_member(std::string member_identity_key_id) {
  return twin_->list_communities_for_member(std::move(member_identity_key_id));
}

DirectoryTask<void> StoreDirectory::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) {
  return twin_->put_identity_occurrence_revocation(std::move(revocation));
}

DirectoryTask<void> StoreDirectory::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  return twin_->put_family_membership_revocation(std::move(revocation));
}

DirectoryTask<void> StoreDirectory::put_community_membership_revocation(CommunityMembershipRevocation revocation) {
  return twin_->put_community_membership_revocation(std::move(revocation));
}

DirectoryTask<std::vector<IdentityOccurrenceRevocation>> StoreDirectory::list_identity_occurrence_revocations_for(
    std::string identity_key_id) {
  return twin_->list_identity_occurrence_revocations_for(std::move(identity_key_id));
}

DirectoryTask<std::vector<FamilyMembershipRevocation>> StoreDirectory::list_family_membership_revocations_for(
    std::string family_key_id) {
  return twin_->list_family_membership_revocations_for(std::move(family_key_id));
}

DirectoryTask<std::vector<CommunityMembershipRevocation>> StoreDirectory::list_community_membership_revocations_for(
    std::string community_key_id) {
  return twin_->list_community_membership_revocations_for(std::move(community_key_id));
}

DirectoryTask<void> StoreDirectory::put_location_proof(LocationProof proof) {
  return twin_->put_location_proof(std::move(proof));
}

DirectoryTask<std::vector<LocationProof>> StoreDirectory::list_location_proofs_for(std::string subject_key_id) {
  return twin_->list_location_proofs_for(std::move(subject_key_id));
}

DirectoryTask<std::vector<Community>> StoreDirectory::communities_containing(std::string cell_id) {
  return twin_->communities_containing(std::move(cell_id));
}

DirectoryTask<void> StoreDirectory::put_organization(Organization organization,
                                                     std::vector<ThresholdMember> key_directory,
                                                     std::vector<std::string> root_stewards) {
  return twin_->put_organization(std::move(organization), std::move(key_directory), std::move(root_stewards));
}

DirectoryTask<void> StoreDirectory::put_org_membership(OrgMembership membership,
                                                       std::vector<ThresholdMember> key_directory,
                                                       std::vector<std::string> root_stewards) {
  return twin_->put_org_membership(std::move(membership), std::move(key_directory), std::move(root_stewards));
}

DirectoryTask<void> StoreDirectory::put_partner_record(SignedPartnerRecord record,
                                                       std::vector<ThresholdMember> steward_roster) {
  return twin_->put_partner_record(std::move(record), std::move(steward_roster));
}

DirectoryTask<std::vector<Organization>> StoreDirectory::list_organizations_for(std::string org_id) {
  return twin_->list_organizations_for(std::move(org_id));
}

DirectoryTask<std::vector<OrgMembership>> StoreDirectory::list_org_memberships_for(std::string org_id) {
  return twin_->list_org_memberships_for(std::move(org_id));
}

DirectoryTask<std::vector<PartnerRecord>> StoreDirectory::list_partner_records_for(std::string license_id) {
  return twin_->list_partner_records_for(std::move(license_id));
}

DirectoryTask<std::vector<Organization>> StoreDirectory::list_organizations_since(Since since, std::uint32_t limit) {
  return twin_->list_organizations_since(std::move(since), limit);
}

DirectoryTask<std::vector<OrgMembership>> StoreDirectory::list_org_memberships_since(Since since, std::uint32_t limit) {
  return twin_->list_org_memberships_since(std::move(since), limit);
}

DirectoryTask<std::vector<PartnerRecord>> StoreDirectory::list_partner_records_since(Since since, std::uint32_t limit) {
  return twin_->list_partner_records_since(std::move(since), limit);
}

DirectoryTask<std::vector<SignedPartnerRecord>> StoreDirectory::list_signed_partner_records_since(Since since,
                                                                                                  std::uint32_t limit) {
  return twin_->list_signed_partner_records_since(std::move(since), limit);
}

DirectoryTask<void> StoreDirectory::put_goal(Goal goal) { return twin_->put_goal(std::move(goal)); }

DirectoryTask<std::optional<Goal>> StoreDirectory::get_goal(common::Uuid goal_id) {
  return twin_->get_goal(std::move(goal_id));
}

DirectoryTask<std::vector<Goal>> StoreDirectory::list_goals(GoalsFilter filter) {
  return twin_->list_goals(std::move(filter));
}

DirectoryTask<void> StoreDirectory::retire_goal(common::Uuid goal_id, common::UtcTime retired_at) {
  return twin_->retire_goal(std::move(goal_id), retired_at);
}

DirectoryTask<void> StoreDirectory::add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                                    std::string identity_type,
                                                    std::optional<std::string> transport_identity) {
  return twin_->add_peer_record(std::move(key_id), std::move(pubkey_ed25519_base64), std::move(identity_type),
                                std::move(transport_identity));
}

DirectoryTask<void> StoreDirectory::remove_peer_record(std::string key_id, bool hard) {
  return twin_->remove_peer_record(std::move(key_id), hard);
}

DirectoryTask<PeerMetadataRow> StoreDirectory::update_peer_alias(std::string key_id, std::optional<std::string> alias) {
  return twin_->update_peer_alias(std::move(key_id), std::move(alias));
}

DirectoryTask<PeerMetadataRow> StoreDirectory::update_peer_trust(std::string key_id, TrustClass trust) {
  return twin_->update_peer_trust(std::move(key_id), trust);
}

DirectoryTask<PeerMetadataRow> StoreDirectory::update_peer_notes(std::string key_id, std::optional<std::string> notes) {
  return twin_->update_peer_notes(std::move(key_id), std::move(notes));
}

DirectoryTask<PeerMetadataRow> StoreDirectory::update_peer_policy(std::string key_id, common::json::Value policy) {
  return twin_->update_peer_policy(std::move(key_id), std::move(policy));
}

DirectoryTask<std::optional<PeerMetadataRow>> StoreDirectory::peer_metadata_for(std::string key_id) {
  return twin_->peer_metadata_for(std::move(key_id));
}

}  // namespace daskor::store::federation
