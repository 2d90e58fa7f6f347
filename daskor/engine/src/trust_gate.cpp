#include "daskor/engine/trust_gate.hpp"

#include <cmath>
#include <utility>

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

common::Task<common::Result<void, FederationError>> trust_scoring(AdmissionGate gate, std::string key_id) {
  using R = common::Result<void, FederationError>;
  if (gate.threshold <= 0.0) co_return R{};
  double score = 0.0;
  if (gate.scorer) {
    auto scored = co_await gate.scorer->score_key(key_id, gate.recursion_depth);
    if (scored) {
      score = *scored;
    } else if (scored.error().is<TrustScoringError::Backend>()) {
      co_return R(common::make_unexpected(FederationError(FederationError::Backend{scored.error().passed_on()})));
    }
  }
  // A score is a finite number: NaN or an infinity is refused, as the
  // transport's own admission refuses them.
  if (std::isfinite(score) && score >= gate.threshold) co_return R{};
  co_return R(common::make_unexpected(
      FederationError(FederationError::TrustBelowThreshold{score, std::move(key_id), gate.threshold})));
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
