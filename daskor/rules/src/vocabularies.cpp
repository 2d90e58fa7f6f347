#include "daskor/rules/vocabularies.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace daskor::rules {

namespace {

template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& set, std::string_view text) noexcept {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// ASCII digits after at most one leading "+", within 32 bits unsigned.
std::optional<std::uint32_t> parse_quorum_number(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

FederationError local_tier_refusal(std::string message) { return FederationError::InvalidArgument{std::move(message)}; }

}  // namespace

bool is_cohort_scope_label(std::string_view label) noexcept { return is_member(kCohortScopeLabels, label); }

common::Result<void, FederationError> validate_cohort_scope(std::string_view label) {
  if (is_cohort_scope_label(label)) return {};
  return common::unexpected(FederationError::CohortScopeNotInClosedSet{std::string(label)});
}

common::Result<void, FederationError> validate_device_class(std::string_view device_class) {
  if (is_member(kDeviceClasses, device_class)) return {};
  return common::unexpected(FederationError::DeviceClassNotInClosedSet{std::string(device_class)});
}

common::Result<void, FederationError> validate_observed_region(std::string_view region) {
  if (is_member(kObservedRegions, region)) return {};
  return common::unexpected(FederationError::ObservedRegionNotInClosedSet{std::string(region)});
}

bool validate_consensus_protocol(std::string_view protocol) noexcept {
  if (protocol == "majority" || protocol == "unanimous" || protocol == "founder_only") return true;
  for (std::string_view prefix : {std::string_view("custom:"), std::string_view("weighted:")})
    if (protocol.starts_with(prefix)) return protocol.size() > prefix.size();
  constexpr std::string_view kQuorum = "quorum:";
  if (!protocol.starts_with(kQuorum)) return false;
  const std::string_view rest = protocol.substr(kQuorum.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const auto m = parse_quorum_number(rest.substr(0, slash));
  const auto n = parse_quorum_number(rest.substr(slash + 1));  // a second "/" is not a digit
  return m && n && *n >= 1 && *m <= *n;
}

common::Result<void, ScopeRefusalReason> cohort_label_admits(std::string_view label) {
  if (is_cohort_scope_label(label)) return {};
  return common::unexpected(ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{std::string(label)}));
}

common::Result<void, ScopeRefusalReason> cohort_scope_admits(const WriterScope& writer, std::string_view label,
                                                             const std::optional<std::string>& group_key) {
  if (label == "self" || is_member(kOpenCohortAxes, label)) return {};
  if (label == "family") {
    if (group_key && writer.family_key_ids.contains(*group_key)) return {};
    return common::unexpected(ScopeRefusalReason(ScopeRefusalReason::NoFamilyMembership{}));
  }
  if (label == "community") {
    if (group_key && writer.community_key_ids.contains(*group_key)) return {};
    return common::unexpected(ScopeRefusalReason(ScopeRefusalReason::NoCommunityMembership{}));
  }
  return cohort_label_admits(label);
}

common::Result<void, FederationError> check_local_tier_eligibility(std::string_view attestation_type,
                                                                   const std::optional<std::string>& dimension,
                                                                   std::string_view writer_key_id,
                                                                   std::span<const std::string> subject_key_ids,
                                                                   std::string_view cohort_scope) {
  if (cohort_scope != "self")
    return common::unexpected(local_tier_refusal(
        fmt::format("local-tier attestations must be cohort_scope='self' (private to the producing occurrence until "
                    "promotion; KVX \u00a710.1.5 tier read-gate, AV-59) \u2014 got '{}'",
                    cohort_scope)));
  const std::string_view name = dimension ? std::string_view(*dimension) : std::string_view();
  if (name.starts_with("capacity:"))
    return common::unexpected(local_tier_refusal(
        "capacity:* attestations are ineligible for the local tier (KVX \u00a77.5 anti-Goodhart, AV-62): "
        "capacity is third-party-attested \u2014 federation-tier, signed, attesting_key_id != "
        "attested_key_id"));
  const bool revocation = attestation_type == "withdraws" || name.starts_with("consent:state:revoked");
  const bool writer_is_subject =
      std::find(subject_key_ids.begin(), subject_key_ids.end(), writer_key_id) != subject_key_ids.end();
  if (revocation && writer_is_subject)
    return common::unexpected(local_tier_refusal(
        "a subject-side revocation (the writer is a member of subject_key_ids) is NOT local-tier-eligible "
        "(KVX \u00a710.1.3, AV-61): it must be federation-tier signed / promoted within the bounded window"));
  return {};
}

}  // namespace daskor::rules
