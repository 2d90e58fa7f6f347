// The admission checks of the operational records (organizations,
// organization memberships, partner records) that every directory backend
// runs before it stores one: the clock-skew bound, the refusal of billing
// identifiers, the role authority of an organization write and the steward
// quorum and revision order of a partner record.
//
//   if (auto ok = check_not_future_dated(org.asserted_at, now); !ok) return ok;
//   if (auto ok = check_org_admin(org, org.org_id, stored_memberships, key_directory, roots, now); !ok) ...
//
// Pure functions over records; safe from any thread. Every check fails
// closed: a record that cannot be judged is refused.
//
// The checks borrow their records, memberships and directory for the call;
// is_payment_processor_id's answer is a view into the constant prefix table,
// valid for the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "daskor/errors.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "verification/threshold.hpp"

namespace daskor::rules {

// How far ahead of the clock a record may be asserted.
inline constexpr std::int64_t kMaxFutureSkewSeconds = 300;

// ClockSkew (asserted_at and now as RFC 3339 text) when `asserted_at` is
// later than now plus kMaxFutureSkewSeconds; any earlier time passes.
common::Result<void, FederationError> check_not_future_dated(const common::UtcTime& asserted_at,
                                                             const common::UtcTime& now);

// The billing prefix ("cus_", "ch_", ...; case-sensitive) that `text`
// starts with and runs past, or none: "ch_1" is one, "ch_" and "CH_1" are
// not. No prefix begins another, so at most one matches.
std::optional<std::string_view> is_payment_processor_id(std::string_view text) noexcept;

// PaymentProcessorIdentifier with the matched prefix when a string value or
// an object member name anywhere in `envelope` is a payment-processor id.
// The first hit depth first wins, an object's members taken in byte order of
// their names and each name before its value.
common::Result<void, FederationError> reject_payment_processor_ids(const common::json::Value& envelope);

// The role authority of an organization or membership write signed by
// `record.attesting_key_id` in `org_id`:
// - the record's own signature must verify over the RFC 8785 bytes of its
//   signed envelope under the attester's key-directory entry;
// - the attester must be a root steward or hold an active org_admin grant in
//   force whose signature chain reaches a root steward. Grants in force are
//   the stored memberships not withdrawn, not expired at `now` and current
//   for their (user_id, org_id) pair (latest asserted_at, ties to the
//   smallest attestation_id).
// Refusal: OperationalAuthorityNotEstablished.
common::Result<void, FederationError> check_org_admin(const groups::SignedAssertion& record, std::string_view org_id,
                                                      std::span<const groups::OrgMembership> stored_memberships,
                                                      std::span<const verification::ThresholdMember> key_directory,
                                                      std::span<const std::string> root_stewards,
                                                      const common::UtcTime& now);

// The set-valued envelope arrays sorted (PartnerRecordSetNotSorted), then
// the steward quorum of the roster's founders over the envelope's RFC 8785
// bytes (OperationalAuthorityNotEstablished "partner_record quorum: {}").
common::Result<void, FederationError> check_partner_record_quorum(
    const groups::SignedPartnerRecord& record, std::span<const verification::ThresholdMember> steward_roster);

// PartnerRecordRevisionRollback unless `record.revision` exceeds every
// stored revision of its license; with none stored any revision passes.
common::Result<void, FederationError> check_partner_record_revision(const groups::PartnerRecord& record,
                                                                    std::span<const groups::PartnerRecord> stored);

}  // namespace daskor::rules
