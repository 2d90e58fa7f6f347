/*
 * Brings a requested trust threshold into 0.0 to 1.0 and stores it in the cell's replication
 * settings; a refused request leaves them untouched.
 */
#include "daskor/engine/trust_threshold.hpp"

#include <algorithm>
#include <cmath>

#include "daskor/engine/engine_cell.hpp"

namespace daskor::engine {

common::OperationResult<double> clamp_trust_threshold(double requested) {
  // NaN must end here: it fails `<= 0.0`, and std::min would hand it back.
  if (!std::isfinite(requested)) return common::invalid_input("trust threshold must be a finite number");
  // -0.0 becomes 0.0 too: the stored value prints as the caller expects.
  return requested <= 0.0 ? 0.0 : std::min(requested, 1.0);
}

common::OperationResult<double> set_trust_threshold(EngineCell& cell, double requested) {
  auto threshold = clamp_trust_threshold(requested);
  if (!threshold) return threshold;
  // The clamped value is stored and returned: 1.7 gives 1.0.
  cell.update_replication([value = *threshold](ReplicationConfig& config) { config.trust_threshold = value; });
  return threshold;
}

}  // namespace daskor::engine
