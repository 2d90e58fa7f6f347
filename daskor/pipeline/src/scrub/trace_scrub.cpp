/*
 * Scrubs one trace or a batch by trace level: Generic passes traces through unchanged, FullTraces
 * is refused, and Detailed sends them through the walker and then checks its output. A Detailed
 * trace is returned only when that check finds no year residue and no leak probe in it. The first
 * failure ends the call with an error and no results.
 */
#include "daskor/scrub/trace_scrub.hpp"

namespace daskor::scrub {

namespace {

using common::json::Value;

tl::expected<void, ScrubStageError> check_scrubbed(const Value& scrubbed) {
  std::uint64_t years = 0;
  count_year_residue(scrubbed, years);
  // Tested first, so a trace that fails both checks reports the year count.
  if (years > 0) return tl::unexpected(ScrubStageError::YearResidue{years});
  if (leak_probe_matched(scrubbed)) return tl::unexpected(ScrubStageError::LeakProbeMatched{});
  return {};
}

}  // namespace

tl::expected<ScrubResult, ScrubStageError> scrub_one(Value trace, trace::TraceLevel level) {
  ScrubStats stats;
  switch (level) {
    case trace::TraceLevel::Generic: return ScrubResult{std::move(trace), stats, level};
    case trace::TraceLevel::FullTraces: return tl::unexpected(ScrubStageError::NerNotConfigured{});
    case trace::TraceLevel::Detailed: break;
  }
  auto scrubbed = walk_trace(std::move(trace), stats);
  if (!scrubbed) return tl::unexpected(std::move(scrubbed.error()));
  if (auto ok = check_scrubbed(*scrubbed); !ok) return tl::unexpected(std::move(ok.error()));
  return ScrubResult{std::move(*scrubbed), stats, level};
}

tl::expected<std::vector<ScrubResult>, ScrubStageError> scrub_batch(std::vector<Value> traces,
                                                                    trace::TraceLevel level) {
  std::vector<ScrubResult> results;
  // An empty batch succeeds at any level, even FullTraces.
  if (traces.empty()) return results;
  // One tally for the whole batch: each result carries a copy of the total, not its own trace's
  // share.
  ScrubStats stats;
  switch (level) {
    case trace::TraceLevel::Generic:
      results.reserve(traces.size());
      for (Value& trace : traces) results.push_back(ScrubResult{std::move(trace), stats, level});
      return results;
    case trace::TraceLevel::FullTraces: return tl::unexpected(ScrubStageError::NerNotConfigured{});
    case trace::TraceLevel::Detailed: break;
  }
  auto scrubbed = walk_traces(std::move(traces), stats);
  if (!scrubbed) return tl::unexpected(std::move(scrubbed.error()));
  // Checks every trace before building a result, so one failing trace refuses the batch.
  for (const Value& trace : *scrubbed)
    if (auto ok = check_scrubbed(trace); !ok) return tl::unexpected(std::move(ok.error()));
  results.reserve(scrubbed->size());
  for (Value& trace : *scrubbed) results.push_back(ScrubResult{std::move(trace), stats, level});
  return results;
}

}  // namespace daskor::scrub
