// What the host hands the engine to record a local-tier self-attestation
// (read only; the engine turns it into an Attestation, see attestation.hpp).
//
//   auto inputs = common::json::from_text<std::vector<LocalAttestationInput>>(inputs_json);
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::directory {

// The cohort scope of a local attestation whose input names none: private
// to the producing occurrence.
std::string_view default_local_cohort_scope() noexcept;

struct LocalAttestationInput {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;  // none: about the attesting key itself
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<common::UtcTime> expires_at;
  common::json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope{default_local_cohort_scope()};

  static const auto& json_record() {
    using namespace common::json;
    using I = LocalAttestationInput;
    static const auto r =
        record<I>("LocalAttestationInput", field("attesting_key_id", &I::attesting_key_id),
                  field("attested_key_id", &I::attested_key_id), field("attestation_type", &I::attestation_type),
                  field("weight", &I::weight), field("expires_at", &I::expires_at),
                  field("attestation_envelope", &I::attestation_envelope),
                  field("subject_key_ids", &I::subject_key_ids).with_default({}),
                  field("cohort_scope", &I::cohort_scope).with_default(std::string(default_local_cohort_scope())));
    return r;
  }
  friend bool operator==(const LocalAttestationInput&, const LocalAttestationInput&) = default;
};

}  // namespace daskor::directory

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::LocalAttestationInput>;
