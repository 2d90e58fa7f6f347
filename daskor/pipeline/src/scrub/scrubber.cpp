/*
 * Leaves a batch untouched and reports zero redactions, logging a warning when the batch's level
 * is not Generic; one shared instance serves every caller of null_scrubber.
 */
#include "daskor/scrub/scrubber.hpp"

#include <string_view>

#include "common/log.hpp"

namespace daskor::scrub {

namespace {

// The levels' names as the warning carries them.
std::string_view level_name(trace::TraceLevel level) {
  switch (level) {
    case trace::TraceLevel::Generic: return "Generic";
    case trace::TraceLevel::Detailed: return "Detailed";
    case trace::TraceLevel::FullTraces: return "FullTraces";
  }
  // Reached by a value that matches none of the cases, so the warning still has a text to carry.
  return "Unknown";
}

}  // namespace

common::Result<std::uint64_t, ScrubError> NullScrubber::scrub(trace::BatchEnvelope& batch) const {
  if (batch.trace_level != trace::TraceLevel::Generic) {
    VLOG_WARN("daskor::scrub", {{"trace_level", level_name(batch.trace_level)}},
              "NullScrubber used at non-GENERIC trace level — content not scrubbed; wire a real Scrubber impl "
              "in production");
  }
  return std::uint64_t{0};
}

std::shared_ptr<Scrubber> null_scrubber() {
  // Built on the first call; C++ makes this initialization thread-safe.
  static const std::shared_ptr<Scrubber> shared = std::make_shared<NullScrubber>();
  return shared;
}

}  // namespace daskor::scrub
