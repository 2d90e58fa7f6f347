#include "daskor/rules/query_support.hpp"

#include <fmt/format.h>

#include "daskor/rules/vocabularies.hpp"

namespace daskor::rules {

std::vector<std::string> numbered_placeholders(std::uint64_t first, std::uint64_t last) {
  std::vector<std::string> placeholders;
  if (first > last) return placeholders;
  placeholders.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::uint64_t n = first;; ++n) {
    placeholders.push_back(fmt::format("?{}", n));
    if (n == last) break;  // also ends a range that reaches the largest number
  }
  return placeholders;
}

common::Result<std::vector<std::string>, ScopeRefusalReason> quoted_cohort_labels(std::span<const std::string> labels) {
  std::vector<std::string> quoted;
  quoted.reserve(labels.size());
  for (const std::string& label : labels) {
    if (!is_cohort_scope_label(label))
      return common::unexpected(ScopeRefusalReason(ScopeRefusalReason::InvalidCohortScope{label}));
    quoted.push_back(fmt::format("'{}'", label));
  }
  return quoted;
}

std::string like_prefix_pattern(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace daskor::rules
