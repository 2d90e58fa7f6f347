#include "daskor/scrub/error.hpp"

#include <fmt/format.h>

namespace daskor::scrub {

ScrubStageError ScrubStageError::invalid_trace_level(std::string level) {
  ScrubStageError e(Kind::InvalidTraceLevel);
  e.text_ = std::move(level);
  return e;
}

ScrubStageError ScrubStageError::ner_inference(std::string cause) {
  ScrubStageError e(Kind::NerInference);
  e.text_ = std::move(cause);
  return e;
}

ScrubStageError ScrubStageError::walker_depth_exceeded(std::uint64_t depth) {
  ScrubStageError e(Kind::WalkerDepthExceeded);
  e.number_ = depth;
  return e;
}

ScrubStageError ScrubStageError::year_residue(std::uint64_t count) {
  ScrubStageError e(Kind::YearResidue);
  e.number_ = count;
  return e;
}

ScrubStageError ScrubStageError::leak_probe_matched() { return ScrubStageError(Kind::LeakProbeMatched); }

ScrubStageError ScrubStageError::ner_not_configured() { return ScrubStageError(Kind::NerNotConfigured); }

std::string ScrubStageError::message() const {
  switch (kind_) {
    case Kind::InvalidTraceLevel: return fmt::format("invalid trace level: {}", text_);
    case Kind::NerInference: return fmt::format("NER inference failed: {}", text_);
    case Kind::WalkerDepthExceeded:
      return fmt::format("walker recursion exceeded depth limit ({})", number_);
    case Kind::YearResidue:
      return fmt::format(
          "year-residue check failed: redacted output still contains {} historical-year matches",
          number_);
    case Kind::LeakProbeMatched:
      return "operator probe matched in scrubbed output (VISTREL_LEAK_PROBES)";
    case Kind::NerNotConfigured:
      return "NER model not configured \u2014 full_traces cannot be scrubbed without it";
  }
  return {};
}

}  // namespace daskor::scrub
