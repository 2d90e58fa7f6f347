// A signed, versioned set of calibration parameters for the conformity
// detector, as the calibration service hands it in and the engine stores it.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_float.hpp"
#include "common/time.hpp"
#include "daskor/trace/json_forms.hpp"

namespace daskor::derived {

// Every member is required and always written. The record checks only its
// JSON shape; signature lengths and validity, the signer's scope and version
// uniqueness are the storing operation's business. A threshold beyond the
// finite f32 range is refused on reading, so a stored bundle always reads back.
struct CalibrationBundle : trace::JsonForms<CalibrationBundle> {
  std::int32_t orvel_calibration_version = 0;
  std::string projection_version;
  common::UtcTime calibrated_at;
  std::string calibration_corpus_sha256;  // as given; its form is not checked
  std::int32_t calibration_corpus_n = 0;
  std::int32_t sample_size_gate = 0;
  float manifold_threshold_global = 0;
  common::json::Value projection_metadata;  // the producer's own shape, null included
  common::json::Value cohort_centroids;     // the producer's own shape, null included
  bool is_current = false;
  std::vector<std::uint8_t> canonical_bytes;  // what both signatures cover
  std::vector<std::uint8_t> ed25519_sig;      // 64 bytes when valid
  std::vector<std::uint8_t> ml_dsa_65_sig;    // 3309 bytes when valid
  std::string signing_key_id;
  common::UtcTime inserted_at;

  static const auto& json_record() {
    using namespace common::json;
    using C = CalibrationBundle;
    static const auto r = record<C>(
        "CalibrationBundle", field("orvel_calibration_version", &C::orvel_calibration_version),
        field("projection_version", &C::projection_version), field("calibrated_at", &C::calibrated_at),
        field("calibration_corpus_sha256", &C::calibration_corpus_sha256),
        field("calibration_corpus_n", &C::calibration_corpus_n), field("sample_size_gate", &C::sample_size_gate),
        field<FloatCodec<float>>("manifold_threshold_global", &C::manifold_threshold_global),
        field("projection_metadata", &C::projection_metadata), field("cohort_centroids", &C::cohort_centroids),
        field("is_current", &C::is_current), field("canonical_bytes", &C::canonical_bytes),
        field("ed25519_sig", &C::ed25519_sig), field("ml_dsa_65_sig", &C::ml_dsa_65_sig),
        field("signing_key_id", &C::signing_key_id), field("inserted_at", &C::inserted_at));
    return r;
  }

  friend bool operator==(const CalibrationBundle&, const CalibrationBundle&) = default;
};

}  // namespace daskor::derived

// The JSON codecs of these records are compiled once, in the library; the
// bundle's is exported: the daskor module's glue decodes and writes bundles.
extern template struct VISTREL_EXPORT common::json::RecordCodec<daskor::derived::CalibrationBundle>;
