// FederationDirectory: the one interface through which the engine, the
// replication and the transport read and write the federation directory
// (keys, attestations, revocations, identity occurrences, families,
// communities and their membership revocations, location proofs,
// organizations, memberships, partner records, trust grants, goals and
// peers). Each storage backend implements it; a caller never knows which
// backend it holds.
//
//   std::shared_ptr<FederationDirectory> dir = ...;   // one per engine, shared
//   auto key = co_await dir->lookup_public_key("k1");  // Result<optional<KeyRecord>>
//   if (!key) ... key.error() ...                      // a FederationError
//
// The operations are declared in their slot order (kSlotNames). Four of
// them (kProvidedSlots) are provided here, written once over the other
// operations of the same object; a backend cannot replace them.
//
// Every operation is a common::Task that does nothing until awaited.
// Arguments are taken by value, so a caller may let its own copies go once
// the task is made. A lookup that finds nothing gives no value, a listing
// that finds nothing an empty list; every failure is a FederationError.
//
// Ownership: shared (std::shared_ptr) by the engine and whatever it hands the
// directory to; a task refers to the directory it was started on, so its
// caller keeps a reference until the task completes.
// Thread-safety: any number of operations may be in flight on one object
// from any threads. The provided operations hold no lock and are not atomic:
// each inner operation commits or reads on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/directory_result.hpp"
#include "daskor/directory/key_binding.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/errors.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/read/directory_filters.hpp"
#include "verification/threshold.hpp"

namespace daskor::store::federation {

using directory::DirectoryResult;
using directory::DirectoryTask;

// A key, attestation or revocation row that still lacks its post-quantum
// half: its id (key_id, attestation_id or revocation_id), its envelope and
// its classical signature.
struct HybridPendingRow {
  std::string id;
  common::json::Value envelope;
  std::string scrub_signature_classical;
  friend bool operator==(const HybridPendingRow&, const HybridPendingRow&) = default;
};

// A signing key as a verification reads it: the key's row and what it keeps
// of how it came and how it stands (directory::KeyStandingFacts: whether
// add_peer_record wrote it, who gave it and on what, the key it was
// registered under, its revocations that count), from which its standing
// and whom it speaks for are judged when it is used
// (directory/key_binding.hpp).
struct SigningKey : directory::KeyStandingFacts {
  directory::KeyRecord key;
  // The upgrade that judged the rows stored before it took this row's
  // standing, and the next open is to name it (V128).
  bool standing_lost_at_upgrade = false;

  directory::KeyLink link() const noexcept { return directory::KeyLink{&key, this}; }
  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

// What a goal's put found under its goal_id: nothing (it inserted the
// goal), the same content, or other content (and wrote nothing).
enum class StoredGoal { inserted, same, different };

// A caller's decision on a goal's retirement, given the stored goal (none:
// no goal has the id): true stamps the retirement, false keeps the row as it
// is, a failure is the retirement's. Runs on the database's thread with the
// row locked; it must not block.
using GoalRetirement = std::function<DirectoryResult<bool>(const std::optional<groups::Goal>& stored)>;

// What a peer's removal finds: whether the peer has a live metadata row,
// and, for a hard removal only, how many attestations name its key (as
// attesting, attested or scrub key).
struct PeerRemovalFacts {
  bool live = false;
  std::optional<std::uint64_t> naming_attestations;
  // The durable queue's rows to or from the key, whatever their state.
  std::optional<std::uint64_t> naming_queue_rows;
};
// A caller's decision on a peer's removal, asked once with the peer's
// standing and, for a hard removal, again with the counts: a failure is the
// removal's and nothing is removed. Runs as GoalRetirement does.
using PeerRemovalCheck = std::function<DirectoryResult<void>(const PeerRemovalFacts& facts)>;

// A caller's change of a peer's metadata, given the live row (null: none):
// the row to store, of which alias, trust, notes and policy_blob are
// written. Runs as GoalRetirement does.
using PeerChange = std::function<DirectoryResult<directory::PeerMetadataRow>(const directory::PeerMetadataRow* live)>;

inline constexpr std::size_t kSlotCount = 64;

// The operations by slot.
inline constexpr std::array<std::string_view, kSlotCount> kSlotNames{
    "put_public_key",                             // 0
    "lookup_public_key",                          // 1
    "lookup_keys_for_identity",                   // 2
    "list_keys_by_identity_type",                 // 3
    "put_attestation",                            // 4
    "attestation_upsert_local",                   // 5
    "attestation_insert_local",                   // 6
    "attestation_upsert_local_many",              // 7
    "attestation_insert_local_many",              // 8
    "list_attestations_for",                      // 9
    "list_attestations_by",                       // 10
    "list_content_ratings_for",                   // 11
    "put_revocation",                             // 12
    "revocations_for",                            // 13
    "put_identity_occurrence",                    // 14
    "list_identity_occurrences_for",              // 15
    "lookup_identity_for_occurrence",             // 16
    "put_family",                                 // 17
    "lookup_family",                              // 18
    "list_families_for_member",                   // 19
    "put_community",                              // 20
    "lookup_community",                           // 21
    "list_communities_for_member",                // 22
    "put_identity_occurrence_revocation",         // 23
    "put_family_membership_revocation",           // 24
    "put_community_membership_revocation",        // 25
    "list_identity_occurrence_revocations_for",   // 26
    "list_family_membership_revocations_for",     // 27
    "list_community_membership_revocations_for",  // 28
    "put_location_proof",                         // 29
    "list_location_proofs_for",                   // 30
    "communities_containing",                     // 31
    "put_organization",                           // 32
    "put_org_membership",                         // 33
    "put_partner_record",                         // 34
    "list_organizations_for",                     // 35
    "list_org_memberships_for",                   // 36
    "list_partner_records_for",                   // 37
    "list_organizations_since",                   // 38
    "list_org_memberships_since",                 // 39
    "list_partner_records_since",                 // 40
    "list_signed_partner_records_since",          // 41
    "list_active_identity_occurrences_for",       // 42
    "attach_key_pqc_signature",                   // 43
    "attach_attestation_pqc_signature",           // 44
    "attach_revocation_pqc_signature",            // 45
    "get_attestation",                            // 46
    "promote_attestation",                        // 47
    "list_hybrid_pending_keys",                   // 48
    "list_hybrid_pending_attestations",           // 49
    "list_hybrid_pending_revocations",            // 50
    "grant_trust",                                // 51
    "revoke_trust",                               // 52
    "lookup_trust",                               // 53
    "list_trusted_keys",                          // 54
    "put_goal",                                   // 55
    "get_goal",                                   // 56
    "list_goals",                                 // 57
    "retire_goal",                                // 58
    "add_peer_record",                            // 59
    "remove_peer_record",                         // 60
    "update_peer_metadata",                       // 61
    "peer_metadata_for",                          // 62
    "lookup_signing_key",                         // 63
};

// The slots written once here, over the others.
inline constexpr std::array<std::size_t, 4> kProvidedSlots{7, 8, 11, 42};

class FederationDirectory {
 public:
  using KeyRecord = directory::KeyRecord;
  using Attestation = directory::Attestation;
  using LocalAttestationInput = directory::LocalAttestationInput;
  using Revocation = directory::Revocation;
  using EncryptionPubkeys = directory::EncryptionPubkeys;
  using TrustGrant = directory::TrustGrant;
  using TrustRow = directory::TrustRow;
  using TrustClass = directory::TrustClass;
  using PeerMetadataRow = directory::PeerMetadataRow;
  using IdentityOccurrence = groups::IdentityOccurrence;
  using Family = groups::Family;
  using Community = groups::Community;
  using IdentityOccurrenceRevocation = groups::IdentityOccurrenceRevocation;
  using FamilyMembershipRevocation = groups::FamilyMembershipRevocation;
  using CommunityMembershipRevocation = groups::CommunityMembershipRevocation;
  using LocationProof = groups::LocationProof;
  using Organization = groups::Organization;
  using OrgMembership = groups::OrgMembership;
  using PartnerRecord = groups::PartnerRecord;
  using SignedPartnerRecord = groups::SignedPartnerRecord;
  using Goal = groups::Goal;
  using TrustFilter = read::TrustFilter;
  using GoalsFilter = read::GoalsFilter;
  using Since = std::optional<common::UtcTime>;

  // A caller's admission of a topology write (the engine's directory
  // service holds the rules), run by the write after the row's own mapping
  // checks and before its insert. The organization's and the partner
  // record's run inside the write's transaction, on the database's thread,
  // after the stored rows they judge were read under the write's lock, so
  // that they see every row committed before it, and are handed the record
  // as it will be stored (its instants cut to the column's precision): they
  // must not block. A refusal is the write's, and nothing is stored; without
  // an admission the row is written as given.
  using OccurrenceAdmission = std::function<DirectoryResult<void>(const IdentityOccurrence& occurrence)>;
  // Over the stored memberships of the record's organization.
  using OrgAdmission = std::function<DirectoryResult<void>(const groups::SignedAssertion& record,
                                                           const std::vector<OrgMembership>& stored_memberships)>;
  // Over the stored records of the record's license.
  using PartnerAdmission =
      std::function<DirectoryResult<void>(const PartnerRecord& record, const std::vector<PartnerRecord>& stored)>;

  virtual ~FederationDirectory() = default;

  // --- Keys -----------------------------------------------------------------
  // 0: register a key as the engine's directory service admitted it; the
  // same content again succeeds, other content under the same key_id is a
  // Conflict.
  virtual DirectoryTask<void> put_public_key(KeyRecord record) = 0;
  // 1
  virtual DirectoryTask<std::optional<KeyRecord>> lookup_public_key(std::string key_id) = 0;
  // 2: every key registered for an identity reference.
  virtual DirectoryTask<std::vector<KeyRecord>> lookup_keys_for_identity(std::string identity_ref) = 0;
  // 3: every key of one identity type, by key_id.
  virtual DirectoryTask<std::vector<KeyRecord>> list_keys_by_identity_type(std::string identity_type) = 0;

  // --- Attestations ---------------------------------------------------------
  // 4: a signed federation-tier attestation as the engine's directory
  // service admitted it (key, dimension, cohort and write scope, trust gate).
  virtual DirectoryTask<void> put_attestation(Attestation attestation) = 0;
  // 5: a local-tier self-attestation as the engine's directory service
  // admitted it, replacing the one for the same occurrence and dimension; its
  // attestation_id.
  virtual DirectoryTask<std::string> attestation_upsert_local(LocalAttestationInput input) = 0;
  // 6: a local-tier attestation appended; its attestation_id.
  virtual DirectoryTask<std::string> attestation_insert_local(LocalAttestationInput input) = 0;
  // 7, provided: slot 5 for each input in turn; stops at the first failure,
  // the rows written before it stay.
  virtual DirectoryTask<std::vector<std::string>> attestation_upsert_local_many(
      std::vector<LocalAttestationInput> inputs) final;
  // 8, provided: slot 6 for each input in turn, as slot 7.
  virtual DirectoryTask<std::vector<std::string>> attestation_insert_local_many(
      std::vector<LocalAttestationInput> inputs) final;
  // 9: attestations about a key.
  virtual DirectoryTask<std::vector<Attestation>> list_attestations_for(std::string attested_key_id) = 0;
  // 10: federation-tier attestations issued by a key, newest first.
  virtual DirectoryTask<std::vector<Attestation>> list_attestations_by(std::string attesting_key_id) = 0;
  // 11, provided: "scores" attestations of "trusted_publisher" keys whose
  // dimension begins with "content_rating:" and whose evidence_refs hold
  // `sha256` exactly; empty unless `sha256` is 64 hexadecimal digits.
  virtual DirectoryTask<std::vector<Attestation>> list_content_ratings_for(std::string sha256) final;

  // --- Revocations ----------------------------------------------------------
  // 12: a key's revocation as the engine's directory service admitted it
  // (its anti-rollback included).
  virtual DirectoryTask<void> put_revocation(Revocation revocation) = 0;
  // 13
  virtual DirectoryTask<std::vector<Revocation>> revocations_for(std::string revoked_key_id) = 0;

  // --- Identity occurrences -------------------------------------------------
  // 14
  virtual DirectoryTask<void> put_identity_occurrence(IdentityOccurrence occurrence,
                                                      OccurrenceAdmission admit = {}) = 0;
  // 15: every stored occurrence of an identity, by occurrence_key_id.
  virtual DirectoryTask<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string identity_key_id) = 0;
  // 16: which identity an occurrence key speaks for.
  virtual DirectoryTask<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string occurrence_key_id) = 0;

  // --- Families and communities ---------------------------------------------
  // 17
  virtual DirectoryTask<void> put_family(Family family) = 0;
  // 18
  virtual DirectoryTask<std::optional<Family>> lookup_family(std::string family_key_id) = 0;
  // 19: families whose members list the identity, whatever revocations exist.
  virtual DirectoryTask<std::vector<Family>> list_families_for_member(std::string member_identity_key_id) = 0;
  // 20
  virtual DirectoryTask<void> put_community(Community community) = 0;
  // 21
  virtual DirectoryTask<std::optional<Community>> lookup_community(std::string community_key_id) = 0;
  // 22: as slot 19.
  virtual DirectoryTask<std::vector<Community>> list_communities_for_member(std::string member_identity_key_id) = 0;

  // --- Membership and occurrence revocations --------------------------------
  // 23
  virtual DirectoryTask<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) = 0;
  // 24
  virtual DirectoryTask<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) = 0;
  // 25
  virtual DirectoryTask<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) = 0;
  // 26
  virtual DirectoryTask<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string identity_key_id) = 0;
  // 27
  virtual DirectoryTask<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string family_key_id) = 0;
  // 28
  virtual DirectoryTask<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string community_key_id) = 0;

  // --- Location proofs ------------------------------------------------------
  // 29
  virtual DirectoryTask<void> put_location_proof(LocationProof proof) = 0;
  // 30
  virtual DirectoryTask<std::vector<LocationProof>> list_location_proofs_for(std::string subject_key_id) = 0;
  // 31: geographic communities whose constraint cell contains `cell_id`.
  virtual DirectoryTask<std::vector<Community>> communities_containing(std::string cell_id) = 0;

  // --- Organizations, memberships, partner records --------------------------
  // 32..34: append-only; a row whose attestation_id is stored already
  // leaves the table as it was (after `admit` admitted it).
  virtual DirectoryTask<void> put_organization(Organization organization, OrgAdmission admit) = 0;
  virtual DirectoryTask<void> put_org_membership(OrgMembership membership, OrgAdmission admit) = 0;
  virtual DirectoryTask<void> put_partner_record(SignedPartnerRecord record, PartnerAdmission admit) = 0;
  // 35..37: the full history of one organization, its memberships, one
  // partner record.
  virtual DirectoryTask<std::vector<Organization>> list_organizations_for(std::string org_id) = 0;
  virtual DirectoryTask<std::vector<OrgMembership>> list_org_memberships_for(std::string org_id) = 0;
  virtual DirectoryTask<std::vector<PartnerRecord>> list_partner_records_for(std::string license_id) = 0;
  // 38..41: replication feeds, rows asserted after `since`, ordered by
  // (asserted_at, attestation_id). A page never ends inside a run of rows of
  // one asserted_at: such a run comes whole even past `limit`, so the next
  // call, after the last asserted_at, loses none.
  virtual DirectoryTask<std::vector<Organization>> list_organizations_since(Since since, std::uint32_t limit) = 0;
  virtual DirectoryTask<std::vector<OrgMembership>> list_org_memberships_since(Since since, std::uint32_t limit) = 0;
  virtual DirectoryTask<std::vector<PartnerRecord>> list_partner_records_since(Since since, std::uint32_t limit) = 0;
  virtual DirectoryTask<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(Since since,
                                                                                            std::uint32_t limit) = 0;

  // --- Provided views with revocations in force applied ---------------------
  // 42: slot 15 minus occurrences whose revocation's effective_at is at or
  // before now.
  virtual DirectoryTask<std::vector<IdentityOccurrence>> list_active_identity_occurrences_for(
      std::string identity_key_id) final;

  // --- Post-quantum completion ----------------------------------------------
  // 43..45: attach the post-quantum half of a hybrid-pending row once, as
  // the engine's directory service found it may complete the row (the half
  // verifies against the signing key's keys); a row already complete is a
  // Conflict and keeps its half.
  virtual DirectoryTask<void> attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                                       std::string scrub_signature_pqc) = 0;
  virtual DirectoryTask<void> attach_attestation_pqc_signature(std::string attestation_id,
                                                               std::string scrub_signature_pqc) = 0;
  virtual DirectoryTask<void> attach_revocation_pqc_signature(std::string revocation_id,
                                                              std::string scrub_signature_pqc) = 0;
  // 46
  virtual DirectoryTask<std::optional<Attestation>> get_attestation(std::string attestation_id) = 0;
  // 47: a local-tier row to the federation tier with its signatures over
  // `signed_envelope`, which takes the place of the row's envelope (none:
  // the row's own was signed); true when this call promoted it, false when
  // it already was federation-tier.
  virtual DirectoryTask<bool> promote_attestation(std::string attestation_id, std::string scrub_signature_classical,
                                                  std::optional<std::string> scrub_signature_pqc,
                                                  std::string original_content_hash, std::string scrub_key_id,
                                                  common::UtcTime scrub_timestamp,
                                                  std::optional<common::json::Value> signed_envelope) = 0;
  // 48..50: the rows `signer_key_id` signed that still lack their
  // post-quantum half, oldest first, at most `limit` (a negative limit is no
  // bound on SQLite and a backend error on PostgreSQL). A key row counts only
  // when it is that key's own self-signed row; attestation and revocation
  // rows when their scrub_key_id is that key. Only a row's own signer can
  // make its half, so rows of other keys are never listed: they would
  // otherwise fill every batch of a completer that cannot complete them.
  virtual DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::string signer_key_id,
                                                                                std::int64_t limit) = 0;
  virtual DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::string signer_key_id,
                                                                                        std::int64_t limit) = 0;
  virtual DirectoryTask<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::string signer_key_id,
                                                                                       std::int64_t limit) = 0;

  // --- Trust grants ---------------------------------------------------------
  // 51: the grant written onto its key's row, stamped trusted_at now;
  // whether the directory holds the key (false: nothing was written).
  virtual DirectoryTask<bool> grant_trust(TrustGrant grant) = 0;
  // 52: ends the key's grant now unless it has ended already; a key without
  // one stays as it is.
  virtual DirectoryTask<void> revoke_trust(std::string key) = 0;
  // 53
  virtual DirectoryTask<std::optional<TrustRow>> lookup_trust(std::string key) = 0;
  // 54
  virtual DirectoryTask<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) = 0;

  // --- Goals ----------------------------------------------------------------
  // 55: inserted unless its goal_id is taken; what was held under the id.
  virtual DirectoryTask<StoredGoal> put_goal(Goal goal) = 0;
  // 56
  virtual DirectoryTask<std::optional<Goal>> get_goal(common::Uuid goal_id) = 0;
  // 57: ordered by (declared_at, goal_id).
  virtual DirectoryTask<std::vector<Goal>> list_goals(GoalsFilter filter) = 0;
  // 58: the stored goal judged by `decide`, then stamped retired_at and
  // rehashed when it says so, in one transaction.
  virtual DirectoryTask<void> retire_goal(common::Uuid goal_id, common::UtcTime retired_at, GoalRetirement decide) = 0;

  // --- Peers ----------------------------------------------------------------
  // 59: a key row and its peer metadata row in one transaction.
  virtual DirectoryTask<void> add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                              std::string identity_type,
                                              std::optional<std::string> transport_identity) = 0;
  // 60: once `check` admits it, soft marks removed_at, hard deletes the key
  // row (its metadata row goes with it), in one transaction.
  virtual DirectoryTask<void> remove_peer_record(std::string key_id, bool hard, PeerRemovalCheck check) = 0;
  // 61: the live row read and locked, changed by `change`, stamped
  // updated_at and rehashed, in one transaction; the row as stored.
  virtual DirectoryTask<PeerMetadataRow> update_peer_metadata(std::string key_id, PeerChange change) = 0;
  // 62: the metadata of a live (not soft-removed) peer.
  virtual DirectoryTask<std::optional<PeerMetadataRow>> peer_metadata_for(std::string key_id) = 0;

  // --- Verification ---------------------------------------------------------
  // 63: a key and the earliest effective_at of its revocations, read
  // together, so that a verification sees the key and its revocations as of
  // one moment.
  virtual DirectoryTask<std::optional<SigningKey>> lookup_signing_key(std::string key_id) = 0;
};

// Whether `text` is exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text) noexcept;

// Whether a rating attestation of `sha256` is this attestation: type
// "scores", envelope dimension beginning "content_rating:", and `sha256`
// among the envelope's evidence_refs, byte for byte.
bool is_content_rating_of(const directory::Attestation& attestation, std::string_view sha256);

}  // namespace daskor::store::federation
