/*
 * Turns raw counts and scored items into report figures, returned in the key order of the input
 * maps.
 */
#include "daskor/store/analytics/report_conversions.hpp"

namespace daskor::store {

// With total 4, counts of 1 and 3 become 0.25 and 0.75; a zero total gives 0.0 instead of
// dividing.
std::map<std::string, double> share_of_total(const std::map<std::string, std::int64_t>& counts, std::int64_t total) {
  std::map<std::string, double> shares;
  for (const auto& [key, count] : counts)
    shares.emplace(key, total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total));
  return shares;
}

std::vector<GroupSummary> group_summary(const std::map<std::string, std::vector<ScoredItem>>& groups) {
  std::vector<GroupSummary> summaries;
  summaries.reserve(groups.size());
  for (const auto& [key, items] : groups) {
    GroupSummary summary{key, items.size()};
    double first_sum = 0.0;
    double second_sum = 0.0;
    std::size_t firsts = 0;
    std::size_t seconds = 0;
    // Each score has its own divisor, so a missing score does not pull its mean down: firsts of 2,
    // none and 4 average 3.
    for (const ScoredItem& item : items) {
      if (item.first) {
        first_sum += *item.first;
        ++firsts;
      }
      if (item.second) {
        second_sum += *item.second;
        ++seconds;
      }
      // An item with both scores counts once.
      if (item.first || item.second) ++summary.scored_count;
    }
    // With no scores, the mean keeps its initial value.
    if (firsts > 0) summary.first_mean = first_sum / static_cast<double>(firsts);
    if (seconds > 0) summary.second_mean = second_sum / static_cast<double>(seconds);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

}  // namespace daskor::store
