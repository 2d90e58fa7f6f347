#include "daskor/rules/operational_admission.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "verification/jcs.hpp"
#include "verification/role_chain.hpp"

namespace daskor::rules {
namespace {

common::Result<void, FederationError> refuse_authority(std::string reason) {
  return common::unexpected(FederationError::OperationalAuthorityNotEstablished{std::move(reason)});
}

// Identifier prefixes of the payment processor's objects (customers,
// charges, subscriptions, ...): billing data never federates.
constexpr std::array<std::string_view, 17> kPaymentProcessorPrefixes{
    "cus_",  "sub_", "ch_",  "pi_",  "card_", "in_", "pm_",  "seti_", "price_",
    "prod_", "ba_",  "src_", "tok_", "re_",   "py_", "txn_", "ii_"};

std::optional<std::string_view> first_payment_prefix(const common::json::Value& value) {
  if (value.is_string()) return is_payment_processor_id(value.as_string());
  if (value.is_array()) {
    for (const auto& item : value.as_array())
      if (auto hit = first_payment_prefix(item)) return hit;
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      if (auto hit = is_payment_processor_id(name)) return hit;
      if (auto hit = first_payment_prefix(member)) return hit;
    }
  }
  return std::nullopt;
}

// The memberships that can grant a role at `now`: not withdrawn, not
// expired, and the current row of their (user_id, org_id) pair, in the
// order given.
std::vector<verification::MembershipEnvelope> grants_in_force(std::span<const groups::OrgMembership> rows,
                                                              const common::UtcTime& now) {
  std::map<std::pair<std::string_view, std::string_view>, const groups::OrgMembership*> current;
  for (const auto& row : rows) {
    auto& slot = current[{row.user_id, row.org_id}];
    if (!slot || slot->asserted_at < row.asserted_at ||
        (slot->asserted_at == row.asserted_at && row.attestation_id < slot->attestation_id))
      slot = &row;
  }
  std::vector<verification::MembershipEnvelope> grants;
  for (const auto& row : rows) {
    if (row.withdrawn_at) continue;
    if (row.valid_until && !(now < *row.valid_until)) continue;
    if (current[{row.user_id, row.org_id}] != &row) continue;
    grants.push_back({row.signed_envelope, row.ed25519_signature_base64, row.mldsa65_signature_base64});
  }
  return grants;
}

}  // namespace

std::optional<std::string_view> is_payment_processor_id(std::string_view text) noexcept {
  for (std::string_view prefix : kPaymentProcessorPrefixes)
    if (text.size() > prefix.size() && text.starts_with(prefix)) return prefix;
  return std::nullopt;
}

common::Result<void, FederationError> check_not_future_dated(const common::UtcTime& asserted_at,
                                                             const common::UtcTime& now) {
  const auto bound = now.plus(std::chrono::seconds(kMaxFutureSkewSeconds));
  if (!bound || !(*bound < asserted_at)) return {};
  return common::unexpected(
      FederationError::ClockSkew{common::format_rfc3339(asserted_at, common::ZoneSuffix::PlusZero),
                                 common::format_rfc3339(now, common::ZoneSuffix::PlusZero)});
}

common::Result<void, FederationError> reject_payment_processor_ids(const common::json::Value& envelope) {
  if (auto prefix = first_payment_prefix(envelope))
    return common::unexpected(FederationError::PaymentProcessorIdentifier{std::string(*prefix)});
  return {};
}

common::Result<void, FederationError> check_org_admin(const groups::SignedAssertion& record, std::string_view org_id,
                                                      std::span<const groups::OrgMembership> stored_memberships,
                                                      std::span<const verification::ThresholdMember> key_directory,
                                                      std::span<const std::string> root_stewards,
                                                      const common::UtcTime& now) {
  const std::string& actor = record.attesting_key_id;
  // The record itself must be what its attester signed; otherwise anyone
  // could name a steward as attester and ride on its authority.
  auto entry = std::find_if(key_directory.begin(), key_directory.end(),
                            [&](const verification::ThresholdMember& m) { return m.member_id == actor; });
  if (entry == key_directory.end())
    return refuse_authority(fmt::format("attesting key {} has no key-directory entry", actor));
  auto canonical = verification::canonicalize_jcs(record.signed_envelope);
  if (!canonical)
    return refuse_authority(fmt::format("signed_envelope canonicalization: {}", canonical.error().message()));
  const verification::ThresholdSignature signature{actor, record.ed25519_signature_base64,
                                                   record.mldsa65_signature_base64};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical->data());
  if (!verification::verify_threshold_signatures({bytes, canonical->size()}, std::span(&*entry, 1),
                                                 std::span(&signature, 1), 1))
    return refuse_authority(
        fmt::format("signature of attesting key {} does not verify over the signed envelope", actor));

  if (std::find(root_stewards.begin(), root_stewards.end(), actor) != root_stewards.end()) return {};
  const auto grants = grants_in_force(stored_memberships, now);
  const auto outcome = verification::verify_org_role(actor, org_id, verification::OrgRole::org_admin, grants,
                                                     key_directory, root_stewards);
  if (outcome.authorized()) return {};
  return refuse_authority(
      fmt::format("actor {} lacks OrgAdmin in org {} (reason: {})", actor, org_id, outcome.reason()));
}

common::Result<void, FederationError> check_partner_record_quorum(
    const groups::SignedPartnerRecord& record, std::span<const verification::ThresholdMember> steward_roster) {
  const auto& envelope = record.partner_record.signed_envelope;
  if (auto sorted = verification::check_set_semantics(envelope, verification::kPartnerRecordSetKeys); !sorted)
    return common::unexpected(FederationError::PartnerRecordSetNotSorted{sorted.error().message()});
  auto quorum =
      verification::verify_partner_record_quorum(envelope, steward_roster, record.steward_signatures, record.threshold);
  if (!quorum) return refuse_authority(fmt::format("partner_record quorum: {}", quorum.error().message()));
  return {};
}

common::Result<void, FederationError> check_partner_record_revision(const groups::PartnerRecord& record,
                                                                    std::span<const groups::PartnerRecord> stored) {
  if (stored.empty()) return {};
  const auto newest = std::max_element(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
                        return a.revision < b.revision;
                      })->revision;
  if (record.revision > newest) return {};
  return common::unexpected(FederationError::PartnerRecordRevisionRollback{record.license_id, record.revision, newest});
}

}  // namespace daskor::rules
