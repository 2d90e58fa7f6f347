// Per-entry conversions that the report builders apply to whole collections
// in one pass: the share of each key in a total, the figures of each group of
// scored items, and the filing of report records under their keys.
//
//   auto shares = share_of_total({{"a", 1}, {"b", 3}}, 4);     // {"a": 0.25, "b": 0.75}
//   auto groups = group_summary(items_by_agent);               // ascending key order
//   auto by_key = index_records_by_key(records, [](const R& r) { return r.key; });
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace daskor::store {

// Each count over the total, as 64-bit floating point; every share is 0.0
// when the total is 0 (never a division by zero, never NaN).
std::map<std::string, double> share_of_total(const std::map<std::string, std::int64_t>& counts, std::int64_t total);

// One item of a group: two scores, either of which may be missing.
struct ScoredItem {
  std::optional<double> first;
  std::optional<double> second;
};

struct GroupSummary {
  std::string key;
  std::size_t item_count = 0;
  double first_mean = 0.0;       // over the items that have a first score; 0.0 when none has
  double second_mean = 0.0;      // likewise for the second score
  std::size_t scored_count = 0;  // items with at least one score
  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

// The figures of each group, in ascending key order.
std::vector<GroupSummary> group_summary(const std::map<std::string, std::vector<ScoredItem>>& groups);

// A copy of each record filed under key_of(record), in list order, so that of
// two records under one key the later one stays.
template <class Record, class KeyOf>
std::unordered_map<std::string, Record> index_records_by_key(const std::vector<Record>& records, KeyOf key_of) {
  std::unordered_map<std::string, Record> by_key;
  by_key.reserve(records.size());
  for (const Record& record : records) by_key.insert_or_assign(std::string(key_of(record)), record);
  return by_key;
}

}  // namespace daskor::store
