// The federation directory over the SQLite backend's one connection: every
// operation a FederationDirectory leaves to its backend, each run as one body
// on the backend's SQLite lane (a whole transaction included), its rows
// mapped by their record descriptions.
//
//   auto dir = std::make_shared<SqliteDirectory>(backend);
//   auto key = co_await dir->lookup_public_key("k1");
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
#include <string>
#include <vector>

#include "daskor/store/federation/directory_twin_base.hpp"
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

class SqliteDirectory final : public DirectoryTwinBase {
 public:
  explicit SqliteDirectory(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

  DirectoryTask<void> put_identity_occurrence(IdentityOccurrence occurrence) override;
  DirectoryTask<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string identity_key_id) override;
  DirectoryTask<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string occurrence_key_id) override;
  DirectoryTask<void> put_family(Family family) override;
  DirectoryTask<std::optional<Family>> lookup_family(std::string family_key_id) override;
  DirectoryTask<std::vector<Family>> list_families_for_member(std::string member_identity_key_id) override;
  DirectoryTask<void> put_community(Community community) override;
  DirectoryTask<std::optional<Community>> lookup_community(std::string community_key_id) override;
  DirectoryTask<std::vector<Community>> list_communities_for_member(std::string member_identity_key_id) override;
  DirectoryTask<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) override;
  DirectoryTask<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) override;
  DirectoryTask<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) override;
  DirectoryTask<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string identity_key_id) override;
  DirectoryTask<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string family_key_id) override;
  DirectoryTask<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string community_key_id) override;
  DirectoryTask<void> put_location_proof(LocationProof proof) override;
  DirectoryTask<std::vector<LocationProof>> list_location_proofs_for(std::string subject_key_id) override;
  DirectoryTask<std::vector<Community>> communities_containing(std::string cell_id) override;
  DirectoryTask<void> put_organization(Organization organization, std::vector<ThresholdMember> key_directory,
                                       std::vector<std::string> root_stewards) override;
  DirectoryTask<void> put_org_membership(OrgMembership membership, std::vector<ThresholdMember> key_directory,
                                         std::vector<std::string> root_stewards) override;
  DirectoryTask<void> put_partner_record(SignedPartnerRecord record,
                                         std::vector<ThresholdMember> steward_roster) override;
  DirectoryTask<std::vector<Organization>> list_organizations_for(std::string org_id) override;
  DirectoryTask<std::vector<OrgMembership>> list_org_memberships_for(std::string org_id) override;
  DirectoryTask<std::vector<PartnerRecord>> list_partner_records_for(std::string license_id) override;
  DirectoryTask<std::vector<Organization>> list_organizations_since(Since since, std::uint32_t limit) override;
  DirectoryTask<std::vector<OrgMembership>> list_org_memberships_since(Since since, std::uint32_t limit) override;
  DirectoryTask<std::vector<PartnerRecord>> list_partner_records_since(Since since, std::uint32_t limit) override;
  DirectoryTask<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(Since since,
                                                                                    std::uint32_t limit) override;
  DirectoryTask<void> put_goal(Goal goal) override;
  DirectoryTask<std::optional<Goal>> get_goal(common::Uuid goal_id) override;
  DirectoryTask<std::vector<Goal>> list_goals(GoalsFilter filter) override;
  DirectoryTask<void> retire_goal(common::Uuid goal_id, common::UtcTime retired_at) override;
  DirectoryTask<void> add_peer_record(std::string key_id, std::string pubkey_ed25519_base64, std::string identity_type,
                                      std::optional<std::string> transport_identity) override;
  DirectoryTask<void> remove_peer_record(std::string key_id, bool hard) override;
  DirectoryTask<PeerMetadataRow> update_peer_alias(std::string key_id, std::optional<std::string> alias) override;
  DirectoryTask<PeerMetadataRow> update_peer_trust(std::string key_id, TrustClass trust) override;
  DirectoryTask<PeerMetadataRow> update_peer_notes(std::string key_id, std::optional<std::string> notes) override;
  DirectoryTask<PeerMetadataRow> update_peer_policy(std::string key_id, common::json::Value policy) override;
  DirectoryTask<std::optional<PeerMetadataRow>> peer_metadata_for(std::string key_id) override;

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace daskor::store::federation
