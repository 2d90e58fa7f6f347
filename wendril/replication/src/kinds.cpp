#include "wendril/replication/kinds.hpp"

#include <array>

#include <fmt/format.h>

namespace wendril::replication {

namespace {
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

std::string_view log_name(EnvelopeKind kind) noexcept { return kLogNames.at(static_cast<std::size_t>(kind)); }

common::Result<EnvelopeKind, std::string> parse_kind(std::string_view token) {
  if (auto kind = model::envelope_kind_from_wire_name(token)) return *kind;
  std::string valid;
  for (const auto& [kind, name] : common::json::EnumNames<EnvelopeKind>::names) {
    if (!valid.empty()) valid += ", ";
    valid += name;
  }
  return common::unexpected(fmt::format("unknown EnvelopeKind: {} (valid: {})", token, valid));
}

}  // namespace wendril::replication
