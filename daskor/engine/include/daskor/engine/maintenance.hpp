// The engine's upkeep beside its periodic runs (ops/maintenance.hpp): the
// cut-off of a tenant's audit-chain prune, read from text, and the refold of
// the per-trace heads after event rows were written around the ingest path.
//
//   auto cutoff = parse_prune_cutoff("2025-01-01T00:00:00Z");
//   if (!cutoff) ... cutoff.error() ...
//   auto rebuilt = co_await rebuild_trace_heads(cell);   // after a bulk load
//
// parse_prune_cutoff is a pure function; rebuild_trace_heads shares the cell
// until its task completes. Both are safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "common/export.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::engine {

class EngineCell;

// The cut-off a prune takes: strict RFC 3339 (date and time separated by "T",
// "t" or a blank, an optional fraction, "Z" or a numeric offset), in UTC.
VISTREL_EXPORT tl::expected<common::UtcTime, common::TimeParseError> parse_prune_cutoff(std::string_view text);

// Folds the per-trace heads, which the trace reads page and count over, anew
// from every stored event, and refreshes the planner's statistics of them.
// Ingest folds what it writes; events written around it (a bulk load, a
// restore of the event rows) have heads only after this. One trip to the
// database lane; the fold is one transaction, so a failure (Backend
// "rebuild_trace_heads: {}") leaves the heads as they were.
common::Task<MaintenanceResult<void>> rebuild_trace_heads(std::shared_ptr<EngineCell> cell);

}  // namespace daskor::engine
