// Static feature extraction: the typed Features of one trace, read from fixed
// members of its components' data. No model is consulted and nothing can
// fail; a missing or mistyped member only leaves its feature unset.
//
//   derived::Features f = extract_features(trace.to_json_value(), declared_axes(trace));
//
// Of the trace only `components` is read; of each component `event_type`,
// `timestamp` and `data` (the component itself stands in for a missing data).
// For step timestamps and weights the last component that supplies one wins;
// for result blobs the first.
//
// A pure function of its arguments; safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "common/json.hpp"
#include "daskor/derived/features.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "daskor/trace/deployment.hpp"

namespace daskor::ingest {

// The event types whose whole data is kept in component_blobs, each under its
// name in lower case.
inline constexpr std::array<std::string_view, 6> kFullBlobEventTypes = {
    "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT", "TSASPDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT"};

// `declared` is moved into the result unread.
derived::Features extract_features(const common::json::Value& trace_json, trace::DeclaredCohortAxes declared);

// The six axes of a trace's deployment profile; all absent without one.
trace::DeclaredCohortAxes declared_axes(const trace::CompleteTrace& t);

}  // namespace daskor::ingest
