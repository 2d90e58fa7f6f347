/*
 * Coroutine wrappers through which a holder of a shared EngineCell stores and reads organizations,
 * memberships, partner records, families, identity occurrences and trust graphs. The puts,
 * root_binding and provenance_chain go through cell->directory(); the lists and lookups go
 * straight to the backend's directory; the two graph queries hand that same backend directory to
 * free functions in the engine namespace. Arguments are taken by value so that the coroutine frame
 * owns them while it is suspended. The inner result is passed back as it came, and no argument is
 * checked at this level.
 */
#include "daskor/engine/ops/topology.hpp"

#include <utility>

#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "engine_backend.hpp"
#include "topology_walks.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

// The cell is a shared_ptr taken by value, so the frame keeps the engine alive until the write
// ends, even if the caller lets go of its own handle meanwhile. A reference parameter would be
// stored in the frame as a reference and could dangle after the first suspension.
common::Task<DirectoryResult<void>> put_organization(std::shared_ptr<EngineCell> cell,
                                                     groups::Organization organization,
                                                     std::vector<verification::ThresholdMember> key_directory,
                                                     std::vector<std::string> root_stewards) {
  co_return co_await cell->directory().put_organization(std::move(organization), std::move(key_directory),
                                                        std::move(root_stewards));
}

// As with put_organization, the key directory and the root stewards come with the call. Nothing is
// remembered here from an earlier put, so the caller has to supply both lists again.
common::Task<DirectoryResult<void>> put_org_membership(std::shared_ptr<EngineCell> cell,
                                                       groups::OrgMembership membership,
                                                       std::vector<verification::ThresholdMember> key_directory,
                                                       std::vector<std::string> root_stewards) {
  co_return co_await cell->directory().put_org_membership(std::move(membership), std::move(key_directory),
                                                          std::move(root_stewards));
}

// Takes the signed form of the record and one steward roster, where the organization puts take a
// key directory and root stewards.
common::Task<DirectoryResult<void>> put_partner_record(std::shared_ptr<EngineCell> cell,
                                                       groups::SignedPartnerRecord record,
                                                       std::vector<verification::ThresholdMember> steward_roster) {
  co_return co_await cell->directory().put_partner_record(std::move(record), std::move(steward_roster));
}

common::Task<DirectoryResult<std::vector<groups::Organization>>> list_organizations_for(
    std::shared_ptr<EngineCell> cell, std::string org_id) {
  // Reads bypass the service that the puts use, so a rule added to cell->directory() would not
  // reach them.
  co_return co_await cell->backend().directory()->list_organizations_for(std::move(org_id));
}

common::Task<DirectoryResult<std::vector<groups::OrgMembership>>> list_org_memberships_for(
    std::shared_ptr<EngineCell> cell, std::string org_id) {
  co_return co_await cell->backend().directory()->list_org_memberships_for(std::move(org_id));
}

common::Task<DirectoryResult<std::vector<groups::PartnerRecord>>> list_partner_records_for(
    std::shared_ptr<EngineCell> cell, std::string license_id) {
  co_return co_await cell->backend().directory()->list_partner_records_for(std::move(license_id));
}

// The start point and the limit are handed on untouched. There is no clamp here, so a limit of 0
// or of 4294967295 reaches the backend as given.
common::Task<DirectoryResult<std::vector<groups::Organization>>> list_organizations_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit) {
  co_return co_await cell->backend().directory()->list_organizations_since(since, limit);
}

common::Task<DirectoryResult<std::vector<groups::OrgMembership>>> list_org_memberships_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit) {
  co_return co_await cell->backend().directory()->list_org_memberships_since(since, limit);
}

common::Task<DirectoryResult<std::vector<groups::PartnerRecord>>> list_partner_records_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit) {
  co_return co_await cell->backend().directory()->list_partner_records_since(since, limit);
}

// Differs from list_partner_records_since in its element type: this one yields the signed form
// that put_partner_record takes, the other the plain PartnerRecord.
common::Task<DirectoryResult<std::vector<groups::SignedPartnerRecord>>> list_signed_partner_records_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit) {
  co_return co_await cell->backend().directory()->list_signed_partner_records_since(since, limit);
}

common::Task<DirectoryResult<void>> put_family(std::shared_ptr<EngineCell> cell, groups::Family family) {
  co_return co_await cell->directory().put_family(std::move(family));
}

// The outcome has two layers. Test the DirectoryResult first for a failed read, then the optional
// inside it, which can be empty even when the read succeeded.
common::Task<DirectoryResult<std::optional<groups::Family>>> lookup_family(std::shared_ptr<EngineCell> cell,
                                                                           std::string family_key_id) {
  co_return co_await cell->backend().directory()->lookup_family(std::move(family_key_id));
}

// Goes the other way from lookup_family, from a member to families, and returns a list, so a
// caller must allow for none or several.
common::Task<DirectoryResult<std::vector<groups::Family>>> list_families_for_member(
    std::shared_ptr<EngineCell> cell, std::string member_identity_key_id) {
  co_return co_await cell->backend().directory()->list_families_for_member(std::move(member_identity_key_id));
}

common::Task<DirectoryResult<void>> put_identity_occurrence(std::shared_ptr<EngineCell> cell,
                                                            groups::IdentityOccurrence occurrence) {
  co_return co_await cell->directory().put_identity_occurrence(std::move(occurrence));
}

common::Task<DirectoryResult<std::vector<groups::IdentityOccurrence>>> list_identity_occurrences_for(
    std::shared_ptr<EngineCell> cell, std::string identity_key_id) {
  co_return co_await cell->backend().directory()->list_identity_occurrences_for(std::move(identity_key_id));
}

// The counterpart of list_identity_occurrences_for: that call takes an identity's key id and
// yields a list, this one takes an occurrence's key id and yields at most one record.
common::Task<DirectoryResult<std::optional<groups::IdentityOccurrence>>> lookup_identity_for_occurrence(
    std::shared_ptr<EngineCell> cell, std::string occurrence_key_id) {
  co_return co_await cell->backend().directory()->lookup_identity_for_occurrence(std::move(occurrence_key_id));
}

// Returns a bare RootingVerdict with no DirectoryResult around it, so there is no separate error
// to test and the caller has to read the outcome from the verdict itself.
common::Task<RootingVerdict> root_binding(std::shared_ptr<EngineCell> cell, std::string key_id,
                                          std::string claimed_pubkey_ed25519_base64) {
  co_return co_await cell->directory().root_binding(std::move(key_id), std::move(claimed_pubkey_ed25519_base64));
}

// The error type is RootingRejection, so code that handles the DirectoryResult errors of the
// neighbouring calls does not fit this one.
common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> provenance_chain(
    std::shared_ptr<EngineCell> cell, std::string key_id) {
  co_return co_await cell->directory().provenance_chain(std::move(key_id));
}

common::Task<DirectoryResult<directory::TrustTopology>> federation_directory_query(
    std::shared_ptr<EngineCell> cell, read::FederationDirectoryFilter filter) {
  // The engine:: qualifier is needed because this wrapper has the same name inside ops. It names
  // the function that works on the backend directory outright, rather than leaving the choice to
  // overload resolution.
  co_return co_await engine::federation_directory_query(cell->backend().directory(), std::move(filter));
}

// The depth is passed on as given, with no cap at this level. The frame holds the cell for the
// whole walk, so the engine behind the directory is not released between two of its steps.
common::Task<DirectoryResult<directory::DelegationGraph>> delegates_to_graph(std::shared_ptr<EngineCell> cell,
                                                                             std::string from_key,
                                                                             std::uint64_t max_depth) {
  co_return co_await engine::delegates_to_graph(cell->backend().directory(), std::move(from_key), max_depth);
}

}  // namespace daskor::engine::ops
