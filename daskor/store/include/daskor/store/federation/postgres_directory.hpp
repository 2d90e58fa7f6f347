// The federation directory over the PostgreSQL backend: every operation a
// FederationDirectory leaves to its backend, each run on one pooled
// connection (a whole transaction included), its rows mapped by their record
// descriptions.
//
//   auto dir = std::make_shared<PostgresDirectory>(backend);
//   auto key = co_await dir->lookup_public_key("k1");
//
// Several engine processes may share one database, so every write whose
// admission depends on rows already stored (the anti-rollback check of key
// revocations, the replacement of a local-tier attestation, the content
// check of goals and keys, peer-metadata changes, goal retirement) runs in
// one transaction that first locks the row it guards: of two engines racing
// on the same guarded row, the second sees the first one's outcome. The
// structural-composer lookup of put_attestation and its insert hold the
// attesting key's row. The admissions of organizations, memberships and
// partner records read the rows their checks depend on and insert under a
// transaction-scoped advisory lock of their organization or license
// (pg_advisory_xact_lock(space, hashtext(id)), spaces below), which exists
// before the first row of an id does.
//
// Failures are FederationError values whose Backend texts start with the
// operation's name. Connections come through pool_get_with_retry.
//
// Ownership: shares the backend. Thread-safety: as FederationDirectory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daskor/store/federation/directory_twin_base.hpp"
#include "daskor/store/postgres_backend.hpp"
#include "daskor/store/postgres_connection.hpp"

namespace daskor::store::federation {

// The outcome of a single-row INSERT as the directory reports it: the row
// count; InvalidArgument "FK constraint violated on {kind} insert: {cause}"
// when the server reports SQLSTATE 23503; else Backend "insert {kind}:
// {cause}". The cause is the server's primary message, or the client's text
// for a failure that is no server error.
DirectoryResult<std::int64_t> map_fk_violation(const PgResultOr<std::int64_t>& outcome, std::string_view record_kind);

// One column of a PostgreSQL row as T, or std::optional of T (NULL reads as
// absent). Each T reads only columns of its own PostgreSQL types, never
// converting another: std::string text, varchar, bpchar, name and unknown;
// std::int32_t int4; std::int64_t int8; bool boolean; common::UtcTime
// timestamptz; common::json::Value json and jsonb; std::vector<std::string>
// an array of those text types. A name selects the first column of exactly
// that name, else the first whose name differs only in ASCII case. A failure
// is Backend "decode column {label}: {text}", the label being the name or
// position as given and the text "invalid column `{}`" for a column that is
// not there, else "error deserializing column {position}" (a column of
// another type, a NULL read as required, a value that does not convert).
template <class T>
DirectoryResult<T> decode_column(const PgRow& row, PgColumn column);

// The advisory-lock spaces of the operational admissions (the first key of
// the two-key form; the second is hashtext of the org_id or license_id).
inline constexpr std::int32_t kOrganizationAdmissionLockSpace = 0x4F524741;  // "ORGA"
inline constexpr std::int32_t kLicenseAdmissionLockSpace = 0x4C494345;       // "LICE"

class PostgresDirectory final : public DirectoryTwinBase {
 public:
  explicit PostgresDirectory(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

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
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace daskor::store::federation
