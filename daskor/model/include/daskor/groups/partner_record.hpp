// Partner records: the federated projection of one licence held by a
// partner, and the signed form that carries the steward quorum's signatures
// over the RFC 8785 bytes of the record's signed envelope.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"
#include "daskor/directory/exact_json_column.hpp"
#include "daskor/groups/threshold_signature.hpp"

namespace daskor::groups {

struct PartnerRecord {
  std::string attestation_id;
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;  // "A0".."A4" in use; not checked here
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;  // "active", "suspended", "revoked" in use; not checked here
  std::uint64_t revision = 0;
  common::UtcTime issued_at;
  common::UtcTime expires_at;
  common::UtcTime asserted_at;
  common::json::Value signed_envelope;  // kept as read; the stewards sign its RFC 8785 bytes
  std::optional<common::UtcTime> withdrawn_at;
  std::string daskor_row_hash;

  // Appends the record's compact JSON text (the written form) to `out`.
  void to_row_value(std::string& out) const;

  static const auto& json_record() {
    using namespace common::json;
    using P = PartnerRecord;
    static const auto r = record<P>(
        "PartnerRecord", field("attestation_id", &P::attestation_id), field("license_id", &P::license_id),
        field("partner_id", &P::partner_id), field("org_id", &P::org_id), field("license_type", &P::license_type),
        field("max_autonomy_tier", &P::max_autonomy_tier), field("requires_supervisor", &P::requires_supervisor),
        field("deployment_limit", &P::deployment_limit), field("offline_grace_hours", &P::offline_grace_hours),
        field("status", &P::status), field("revision", &P::revision), field("issued_at", &P::issued_at),
        field("expires_at", &P::expires_at), field("asserted_at", &P::asserted_at),
        field("signed_envelope", &P::signed_envelope).column_codec<directory::ExactJsonColumn>(),
        field("withdrawn_at", &P::withdrawn_at),
        field("daskor_row_hash", &P::daskor_row_hash).with_default(std::string()));
    return r;
  }
  friend bool operator==(const PartnerRecord&, const PartnerRecord&) = default;
};

struct SignedPartnerRecord {
  PartnerRecord partner_record;
  std::vector<ThresholdSignature> steward_signatures;  // order kept as received
  std::uint64_t threshold = 0;                         // M of the steward quorum

  static const auto& json_record() {
    using namespace common::json;
    using S = SignedPartnerRecord;
    static const auto r =
        record<S>("SignedPartnerRecord", field("partner_record", &S::partner_record),
                  field("steward_signatures", &S::steward_signatures), field("threshold", &S::threshold));
    return r;
  }
  friend bool operator==(const SignedPartnerRecord&, const SignedPartnerRecord&) = default;
};

// The daskor_row_hash of the record alone (not its signatures or threshold).
std::string row_hash_partner_record(const PartnerRecord& record);

}  // namespace daskor::groups

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::groups::PartnerRecord>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::groups::SignedPartnerRecord>;
