// One steward's signature in an M-of-N steward quorum, as a signed partner
// record carries it. Only its JSON shape lives here; the quorum check that
// decodes and verifies it belongs with the threshold records.
#pragma once

#include <optional>
#include <string>

#include "common/record.hpp"

namespace daskor::federation {

struct ThresholdSignature {
  std::string member_id;                                // the steward in the pinned roster
  std::string ed25519_signature_base64;                 // not decoded here
  std::optional<std::string> mldsa65_signature_base64;  // not decoded here

  static const auto& json_record() {
    using namespace common::json;
    using S = ThresholdSignature;
    static const auto r = record<S>("ThresholdSignature", field("member_id", &S::member_id),
                                    field("ed25519_signature_base64", &S::ed25519_signature_base64),
                                    field("mldsa65_signature_base64", &S::mldsa65_signature_base64));
    return r;
  }
  friend bool operator==(const ThresholdSignature&, const ThresholdSignature&) = default;
};

}  // namespace daskor::federation
