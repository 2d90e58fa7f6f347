/*
 * Checks and applies directory filters. The wire forms carry enumeration values as plain names,
 * and their to_filter methods resolve these through resolve_name into typed filters or an
 * UnknownName error. The topology filter works separately: one method requires an endpoint key,
 * and a free function thins out a list of attestations.
 */
#include "daskor/read/directory_filters.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "daskor/rules/dimension_policy.hpp"

namespace daskor::read {

std::string DirectoryFilterErrorCases::NoEndpoint::message() const {
  return "FederationDirectoryFilter must set at least one of granter_key or grantee_key";
}
std::string DirectoryFilterErrorCases::UnknownName::message() const {
  return fmt::format("unknown {}: {}", member, common::shown_echo(name));
}
std::string DirectoryFilterError::message() const { return common::case_message(*this); }

namespace {

// The enumeration named exactly `name` of the filter's `member`.
template <class E>
tl::expected<std::optional<E>, DirectoryFilterError> resolve_name(const std::optional<std::string>& name,
                                                                  std::string_view member) {
  // An absent name is no error: it yields a successful result holding an empty optional, which
  // leaves that member unset in the typed filter.
  if (!name) return std::optional<E>();
  if (auto e = common::json::enum_from_name<E>(*name)) return std::optional<E>(*e);
  return tl::unexpected(DirectoryFilterError::UnknownName{std::string(member), *name});
}

}  // namespace

tl::expected<void, DirectoryFilterError> FederationDirectoryFilter::require_endpoint() const {
  if (granter_key || grantee_key) return {};
  return tl::unexpected(DirectoryFilterError::NoEndpoint{});
}

std::vector<directory::Attestation> filter_topology_attestations(const FederationDirectoryFilter& filter,
                                                                 std::vector<directory::Attestation> attestations) {
  // The grantee is compared only when both keys are set. With a single key no endpoint is checked
  // here, so the list must already match that key.
  if (filter.granter_key && filter.grantee_key)
    std::erase_if(attestations, [&](const auto& a) { return a.attested_key_id != *filter.grantee_key; });
  if (filter.purpose)
    std::erase_if(attestations,
                  [&](const auto& a) { return rules::envelope_dimension(a.attestation_envelope) != filter.purpose; });
  return attestations;
}

tl::expected<TrustFilter, DirectoryFilterError> TrustFilterWire::to_filter() const {
  // Names are resolved in turn and the first failure returns, so if both are unknown only
  // trust_type is reported.
  auto type = resolve_name<directory::TrustType>(trust_type, "trust_type");
  if (!type) return tl::unexpected(std::move(type.error()));
  auto relationship = resolve_name<directory::TrustRelationship>(trust_relationship, "trust_relationship");
  if (!relationship) return tl::unexpected(std::move(relationship.error()));
  // The dereference strips only the expected; what is passed on is still an optional, possibly
  // empty.
  return TrustFilter{*type, *relationship, domain, include_expired};
}

tl::expected<GoalsFilter, DirectoryFilterError> GoalsFilterWire::to_filter() const {
  auto dimension = resolve_name<groups::M1Dimension>(m1_dimension, "m1_dimension");
  if (!dimension) return tl::unexpected(std::move(dimension.error()));
  return GoalsFilter{declared_by_key_id, *dimension, scope_kind, cohort_id, include_retired};
}

}  // namespace daskor::read
