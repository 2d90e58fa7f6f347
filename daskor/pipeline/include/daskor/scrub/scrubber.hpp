// The engine's content scrubber: what ingest calls once per batch, before it
// signs and stores the batch's components.
//
//   std::shared_ptr<daskor::scrub::Scrubber> scrubber = daskor::scrub::null_scrubber();
//   auto scrubbed = scrubber->scrub(batch);   // fields scrubbed, or a ScrubError
//
// A scrubber may rewrite the batch in place; whatever it leaves there is what
// ingest stores. Two implementations exist: NullScrubber here, which changes
// nothing, and the adaptor over a scrubber that the Python host gives the
// engine (the Python binding's).
//
// Ownership: the engine holds one shared scrubber for its whole life and hands
// it to every ingest. Thread-safety: implementations are called from any
// runtime task, concurrently; NullScrubber has no state.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "daskor/errors.hpp"
#include "daskor/trace/batch.hpp"

namespace daskor::scrub {

class Scrubber {
 public:
  virtual ~Scrubber() = default;
  // The number of fields scrubbed, or why the batch could not be scrubbed.
  virtual common::Result<std::uint64_t, ScrubError> scrub(trace::BatchEnvelope& batch) const = 0;
};

// Scrubs nothing and never fails. A batch above the generic trace level
// passes through with its content as captured, so every such call logs a
// warning (target "daskor::scrub", field trace_level "Detailed" or
// "FullTraces"): a deployment that sees it has no real scrubber wired in.
class NullScrubber final : public Scrubber {
 public:
  common::Result<std::uint64_t, ScrubError> scrub(trace::BatchEnvelope& batch) const override;
};

// The one shared NullScrubber of the process.
std::shared_ptr<Scrubber> null_scrubber();

}  // namespace daskor::scrub
