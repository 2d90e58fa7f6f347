// Pieces of SQL text the read side builds from values it already holds:
//
//   numbered_placeholders(3, 5)                  // {"?3", "?4", "?5"}
//   quoted_cohort_labels({"self", "family"})     // {"'self'", "'family'"}
//   like_prefix_pattern(R"(50%_a\)")            // R"(50\%\_a\\%)"
//
// Cohort labels end up inside the statement text, so each one is checked
// against the closed cohort-scope vocabulary here, whoever the caller is:
// any other text (a quote, a blank, another case) is refused, never spliced.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "daskor/errors.hpp"

namespace daskor::rules {

// "?first" ... "?last", ascending; empty when first > last.
std::vector<std::string> numbered_placeholders(std::uint64_t first, std::uint64_t last);

// Every label between single quotes, in order; InvalidCohortScope with the
// first label outside the vocabulary.
common::Result<std::vector<std::string>, ScopeRefusalReason> quoted_cohort_labels(std::span<const std::string> labels);

// The LIKE pattern (escape character a backslash) that matches every text
// beginning with `prefix` as written: its backslashes, percent signs and
// underscores escaped, then one "%". Bound as a value, so a prefix steers
// nothing but the comparison.
std::string like_prefix_pattern(std::string_view prefix);

}  // namespace daskor::rules
