// TrustScoring: what scores a key's trust for the engine's admission rules
// (the directory service's admission gate, the transport's short-circuit through
// the engine's trust service). The engine installs none by default; tests and
// deployments that score trust supply one.
//
//   co_await scorer->score_key("k1", 3);   // Result<double, TrustScoringError>
//
// Ownership: shared by whoever installed it. Thread-safety: an implementation
// must allow concurrent calls from any thread and task.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/errors.hpp"

namespace daskor::directory {

class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  // The key's score; KeyNotFound when the scorer has no entry for it,
  // Backend when its storage failed.
  virtual common::Task<common::Result<double, TrustScoringError>> score_key(std::string key_id,
                                                                            std::uint32_t recursion_depth) = 0;
};

}  // namespace daskor::directory
