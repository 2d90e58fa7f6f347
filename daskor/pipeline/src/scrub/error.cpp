/*
 * Builds the readable text of the scrub errors from the values their cases carry.
 */
#include "daskor/scrub/error.hpp"

#include <fmt/format.h>

namespace daskor::scrub {

std::string ScrubStageError::message() const { return common::case_message(*this); }

std::string ScrubStageErrorCases::InvalidTraceLevel::message() const {
  return fmt::format("invalid trace level: {}", level);
}

std::string ScrubStageErrorCases::NerInference::message() const {
  return fmt::format("NER inference failed: {}", cause);
}

// The number shown is the depth stored in the case: 64 gives "walker recursion exceeded depth
// limit (64)".
std::string ScrubStageErrorCases::WalkerDepthExceeded::message() const {
  return fmt::format("walker recursion exceeded depth limit ({})", depth);
}

// Reports only how many matches remain, so none of the scrubbed text enters the message.
std::string ScrubStageErrorCases::YearResidue::message() const {
  return fmt::format("year-residue check failed: redacted output still contains {} historical-year matches", count);
}

std::string ScrubStageErrorCases::NerNotConfigured::message() const {
  return "NER model not configured \u2014 full_traces cannot be scrubbed without it";
}

}  // namespace daskor::scrub
