// The trust gate of the directory's signed writes: a federation-tier
// attestation or a key revocation whose signer scores below the installed
// threshold is refused before anything of it is stored, and so is a blob
// holder's claim (the attestation it writes beside the bytes).
//
//   AdmissionGate gate{scorer, 0.5, 3};
//   auto admitted = co_await trust_scoring(gate, "k1");   // or TrustBelowThreshold
//
// TrustScoring (daskor/directory/trust_scoring.hpp) is the scorer a
// deployment installs (DirectoryService::install_admission_gate); the gate
// only passes on its recursion depth. The directory service copies the
// installed gate before a write, so a gate replaced meanwhile does not
// affect a write under way.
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

namespace daskor::engine {

struct AdmissionGate {
  std::shared_ptr<directory::TrustScoring> scorer;
  double threshold = 0.0;
  std::uint32_t recursion_depth = 0;
};

// Admits when the threshold is 0.0 or below (without asking the scorer) or
// the score is at or above it; a key the scorer does not know scores 0.0.
// Refusal: TrustBelowThreshold (key, score, threshold); a scorer storage
// failure: Backend "trust_scoring: backend: {}". A NaN or infinite score is
// refused.
common::Task<common::Result<void, FederationError>> trust_scoring(AdmissionGate gate, std::string key_id);

}  // namespace daskor::engine
