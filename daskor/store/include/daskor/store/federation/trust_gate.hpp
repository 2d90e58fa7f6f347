// The replication admission gate: a write by a key whose trust score is
// below the installed threshold is refused before anything is stored.
//
//   AdmissionGate gate{scorer, 0.5, 3};
//   auto admitted = co_await trust_scoring(gate, "k1");   // or TrustBelowThreshold
//
// TrustScoring (daskor/directory/trust_scoring.hpp) is the scorer the engine
// installs; the gate only forwards its recursion depth. The caller copies the
// installed gate (under the engine's lock on it) before calling, so a gate
// replaced meanwhile does not affect a call under way.
//
// Ownership: the gate shares its scorer. Thread-safety: trust_scoring holds
// nothing while the scorer runs; a scorer must allow concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/trust_scoring.hpp"
#include "daskor/errors.hpp"

namespace daskor::store::federation {

using directory::TrustScoring;

struct AdmissionGate {
  std::shared_ptr<TrustScoring> scorer;
  double threshold = 0.0;
  std::uint32_t recursion_depth = 0;
};

// Admits when the threshold is 0.0 or below (without asking the scorer) or
// the score is at or above it; a key the scorer does not know scores 0.0.
// Refusal: TrustBelowThreshold (key, score, threshold); a scorer storage
// failure: Backend "trust_scoring: backend: {}". A NaN score is refused.
common::Task<common::Result<void, FederationError>> trust_scoring(AdmissionGate gate, std::string key_id);

}  // namespace daskor::store::federation
