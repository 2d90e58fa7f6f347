// The engine's federation topology operations, one function per operation,
// as the Python binding, the transport and the C ABI call them: admission of
// signed organizations, memberships and partner records, their histories and
// replication feeds; families and identity occurrences; binding rooting,
// provenance chains, the trust topology and the delegation graph
// (topology_queries.hpp, here over the cell's directory).
//
//   co_await ops::put_organization(cell, std::move(signed.organization), key_directory, root_stewards);
//   auto feed = co_await ops::list_organizations_since(cell, since, 100);
//
// Failures are FederationError values (the directory's codes); rooting
// answers a verdict and never fails; the provenance chain's refusals are
// RootingRejection values.
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/engine/topology_queries.hpp"
#include "daskor/directory/directory_result.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/read/directory_filters.hpp"
#include "verification/threshold.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using directory::DirectoryResult;

// Rows asserted after this instant; none: from the start.
using FeedSince = std::optional<common::UtcTime>;

// --- Admission --------------------------------------------------------------

// Role-gated by `key_directory` and `root_stewards`.
VISTREL_EXPORT common::Task<DirectoryResult<void>> put_organization(
    std::shared_ptr<EngineCell> cell, groups::Organization organization,
    std::vector<verification::ThresholdMember> key_directory, std::vector<std::string> root_stewards);
VISTREL_EXPORT common::Task<DirectoryResult<void>> put_org_membership(
    std::shared_ptr<EngineCell> cell, groups::OrgMembership membership,
    std::vector<verification::ThresholdMember> key_directory, std::vector<std::string> root_stewards);
// A steward quorum over `steward_roster`; no revision rollback.
VISTREL_EXPORT common::Task<DirectoryResult<void>> put_partner_record(
    std::shared_ptr<EngineCell> cell, groups::SignedPartnerRecord record,
    std::vector<verification::ThresholdMember> steward_roster);

// --- Histories and feeds ----------------------------------------------------

VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::Organization>>> list_organizations_for(
    std::shared_ptr<EngineCell> cell, std::string org_id);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::OrgMembership>>> list_org_memberships_for(
    std::shared_ptr<EngineCell> cell, std::string org_id);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::PartnerRecord>>> list_partner_records_for(
    std::shared_ptr<EngineCell> cell, std::string license_id);

// Ordered by (asserted_at, attestation_id); a run of rows of one asserted_at
// comes whole even past `limit`, so the next call loses none.
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::Organization>>> list_organizations_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::OrgMembership>>> list_org_memberships_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::PartnerRecord>>> list_partner_records_since(
    std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::SignedPartnerRecord>>>
list_signed_partner_records_since(std::shared_ptr<EngineCell> cell, FeedSince since, std::uint32_t limit);

// --- Families and identity occurrences --------------------------------------

VISTREL_EXPORT common::Task<DirectoryResult<void>> put_family(std::shared_ptr<EngineCell> cell, groups::Family family);
VISTREL_EXPORT common::Task<DirectoryResult<std::optional<groups::Family>>> lookup_family(
    std::shared_ptr<EngineCell> cell, std::string family_key_id);
// Families whose members list the identity, whatever revocations exist.
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::Family>>> list_families_for_member(
    std::shared_ptr<EngineCell> cell, std::string member_identity_key_id);
VISTREL_EXPORT common::Task<DirectoryResult<void>> put_identity_occurrence(std::shared_ptr<EngineCell> cell,
                                                                           groups::IdentityOccurrence occurrence);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::IdentityOccurrence>>> list_identity_occurrences_for(
    std::shared_ptr<EngineCell> cell, std::string identity_key_id);
// Which identity an occurrence key speaks for.
VISTREL_EXPORT common::Task<DirectoryResult<std::optional<groups::IdentityOccurrence>>> lookup_identity_for_occurrence(
    std::shared_ptr<EngineCell> cell, std::string occurrence_key_id);

// --- Rooting and the graphs (topology_queries.hpp) --------------------------

VISTREL_EXPORT common::Task<RootingVerdict> root_binding(std::shared_ptr<EngineCell> cell, std::string key_id,
                                                         std::string claimed_pubkey_ed25519_base64);
VISTREL_EXPORT common::Task<common::Result<directory::ProvenanceChain, RootingRejection>> provenance_chain(
    std::shared_ptr<EngineCell> cell, std::string key_id);
VISTREL_EXPORT common::Task<DirectoryResult<directory::TrustTopology>> federation_directory_query(
    std::shared_ptr<EngineCell> cell, read::FederationDirectoryFilter filter);
VISTREL_EXPORT common::Task<DirectoryResult<directory::DelegationGraph>> delegates_to_graph(
    std::shared_ptr<EngineCell> cell, std::string from_key, std::uint64_t max_depth);

}  // namespace daskor::engine::ops
