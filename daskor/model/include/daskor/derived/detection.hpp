// Detection events: the science layer's signed findings about traces, and the
// transport library's verdicts about peers. Both are stored as one row each
// and carried as JSON text; every member is required and always written.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use). The list
// writers borrow the events for the call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_uuid.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/trace/json_forms.hpp"

namespace daskor::derived {

// A transport detector's verdict about a peer. The transport signs it and
// says whether the signature verified; both are stored exactly as given.
struct WendrilDetectionEvent : trace::JsonForms<WendrilDetectionEvent> {
  std::string detection_id;  // a UUID as text (the PostgreSQL store refuses others)
  std::string tenant_id;
  std::string detector_kind;
  std::string subject_key_id;
  common::UtcTime observed_at;
  common::json::Value evidence;  // any JSON value, null included
  std::string severity;          // as the detector states it
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string daskor_row_hash;

  static const auto& json_record() {
    using namespace common::json;
    using E = WendrilDetectionEvent;
    static const auto r = record<E>(
        "WendrilDetectionEvent", field("detection_id", &E::detection_id), field("tenant_id", &E::tenant_id),
        field("detector_kind", &E::detector_kind), field("subject_key_id", &E::subject_key_id),
        field("observed_at", &E::observed_at), field("evidence", &E::evidence), field("severity", &E::severity),
        field("signature", &E::signature), field("signing_key_id", &E::signing_key_id),
        field("signature_verified", &E::signature_verified), field("daskor_row_hash", &E::daskor_row_hash));
    return r;
  }

  // A JSON array of the events in list order ("[]" for none).
  VISTREL_EXPORT static std::string list_to_json_text(std::span<const WendrilDetectionEvent> events);

  friend bool operator==(const WendrilDetectionEvent&, const WendrilDetectionEvent&) = default;
};

// The kind of conformity result a detector reached.
enum class ConformityVariant : std::uint8_t { numeric, indeterminate, unavailable };

// How severe a finding is, least severe first.
enum class DetectionSeverity : std::uint8_t { info, warning, critical };

}  // namespace daskor::derived

template <>
struct common::json::EnumNames<daskor::derived::ConformityVariant> {
  using E = daskor::derived::ConformityVariant;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::numeric, "numeric"},
      {E::indeterminate, "indeterminate"},
      {E::unavailable, "unavailable"},
  }};
};

template <>
struct common::json::EnumNames<daskor::derived::DetectionSeverity> {
  using E = daskor::derived::DetectionSeverity;
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::info, "info"},
      {E::warning, "warning"},
      {E::critical, "critical"},
  }};
};

namespace daskor::derived {

constexpr std::string_view as_str(ConformityVariant v) noexcept { return common::json::enum_name(v); }
constexpr std::string_view as_str(DetectionSeverity v) noexcept { return common::json::enum_name(v); }

// One signed finding of the science layer about one trace. The record checks
// only its JSON shape; digest and signature lengths, the hybrid signature and
// uniqueness are the storing operation's business.
struct DetectionEvent : trace::JsonForms<DetectionEvent> {
  common::Uuid detection_id;
  std::string trace_id;
  std::vector<std::uint8_t> body_sha256;  // 32 bytes when valid
  std::string detector;
  DetectionSeverity severity = DetectionSeverity::info;
  common::json::Value cohort_cell;  // the producer's own shape, null included
  ConformityVariant conformity_variant = ConformityVariant::numeric;
  common::json::Value conformity_payload;  // the producer's own shape, null included
  std::string vistrel_core_version;
  std::int32_t orvel_calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes;  // what both signatures cover
  std::vector<std::uint8_t> ed25519_sig;      // 64 bytes when valid
  std::vector<std::uint8_t> ml_dsa_65_sig;    // 3309 bytes when valid
  std::string signing_key_id;
  common::UtcTime ts;

  static const auto& json_record() {
    using namespace common::json;
    using D = DetectionEvent;
    static const auto r = record<D>(
        "DetectionEvent", field("detection_id", &D::detection_id), field("trace_id", &D::trace_id),
        field("body_sha256", &D::body_sha256), field("detector", &D::detector), field("severity", &D::severity),
        field("cohort_cell", &D::cohort_cell), field("conformity_variant", &D::conformity_variant),
        field("conformity_payload", &D::conformity_payload), field("vistrel_core_version", &D::vistrel_core_version),
        field("orvel_calibration_version", &D::orvel_calibration_version),
        field("canonical_bytes", &D::canonical_bytes), field("ed25519_sig", &D::ed25519_sig),
        field("ml_dsa_65_sig", &D::ml_dsa_65_sig), field("signing_key_id", &D::signing_key_id), field("ts", &D::ts));
    return r;
  }

  // A JSON array of the events in list order ("[]" for none).
  VISTREL_EXPORT static std::string list_to_json_text(std::span<const DetectionEvent> events);

  friend bool operator==(const DetectionEvent&, const DetectionEvent&) = default;
};

}  // namespace daskor::derived

// The JSON codecs of these records are compiled once, in the library.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::derived::WendrilDetectionEvent>;
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::derived::DetectionEvent>;
