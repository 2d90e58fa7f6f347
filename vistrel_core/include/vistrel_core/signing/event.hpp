// Detection events of the science layer: the signed envelope of one scored
// trace, its canonical bytes, and the hybrid-signed DetectionEvent the engine
// verifies against its key directory before it stores it.
//
//   auto prepared = prepare(scored, key_id, at);               // new id, at `at`
//   auto ed = engine.local_sign(prepared->canonical_bytes);
//   auto pq = engine.local_pqc_sign(canonical_bytes + ed);      // bound to the Ed25519 half
//   auto event = assemble(scored, *prepared, ed, pq, key_id);  // lengths checked
//   engine.put_detection_event(event->to_json_text());
//
// No keys are held here: whoever calls signs. Pure functions apart from the
// random identifier and the clock; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/derived/detection.hpp"

namespace vistrel_core::signing {

// The nested cases carry no default member values: the variant needs them
// default-constructible before the enclosing class is complete.
struct ManifoldConformity {
  struct Numeric {
    double score;
  };
  struct CohortColdStart {};
  struct SampleSizeBelowGate {
    std::uint32_t current;
    std::uint32_t gate;
  };
  struct InferredCohortAmbiguous {};
  struct AxisAwaitingCalibration {
    std::string_view family;  // "f3_correlated_action" or "distributive_access"
  };
  struct DaskorReadFailure {};
  struct DetectorPanic {
    std::string detector;
  };
  struct LocalSignFailure {};
  struct DegenerateCovariance {};
  struct SloBreach {
    std::chrono::nanoseconds budget;
    std::chrono::nanoseconds observed;
  };
  std::variant<Numeric, CohortColdStart, SampleSizeBelowGate, InferredCohortAmbiguous, AxisAwaitingCalibration,
               DaskorReadFailure, DetectorPanic, LocalSignFailure, DegenerateCovariance, SloBreach>
      value;
};

// "numeric", "indeterminate" or "unavailable", and the payload object.
daskor::derived::ConformityVariant conformity_variant(const ManifoldConformity& conformity);
common::json::Value conformity_payload(const ManifoldConformity& conformity);

struct ScoredDetection {
  std::string trace_id;
  std::array<std::uint8_t, 32> body_sha256{};
  std::vector<std::string> evidence_refs;
  common::json::Value cohort_cell;
  std::string detector;
  ManifoldConformity conformity;
  std::string vistrel_core_version;
  std::int32_t orvel_calibration_version = 0;
  daskor::derived::DetectionSeverity severity = daskor::derived::DetectionSeverity::info;
};

struct PreparedDetection {
  std::string canonical_bytes;
  common::Uuid detection_id;
  common::UtcTime ts;
  common::json::Value cohort_cell;
  common::json::Value conformity_payload;
  daskor::derived::DetectionSeverity severity = daskor::derived::DetectionSeverity::info;
  daskor::derived::ConformityVariant variant = daskor::derived::ConformityVariant::numeric;
};

struct SigningErrorCases {
  struct Canonicalize {
    static constexpr std::string_view kind = "signing_canonicalize";
    std::string text;
    std::string message() const;  // "canonicalize: {}"
  };
  struct Sign {
    static constexpr std::string_view kind = "signing_sign";
    std::string text;
    std::string message() const;  // "sign: {}"
  };
  struct SignatureShape {
    static constexpr std::string_view kind = "signing_signature_shape";
    std::string_view field;
    std::size_t found = 0;
    std::size_t expected = 0;
    std::string message() const;  // "signature shape: {} length is {}, expected {}"
  };
};

class VISTREL_EXPORT SigningError : public SigningErrorCases,
                                    public common::ErrorCases<SigningErrorCases::Canonicalize, SigningErrorCases::Sign,
                                                              SigningErrorCases::SignatureShape> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The thirteen-member envelope of `scored` (a new version-4 identifier, its
// time `ts`, the current time when none) and its canonical bytes.
VISTREL_EXPORT tl::expected<PreparedDetection, SigningError> prepare(const ScoredDetection& scored,
                                                                     std::string_view signing_key_id,
                                                                     std::optional<common::UtcTime> ts = std::nullopt);

// The same with the identifier and time given (for checks that need them fixed).
tl::expected<PreparedDetection, SigningError> prepare_at(const ScoredDetection& scored, std::string_view signing_key_id,
                                                         common::Uuid detection_id, common::UtcTime ts);

// The message the ML-DSA-65 half signs: the canonical bytes, then the Ed25519 signature.
VISTREL_EXPORT std::vector<std::uint8_t> bound_message(const PreparedDetection& prepared,
                                                       std::span<const std::uint8_t> ed25519_sig);

// The event, once both signatures have their lengths (64 and 3309 bytes).
VISTREL_EXPORT tl::expected<daskor::derived::DetectionEvent, SigningError> assemble(
    const ScoredDetection& scored, const PreparedDetection& prepared, std::span<const std::uint8_t> ed25519_sig,
    std::span<const std::uint8_t> ml_dsa_65_sig, std::string signing_key_id);

// The event as put_detection_event reads it: fifteen members in declaration
// order, byte strings as arrays of numbers, ts with the letter Z.
VISTREL_EXPORT std::string event_json_text(const daskor::derived::DetectionEvent& event);

// A random version-4 UUID, and the hyphenated lower-case text of one.
VISTREL_EXPORT common::Uuid random_uuid_v4();
VISTREL_EXPORT std::string uuid_text(const common::Uuid& id);

// The cohort cell of a trace (a JSON value): its deployment_profile's six
// axes (agent_role, agent_template, deployment_domain, deployment_type,
// deployment_region, deployment_trust_mode), each its string or null.
VISTREL_EXPORT common::json::Value cohort_cell(const common::json::Value& trace);

}  // namespace vistrel_core::signing
