// The error of the trace scrub: the walk, its residue and probe checks, and
// the level gate.
#pragma once

#include <cstdint>
#include <string>

#include "common/export.hpp"

namespace daskor::scrub {

// Deepest value the walk accepts, the trace root being at depth 0.
inline constexpr std::uint64_t kWalkerMaxDepth = 30;

class VISTREL_EXPORT ScrubStageError {
 public:
  enum class Kind : std::uint8_t {
    InvalidTraceLevel,    // text: the level as given
    NerInference,         // text: the model's failure
    WalkerDepthExceeded,  // number: the depth reached
    YearResidue,          // number: year matches left in one trace
    LeakProbeMatched,
    NerNotConfigured,
  };

  static ScrubStageError invalid_trace_level(std::string level);
  static ScrubStageError ner_inference(std::string cause);
  static ScrubStageError walker_depth_exceeded(std::uint64_t depth);
  static ScrubStageError year_residue(std::uint64_t count);
  static ScrubStageError leak_probe_matched();
  static ScrubStageError ner_not_configured();

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::uint64_t number() const noexcept { return number_; }

  std::string message() const;

  friend bool operator==(const ScrubStageError&, const ScrubStageError&) = default;

 private:
  explicit ScrubStageError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
};

}  // namespace daskor::scrub
