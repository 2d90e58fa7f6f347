/*
 * Turns a scored detection into a signed event in two stages, with the signing itself left to the
 * caller. The first stage fixes the id and time, builds a JSON envelope and keeps its canonical
 * bytes; the caller signs those bytes, then signs them again with the first signature appended.
 * The second stage checks both signature lengths and joins the scored values, the prepared values
 * and the signatures into one event. The prepared value must be carried unchanged from one stage
 * to the other, because the signatures hold only for its exact bytes.
 */
#include "vistrel_core/signing/event.hpp"

#include <sodium.h>

#include <cmath>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/overloaded.hpp"

namespace vistrel_core::signing {

namespace json = common::json;
using daskor::derived::ConformityVariant;

namespace {

// Exact signature lengths in bytes, compared for equality in assemble; a shorter or longer
// signature is refused.
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kMlDsa65SignatureSize = 3309;

// duration_cast cuts toward zero and does not round: 1,999,999 ns gives 1, and anything under a
// millisecond gives 0.
std::int64_t whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Payload for the cases that have nothing to tell beyond their name, such as
// {"reason":"cohort_cold_start"}.
json::Value reason(std::string_view text) { return json::Value(json::Object{{"reason", json::Value(text)}}); }

}  // namespace

std::string SigningErrorCases::Canonicalize::message() const { return fmt::format("canonicalize: {}", text); }
std::string SigningErrorCases::Sign::message() const { return fmt::format("sign: {}", text); }
// Names the signature and both lengths, for example "signature shape: ed25519_sig length is 63,
// expected 64".
std::string SigningErrorCases::SignatureShape::message() const {
  return fmt::format("signature shape: {} length is {}, expected {}", field, found, expected);
}
std::string SigningError::message() const { return common::case_message(*this); }

// Fills all 16 bytes from libsodium's random source, then overwrites the six bits that mark a
// version 4 UUID. In byte 6 the high half becomes 4, so 0xAB turns into 0x4B; in byte 8 the top
// two bits become 10, so 0xFF turns into 0xBF. The other 122 bits stay random.
common::Uuid random_uuid_v4() {
  common::Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_text(const common::Uuid& id) { return common::to_string(id); }

// Picks six deployment axes out of the trace. The result has all six members whatever the trace
// holds: an axis that is absent or not a string becomes null, and so do all of them when there is
// no deployment_profile. Since the cell is part of the signed envelope, adding or renaming an axis
// changes the bytes of new events.
json::Value cohort_cell(const json::Value& trace) {
  static constexpr std::array<std::string_view, 6> kAxes = {"agent_role",        "agent_template",
                                                            "deployment_domain", "deployment_type",
                                                            "deployment_region", "deployment_trust_mode"};
  const json::Value* profile = trace.find("deployment_profile");
  json::Object cell;
  for (auto axis : kAxes) {
    const json::Value* value = profile != nullptr ? profile->find(axis) : nullptr;
    cell.insert_or_assign(std::string(axis), value != nullptr && value->is_string() ? *value : json::Value(nullptr));
  }
  return json::Value(std::move(cell));
}

// Sorts the outcomes into three groups: a score, no verdict yet, or a failure. The last, generic
// handler takes whatever is not named above it, so a newly added alternative becomes unavailable
// without a compile error; name it here if it belongs elsewhere.
ConformityVariant conformity_variant(const ManifoldConformity& conformity) {
  using M = ManifoldConformity;
  return std::visit(common::Overloaded{
                        [](const M::Numeric&) { return ConformityVariant::numeric; },
                        [](const M::CohortColdStart&) { return ConformityVariant::indeterminate; },
                        [](const M::SampleSizeBelowGate&) { return ConformityVariant::indeterminate; },
                        [](const M::InferredCohortAmbiguous&) { return ConformityVariant::indeterminate; },
                        [](const M::AxisAwaitingCalibration&) { return ConformityVariant::indeterminate; },
                        [](const auto&) { return ConformityVariant::unavailable; },
                    },
                    conformity.value);
}

// Writes the details behind the variant. Every case except Numeric has a "reason" member, which
// tells apart cases that share one variant. There is no generic handler, so a new alternative does
// not compile until it gets its own payload.
json::Value conformity_payload(const ManifoldConformity& conformity) {
  using M = ManifoldConformity;
  return std::visit(common::Overloaded{
                        // A score that is not finite is written as null (json::Value(double) does so).
                        [](const M::Numeric& n) {
                          return json::Value(json::Object{{"score", json::Value(n.score)}});
                        },
                        [](const M::CohortColdStart&) { return reason("cohort_cold_start"); },
                        [](const M::SampleSizeBelowGate& s) {
                          // Both numbers are kept beside the reason, so a reader of the event can
                          // see how far the sample was from the gate.
                          return json::Value(json::Object{{"current", json::Value(s.current)},
                                                          {"gate", json::Value(s.gate)},
                                                          {"reason", json::Value("sample_size_below_gate")}});
                        },
                        [](const M::InferredCohortAmbiguous&) { return reason("inferred_cohort_ambiguous"); },
                        [](const M::AxisAwaitingCalibration& a) {
                          return json::Value(json::Object{{"family", json::Value(a.family)},
                                                          {"reason", json::Value("axis_awaiting_calibration")}});
                        },
                        [](const M::DaskorReadFailure&) { return reason("daskor_read_failure"); },
                        [](const M::DetectorPanic& p) {
                          return json::Value(json::Object{{"detector", json::Value(p.detector)},
                                                          {"reason", json::Value("detector_panic")}});
                        },
                        [](const M::LocalSignFailure&) { return reason("local_sign_failure"); },
                        [](const M::DegenerateCovariance&) { return reason("degenerate_covariance"); },
                        [](const M::SloBreach& s) {
                          // Both times lose their fraction of a millisecond, so a breach of 50.9
                          // ms against a budget of 50 ms is written as 50 and 50.
                          return json::Value(json::Object{{"budget_ms", json::Value(whole_millis(s.budget))},
                                                          {"observed_ms", json::Value(whole_millis(s.observed))},
                                                          {"reason", json::Value("slo_breach")}});
                        },
                    },
                    conformity.value);
}

// Uses neither the clock nor random numbers: the same detection, key id, detection id and time
// give the same bytes. The key id goes into the envelope, so it has to be known before signing.
tl::expected<PreparedDetection, SigningError> prepare_at(const ScoredDetection& scored, std::string_view signing_key_id,
                                                         common::Uuid detection_id, common::UtcTime ts) {
  const auto variant = conformity_variant(scored.conformity);
  json::Value payload = conformity_payload(scored.conformity);
  json::Array evidence;
  evidence.reserve(scored.evidence_refs.size());
  for (const auto& ref : scored.evidence_refs) evidence.push_back(json::Value(ref));
  // The payload is copied into the envelope here and moved into the result further down; swapping
  // the two would sign an emptied payload. The order of members in this list does not reach the
  // signed text, which starts with "body_sha256_hex".
  const json::Value envelope(json::Object{
      {"detection_id", json::Value(common::to_string(detection_id))},
      {"trace_id", json::Value(scored.trace_id)},
      {"body_sha256_hex", json::Value(common::hex_encode(scored.body_sha256))},
      {"detector", json::Value(scored.detector)},
      {"severity", json::Value(daskor::derived::as_str(scored.severity))},
      {"cohort_cell", scored.cohort_cell},
      {"conformity_variant", json::Value(daskor::derived::as_str(variant))},
      {"conformity_payload", payload},
      {"vistrel_core_version", json::Value(scored.vistrel_core_version)},
      {"orvel_calibration_version", json::Value(scored.orvel_calibration_version)},
      {"evidence_refs", json::Value(std::move(evidence))},
      {"signing_key_id", json::Value(signing_key_id)},
      {"ts", json::Value(common::format_rfc3339(ts, common::ZoneSuffix::PlusZero))},
  });
  // Keys sorted at every level, no white space: the engine's canonical form.
  // The envelope has no signature members to strip.
  PreparedDetection prepared;
  // These bytes are what gets signed and stored. Any change to a member's name, its value or the
  // number format makes them differ from those of earlier events.
  prepared.canonical_bytes = json::to_string(envelope);
  prepared.detection_id = detection_id;
  prepared.ts = ts;
  prepared.cohort_cell = scored.cohort_cell;
  prepared.conformity_payload = std::move(payload);
  prepared.severity = scored.severity;
  prepared.variant = variant;
  return prepared;
}

// Draws a fresh detection id on each call and reads the clock only when no time is given;
// prepare_at does the rest.
tl::expected<PreparedDetection, SigningError> prepare(const ScoredDetection& scored, std::string_view signing_key_id,
                                                      std::optional<common::UtcTime> ts) {
  return prepare_at(scored, signing_key_id, random_uuid_v4(), ts ? *ts : common::utc_now());
}

std::string event_json_text(const daskor::derived::DetectionEvent& event) { return event.to_json_text(); }

// Canonical bytes first, then the raw signature, with no separator or length between them. A
// verifier of the second signature has to rebuild exactly this order.
std::vector<std::uint8_t> bound_message(const PreparedDetection& prepared, std::span<const std::uint8_t> ed25519_sig) {
  std::vector<std::uint8_t> message(prepared.canonical_bytes.begin(), prepared.canonical_bytes.end());
  message.insert(message.end(), ed25519_sig.begin(), ed25519_sig.end());
  return message;
}

// Builds the event without signing or serializing anything again. The id, time, cohort cell,
// variant and payload come from prepared, the other detection fields from scored, and the key id
// from the argument. The caller must therefore pass the same scored value and key id it gave to
// prepare, or the event's fields will disagree with its signed bytes.
tl::expected<daskor::derived::DetectionEvent, SigningError> assemble(const ScoredDetection& scored,
                                                                     const PreparedDetection& prepared,
                                                                     std::span<const std::uint8_t> ed25519_sig,
                                                                     std::span<const std::uint8_t> ml_dsa_65_sig,
                                                                     std::string signing_key_id) {
  // Lengths are checked before the event is filled, Ed25519 first, so when both are wrong the
  // error names only ed25519_sig. The check concerns length alone and does not verify a signature.
  if (ed25519_sig.size() != kEd25519SignatureSize)
    return tl::unexpected(
        SigningError(SigningError::SignatureShape{"ed25519_sig", ed25519_sig.size(), kEd25519SignatureSize}));
  if (ml_dsa_65_sig.size() != kMlDsa65SignatureSize)
    return tl::unexpected(
        SigningError(SigningError::SignatureShape{"ml_dsa_65_sig", ml_dsa_65_sig.size(), kMlDsa65SignatureSize}));
  daskor::derived::DetectionEvent event;
  event.detection_id = prepared.detection_id;
  event.trace_id = scored.trace_id;
  event.body_sha256.assign(scored.body_sha256.begin(), scored.body_sha256.end());
  event.detector = scored.detector;
  event.severity = scored.severity;
  event.cohort_cell = prepared.cohort_cell;
  event.conformity_variant = prepared.variant;
  event.conformity_payload = prepared.conformity_payload;
  event.vistrel_core_version = scored.vistrel_core_version;
  event.orvel_calibration_version = scored.orvel_calibration_version;
  // The signed bytes are stored as they are, so a later check of the signatures need not rebuild
  // the JSON.
  event.canonical_bytes.assign(prepared.canonical_bytes.begin(), prepared.canonical_bytes.end());
  event.ed25519_sig.assign(ed25519_sig.begin(), ed25519_sig.end());
  event.ml_dsa_65_sig.assign(ml_dsa_65_sig.begin(), ml_dsa_65_sig.end());
  event.signing_key_id = std::move(signing_key_id);
  // The same time that was written into the envelope as "ts"; reading the clock again here would
  // make the two differ.
  event.ts = prepared.ts;
  return event;
}

}  // namespace vistrel_core::signing
