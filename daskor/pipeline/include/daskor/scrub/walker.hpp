// The scrub of a trace's JSON: a depth-limited walk that rewrites every
// non-blank string value with the identifier redactions, and the two checks
// run on its result (historical-year residue and operator leak probes).
//
//   ScrubStats stats;
//   auto scrubbed = walk_trace(std::move(trace), stats);   // member names untouched
//   std::uint64_t years = 0;
//   count_year_residue(*scrubbed, years);                  // must stay 0
//   bool leaked = leak_probe_matched(*scrubbed);           // reads VISTREL_LEAK_PROBES
//
// Ownership: the walks consume the values handed over (by value) and return the
// rewritten trees; the counters are the caller's and are only added to.
// Thread-safety: safe from any thread, one set of counters per caller; the
// patterns are shared read only, and leak_probe_matched reads
// VISTREL_LEAK_PROBES on each call, so nothing may change the environment while
// it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/json.hpp"
#include "daskor/scrub/error.hpp"

namespace daskor::scrub {

struct ScrubStats {
  std::uint64_t entities_redacted = 0;
  std::uint64_t regex_redactions = 0;
  std::uint64_t fields_modified = 0;
  std::uint64_t walker_max_depth = 0;
  std::uint64_t ner_cache_hits = 0;
  std::uint64_t ner_cache_misses = 0;
  bool ner_ran = false;

  friend bool operator==(const ScrubStats&, const ScrubStats&) = default;
};

// Applies the eight redactions in order, each to the result of the one
// before, and adds their match counts to `regex_redactions`. A text that is
// not valid UTF-8 has its malformed bytes replaced by U+FFFD first.
std::string redact_identifiers(std::string_view text, std::uint64_t& regex_redactions);

enum class WalkMode : std::uint8_t {
  patterns_only,
  // Free text would also need the named-entity pass, which this build lacks:
  // the first non-blank string fails with NerNotConfigured.
  with_named_entities,
};

// Rewrites `value` (root at `depth`) in place of the tree handed over. A
// value deeper than kWalkerMaxDepth fails with WalkerDepthExceeded carrying
// its depth; counters keep what was added before a failure.
tl::expected<common::json::Value, ScrubStageError> walk(common::json::Value value, ScrubStats& stats,
                                                        std::uint64_t depth, WalkMode mode = WalkMode::patterns_only);

tl::expected<common::json::Value, ScrubStageError> walk_trace(common::json::Value trace, ScrubStats& stats,
                                                              WalkMode mode = WalkMode::patterns_only);

// Each trace from depth 0 in order, into one shared `stats`; the first
// failure drops them all.
tl::expected<std::vector<common::json::Value>, ScrubStageError> walk_traces(std::vector<common::json::Value> traces,
                                                                            ScrubStats& stats,
                                                                            WalkMode mode = WalkMode::patterns_only);

// Adds the whole-word years 1700..2023 found in the string values of
// `value` (member names excluded, any depth) to `count`. A year that starts
// right after a redaction placeholder ("[PHONE]1999") is the tail of a longer
// run of digits the redaction cut, not a year, and is not counted.
void count_year_residue(const common::json::Value& value, std::uint64_t& count);

// The probes of a VISTREL_LEAK_PROBES value: one per line feed, lines blank
// after trimming skipped, the rest lower-cased whole (blanks and a trailing
// carriage return kept).
std::vector<std::string> parse_leak_probes(std::string_view variable);

// True when a string value of `value` (member names excluded), lower-cased,
// contains one of the operator's probes. The variable is read on every call;
// unset, empty or not valid UTF-8 means no probes.
bool leak_probe_matched(const common::json::Value& value);
bool leak_probe_matched(const common::json::Value& value, const std::vector<std::string>& probes);

// Full Unicode lower-casing of UTF-8 text (malformed bytes become U+FFFD).
std::string unicode_lowercase(std::string_view text);

}  // namespace daskor::scrub
