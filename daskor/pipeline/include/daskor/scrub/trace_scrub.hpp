// Scrubbing traces held as JSON at a trace level:
//
//   generic      the trace comes back unchanged, counters at 0;
//   detailed     every non-blank string value is redacted, then no
//                historical year and no operator leak probe may remain;
//   full_traces  refused: it needs a named-entity model, and none exists.
//
// The trace need not be a trace at all: any JSON document is walked.
//
// The scrub consumes the traces handed over (by value) and returns results that
// own the scrubbed values. Safe from any thread; the shared patterns are read
// only (patterns.hpp), and the leak probes are read from the environment on
// each call, so nothing may change VISTREL_LEAK_PROBES while scrubs run.
#pragma once

#include <vector>

#include <tl/expected.hpp>

#include "common/export.hpp"
#include "common/json.hpp"
#include "daskor/scrub/error.hpp"
#include "daskor/scrub/walker.hpp"
#include "daskor/trace/kinds.hpp"

namespace daskor::scrub {

struct ScrubResult {
  common::json::Value value;
  ScrubStats stats;
  trace::TraceLevel level = trace::TraceLevel::Generic;
};

VISTREL_EXPORT tl::expected<ScrubResult, ScrubStageError> scrub_one(common::json::Value trace, trace::TraceLevel level);

// All traces in one pass with one set of counters: every result carries the
// batch totals. Walks all traces before checking any; the first failure fails
// the whole batch and nothing is returned.
VISTREL_EXPORT tl::expected<std::vector<ScrubResult>, ScrubStageError> scrub_batch(
    std::vector<common::json::Value> traces, trace::TraceLevel level);

}  // namespace daskor::scrub
