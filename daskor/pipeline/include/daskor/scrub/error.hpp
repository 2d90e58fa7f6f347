// The error of the trace scrub: the walk, its residue and probe checks, and
// the level gate.
//
// Values: each case owns its text. Safe from any thread like any value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace daskor::scrub {

// Deepest value the walk accepts, the trace root being at depth 0.
inline constexpr std::uint64_t kWalkerMaxDepth = 30;

// ScrubStageError's kinds: each case's position in its list.
enum class ScrubStageErrorKind : std::uint8_t {
  InvalidTraceLevel,
  NerInference,
  WalkerDepthExceeded,
  YearResidue,
  LeakProbeMatched,
  NerNotConfigured,
};

struct ScrubStageErrorCases {
  // "invalid trace level: {level}"
  struct InvalidTraceLevel {
    static constexpr ScrubStageErrorKind kind = ScrubStageErrorKind::InvalidTraceLevel;
    std::string level;  // as given
    std::string message() const;
  };
  // "NER inference failed: {cause}"
  struct NerInference {
    static constexpr ScrubStageErrorKind kind = ScrubStageErrorKind::NerInference;
    std::string cause;  // the model's failure
    std::string message() const;
  };
  // "walker recursion exceeded depth limit ({depth})"
  struct WalkerDepthExceeded {
    static constexpr ScrubStageErrorKind kind = ScrubStageErrorKind::WalkerDepthExceeded;
    std::uint64_t depth = 0;  // the depth reached
    std::string message() const;
  };
  // "year-residue check failed: redacted output still contains {count} historical-year matches"
  struct YearResidue {
    static constexpr ScrubStageErrorKind kind = ScrubStageErrorKind::YearResidue;
    std::uint64_t count = 0;  // year matches left in one trace
    std::string message() const;
  };
  struct LeakProbeMatched {
    static constexpr ScrubStageErrorKind kind = ScrubStageErrorKind::LeakProbeMatched;
    std::string message() const { return "operator probe matched in scrubbed output (VISTREL_LEAK_PROBES)"; }
  };
  // "NER model not configured — full_traces cannot be scrubbed without it"
  struct NerNotConfigured {
    static constexpr ScrubStageErrorKind kind = ScrubStageErrorKind::NerNotConfigured;
    std::string message() const;
  };
};

class VISTREL_EXPORT ScrubStageError
    : public ScrubStageErrorCases,
      public common::ErrorCases<ScrubStageErrorCases::InvalidTraceLevel, ScrubStageErrorCases::NerInference,
                                ScrubStageErrorCases::WalkerDepthExceeded, ScrubStageErrorCases::YearResidue,
                                ScrubStageErrorCases::LeakProbeMatched, ScrubStageErrorCases::NerNotConfigured> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

}  // namespace daskor::scrub
