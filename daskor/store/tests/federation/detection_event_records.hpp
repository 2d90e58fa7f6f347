// Science-layer detection events for the tests of their storage and of
// their signed admission: events, their signing envelopes, signatures by
// the verification tests' deterministic keys, and the key rows that verify
// them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/derived/detection.hpp"
#include "daskor/directory/key_record.hpp"
#include "directory_test_support.hpp"
#include "hybrid_test_keys.hpp"

namespace detection_event_records {

using daskor::derived::DetectionEvent;
using verification::testing::signer;
namespace derived = daskor::derived;
namespace directory = daskor::directory;

inline common::UtcTime at(const std::string& text) { return *common::parse_rfc3339_utc(text); }

inline common::Uuid uuid(int n) { return *common::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012d}", n)); }

inline constexpr std::uint8_t kSignerSeed = 7;
inline constexpr std::uint8_t kClassicalSeed = 8;

// ---------------------------------------------------------------------------
// Events and their signatures.

// The signing envelope of `e`: the columns as the science layer signs them.
inline common::json::Object envelope_of(const DetectionEvent& e) {
  return common::json::Object{
      {"detection_id", common::to_string(e.detection_id)},
      {"trace_id", e.trace_id},
      {"body_sha256_hex", common::hex_encode(e.body_sha256)},
      {"detector", e.detector},
      {"severity", std::string(derived::as_str(e.severity))},
      {"cohort_cell", e.cohort_cell},
      {"conformity_variant", std::string(derived::as_str(e.conformity_variant))},
      {"conformity_payload", e.conformity_payload},
      {"vistrel_core_version", e.vistrel_core_version},
      {"orvel_calibration_version", e.orvel_calibration_version},
      {"evidence_refs", common::json::Array{}},
      {"signing_key_id", e.signing_key_id},
      {"ts", common::format_rfc3339(e.ts, common::ZoneSuffix::PlusZero)},
  };
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline DetectionEvent event(int n, const std::string& ts, const std::string& trace = "t1",
                            const std::string& detector = "manifold_conformity") {
  DetectionEvent e;
  e.detection_id = uuid(n);
  e.trace_id = trace;
  e.body_sha256.assign(32, static_cast<std::uint8_t>(n));
  e.detector = detector;
  e.severity = derived::DetectionSeverity::info;
  e.cohort_cell = *common::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  e.conformity_variant = derived::ConformityVariant::indeterminate;
  e.conformity_payload = *common::json::parse(R"({"reason":"cohort_cold_start"})");
  e.vistrel_core_version = "0.9.0";
  e.orvel_calibration_version = 3;
  e.signing_key_id = "signer";
  e.ts = at(ts);
  return e;
}

// Canonical bytes from the columns, signed by the test signer of `seed`.
struct Signed {
  DetectionEvent event;
  std::string ed_b64;
  std::string pq_b64;
};

inline Signed sign_bytes(DetectionEvent e, std::uint8_t seed = kSignerSeed) {
  const auto& s = signer(seed);
  const auto ed = s.ed_sign(e.canonical_bytes);
  e.ed25519_sig.assign(ed.begin(), ed.end());
  e.ml_dsa_65_sig = *common::base64_decode(s.pq_sign_b64(e.canonical_bytes));
  return {e, common::base64_encode(e.ed25519_sig), common::base64_encode(e.ml_dsa_65_sig)};
}

inline Signed sign(DetectionEvent e, std::uint8_t seed = kSignerSeed) {
  e.canonical_bytes = bytes_of(common::json::to_string(common::json::Value(envelope_of(e))));
  return sign_bytes(std::move(e), seed);
}

// The key row of `key_id`: the test signer of `seed`, with its ML-DSA-65 key
// when `with_pqc`.
inline directory::KeyRecord key_record(const std::string& key_id, std::uint8_t seed, bool with_pqc) {
  directory::KeyRecord k = store_test::contract_key(key_id, "agent");
  k.pubkey_ed25519_base64 = signer(seed).ed_pub_b64();
  if (with_pqc) k.pubkey_ml_dsa_65_base64 = signer(seed).pq_pub_b64();
  return k;
}

}  // namespace detection_event_records
