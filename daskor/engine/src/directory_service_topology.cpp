// The topology's rules, held by the directory service: what an identity
// occurrence, a family, a community, a location proof, an organization, a
// membership and a partner record must be before its row is written. The
// store keeps the rows; a rule that judges stored rows (an organization's
// role gate, a partner record's revision order) is handed to the store's
// write, which runs it beside its read of those rows under the write's lock,
// in the same trip as the insert.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "daskor/rules/operational_admission.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "directory_service_parts.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

// A namespace of its own, not an anonymous one: the engine's sources are
// also checked as one unit, where other files' helpers share the names.
namespace topology_rules {

using store::federation::FederationDirectory;
using Checked = common::Result<void, FederationError>;

Checked refused(FederationError e) { return Checked(common::make_unexpected(std::move(e))); }

Checked invalid_argument(std::string text) {
  return refused(FederationError(FederationError::InvalidArgument{std::move(text)}));
}

// The finest H3 resolution a location proof may claim.
constexpr unsigned kRoughestLocationResolution = 7;

// What the checks of an organization, a membership and a partner record
// share, on the record alone.
Checked check_signed_envelope(const common::UtcTime& asserted_at, const common::json::Value& envelope,
                              const common::UtcTime& now) {
  if (auto ok = rules::check_not_future_dated(asserted_at, now); !ok) return ok;
  return rules::reject_payment_processor_ids(envelope);
}

// An occurrence's device class and encryption keys. Run by the store's write
// after its own checks of the row's texts, so that a text the row could not
// hold is reported first.
Checked occurrence_admits(const groups::IdentityOccurrence& occurrence) {
  if (auto known = rules::validate_device_class(occurrence.device_class); !known) return known;
  if (!occurrence.encryption_pubkeys) return {};
  return rules::validate_encryption_pubkeys(occurrence.encryption_pubkeys->x25519_base64,
                                            occurrence.encryption_pubkeys->ml_kem_768_base64);
}

Checked check_consensus_protocol(const std::string& protocol) {
  if (rules::validate_consensus_protocol(protocol)) return {};
  return refused(FederationError(FederationError::ConsensusProtocolUnparseable{protocol}));
}

// A proof stands at `now` until it is withdrawn or its validity ends;
// when it was asserted does not matter.
bool in_force(const groups::LocationProof& proof, const common::UtcTime& now) {
  return !proof.withdrawn_at && (!proof.valid_until || now < *proof.valid_until);
}

Checked check_location_proof(const groups::LocationProof& proof) {
  if (auto cell = groups::location::validate_location_proof_cell(proof.cell_id, proof.cell_resolution); !cell)
    return invalid_argument(cell.error().message());
  // Rough locations only: a finer cell would place its subject too exactly.
  if (proof.cell_resolution > kRoughestLocationResolution)
    return invalid_argument(
        fmt::format("location_proof resolution {} exceeds the \u00a70.8.1 rough-only bound ({}) \u2014 over-precise "
                    "location is refused",
                    proof.cell_resolution, kRoughestLocationResolution));
  return {};
}

// The role gate of an organization or a membership: its attester a root
// steward or holding an org_admin grant in force at `now` among the
// organization's stored memberships.
FederationDirectory::OrgAdmission org_admin_gate(std::string org_id,
                                                 std::vector<verification::ThresholdMember> key_directory,
                                                 std::vector<std::string> root_stewards, common::UtcTime now) {
  return
      [org_id = std::move(org_id), key_directory = std::move(key_directory), root_stewards = std::move(root_stewards),
       now](const groups::SignedAssertion& record, const std::vector<groups::OrgMembership>& stored) {
        return rules::check_org_admin(record, org_id, stored, key_directory, root_stewards, now);
      };
}

// An organization or a membership: its envelope, then the role gate, which
// the store's write runs beside its read of the stored memberships.
template <class R>
DirectoryService::Task<void> put_role_gated(
    std::shared_ptr<FederationDirectory> rows, R record, std::vector<verification::ThresholdMember> key_directory,
    std::vector<std::string> root_stewards,
    directory::DirectoryTask<void> (FederationDirectory::*put)(R, FederationDirectory::OrgAdmission)) {
  if (auto refusal = texts_refused(record)) co_return refused(std::move(*refusal));
  const auto now = common::utc_now();
  if (auto ok = check_signed_envelope(record.asserted_at, record.signed_envelope, now); !ok) co_return ok;
  auto gate = org_admin_gate(record.org_id, std::move(key_directory), std::move(root_stewards), now);
  co_return co_await ((*rows).*put)(std::move(record), std::move(gate));
}

// No rollback: a partner record's revision exceeds every stored one of its
// license.
Checked partner_revision_admits(const groups::PartnerRecord& record, const std::vector<groups::PartnerRecord>& stored) {
  return rules::check_partner_record_revision(record, stored);
}

}  // namespace topology_rules

DirectoryService::Task<void> DirectoryService::put_identity_occurrence(groups::IdentityOccurrence occurrence) const {
  if (auto refusal = texts_refused(occurrence)) co_return topology_rules::refused(std::move(*refusal));
  auto parts = parts_;
  co_return co_await parts->rows->put_identity_occurrence(std::move(occurrence), &topology_rules::occurrence_admits);
}

DirectoryService::Task<void> DirectoryService::put_family(groups::Family family) const {
  if (auto refusal = texts_refused(family)) co_return topology_rules::refused(std::move(*refusal));
  auto parts = parts_;
  if (auto ok = topology_rules::check_consensus_protocol(family.consensus_protocol); !ok) co_return ok;
  co_return co_await parts->rows->put_family(std::move(family));
}

DirectoryService::Task<void> DirectoryService::put_community(groups::Community community) const {
  if (auto refusal = texts_refused(community)) co_return topology_rules::refused(std::move(*refusal));
  auto parts = parts_;
  if (auto ok = topology_rules::check_consensus_protocol(community.consensus_protocol); !ok) co_return ok;
  // A geographic community admits only members who are inside its cell now,
  // by a proof in force at this one instant.
  if (const auto cell = groups::location::policy_geographic_cell_id(community.policy_blob)) {
    const auto now = common::utc_now();
    for (const auto& member : community.members) {
      auto proofs = co_await parts->rows->list_location_proofs_for(member.key_id);
      if (!proofs) co_return topology_rules::refused(std::move(proofs).error());
      const bool inside = std::any_of(proofs->begin(), proofs->end(), [&](const groups::LocationProof& proof) {
        return topology_rules::in_force(proof, now) && groups::location::h3_cell_within(proof.cell_id, *cell);
      });
      if (!inside)
        co_return topology_rules::invalid_argument(
            fmt::format("geographic community member {} has no in-force location_proof contained in the constraint "
                        "cell {} (KVX \u00a78.1.13.2)",
                        member.key_id, *cell));
    }
  }
  co_return co_await parts->rows->put_community(std::move(community));
}

DirectoryService::Task<void> DirectoryService::put_location_proof(groups::LocationProof proof) const {
  if (auto refusal = texts_refused(proof)) co_return topology_rules::refused(std::move(*refusal));
  auto parts = parts_;
  if (auto ok = topology_rules::check_location_proof(proof); !ok) co_return ok;
  co_return co_await parts->rows->put_location_proof(std::move(proof));
}

DirectoryService::Task<void> DirectoryService::put_organization(
    groups::Organization organization, std::vector<verification::ThresholdMember> key_directory,
    std::vector<std::string> root_stewards) const {
  return topology_rules::put_role_gated(parts_->rows, std::move(organization), std::move(key_directory),
                                        std::move(root_stewards),
                                        &store::federation::FederationDirectory::put_organization);
}

DirectoryService::Task<void> DirectoryService::put_org_membership(
    groups::OrgMembership membership, std::vector<verification::ThresholdMember> key_directory,
    std::vector<std::string> root_stewards) const {
  return topology_rules::put_role_gated(parts_->rows, std::move(membership), std::move(key_directory),
                                        std::move(root_stewards),
                                        &store::federation::FederationDirectory::put_org_membership);
}

DirectoryService::Task<void> DirectoryService::put_partner_record(
    groups::SignedPartnerRecord record, std::vector<verification::ThresholdMember> steward_roster) const {
  if (auto refusal = texts_refused(record)) co_return topology_rules::refused(std::move(*refusal));
  auto parts = parts_;
  const groups::PartnerRecord& partner = record.partner_record;
  if (auto ok = topology_rules::check_signed_envelope(partner.asserted_at, partner.signed_envelope, common::utc_now());
      !ok)
    co_return ok;
  if (auto ok = rules::check_partner_record_quorum(record, steward_roster); !ok) co_return ok;
  // The stored threshold is a 32-bit integer; the quorum admits no threshold
  // above the roster's founders anyway.
  if (record.threshold > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    co_return topology_rules::invalid_argument(fmt::format("threshold {} out of range", record.threshold));
  co_return co_await parts->rows->put_partner_record(std::move(record), &topology_rules::partner_revision_admits);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
