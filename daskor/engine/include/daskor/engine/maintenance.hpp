// What the engine's upkeep operations (ops/maintenance.hpp) read from text:
// the cut-off of a tenant's audit-chain prune.
//
//   auto cutoff = parse_prune_cutoff("2025-01-01T00:00:00Z");
//   if (!cutoff) ... cutoff.error() ...
//
// A pure function; safe from any thread.
#pragma once

#include <string_view>

#include "common/export.hpp"
#include "common/time.hpp"

namespace daskor::engine {

// The cut-off a prune takes: strict RFC 3339 (date and time separated by "T",
// "t" or a blank, an optional fraction, "Z" or a numeric offset), in UTC.
VISTREL_EXPORT tl::expected<common::UtcTime, common::TimeParseError> parse_prune_cutoff(std::string_view text);

}  // namespace daskor::engine
