/*
 * Turns replication kinds into log names and parses wire names back into kinds, accepting those
 * that is_trust_kind allows.
 */
#include "wendril/replication/kinds.hpp"

#include <array>

#include <fmt/format.h>

namespace wendril::replication {

namespace {
// Indexed by the enumerator's numeric value, so the order here must follow EnvelopeKind's.
constexpr std::array<std::string_view, 13> kLogNames{
    "Key",
    "Attestation",
    "Revocation",
    "IdentityOccurrence",
    "Family",
    "Community",
    "IdentityOccurrenceRevocation",
    "FamilyMembershipRevocation",
    "CommunityMembershipRevocation",
    "LocationProof",
    "Organization",
    "OrgMembership",
    "PartnerRecord",
};
}  // namespace

// A value of 13 or more makes at() throw, which ends the process because the function is noexcept.
std::string_view log_name(EnvelopeKind kind) noexcept { return kLogNames.at(static_cast<std::size_t>(kind)); }

std::string kind_error::UnknownKind::message() const {
  std::string valid;
  for (const auto& [each_kind, name] : common::json::EnumNames<EnvelopeKind>::names) {
    // The same filter as in parse_kind, so the message offers no name that parse_kind would
    // refuse.
    if (!is_trust_kind(each_kind)) continue;
    if (!valid.empty()) valid += ", ";
    valid += name;
  }
  return fmt::format("unknown EnvelopeKind: {} (valid: {})", token, valid);
}

std::string KindError::message() const { return common::case_message(*this); }

common::Result<EnvelopeKind, KindError> parse_kind(std::string_view token) {
  if (auto kind = model::envelope_kind_from_wire_name(token); kind && is_trust_kind(*kind)) return *kind;
  return common::unexpected(KindError(kind_error::UnknownKind{std::string(token)}));
}

}  // namespace wendril::replication
