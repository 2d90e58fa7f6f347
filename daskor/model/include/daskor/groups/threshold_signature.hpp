// One steward's signature in an M-of-N steward quorum, as a signed partner
// record carries it. The record and the quorum check that decodes and
// verifies it are the verification core's; this name stays for the group
// records that hold it.
//
// A name only; the value it names is a plain copyable record, safe from any
// thread like any value.
#pragma once

#include "verification/threshold.hpp"

namespace daskor::groups {

using verification::ThresholdSignature;

}  // namespace daskor::groups
