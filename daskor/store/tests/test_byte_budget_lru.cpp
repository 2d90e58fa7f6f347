// The byte-budgeted LRU map: its two limits, recency, expiry on lookup, and
// keys that are one digest with other words beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "daskor/store/analytics/byte_budget_lru.hpp"

namespace byte_budget_lru_test {

using daskor::store::ByteBudgetLru;
using daskor::store::LruDigest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

LruDigest digest(std::uint8_t n) {
  LruDigest d{};
  d[0] = n;
  return d;
}

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

const Clock::time_point t0 = Clock::time_point(1000s);

// The values present, probed without touching recency beyond what the
// probe itself does (a long TTL), in key order 1..n.
std::string present(ByteBudgetLru<int>& lru, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    if (lru.get(digest(static_cast<std::uint8_t>(i)), 1h, t0).first) out += std::to_string(i);
  return out;
}

TEST(ByteBudgetLru, EvictsTheLeastRecentlyUsedUnderEitherLimit) {
  struct Case {
    std::string name;
    std::uint64_t max_entries, max_bytes;
    std::uint64_t fourth_cost;
    std::uint64_t evicted;  // by the fourth insert
    std::string left;
  };
  // Inserts 1, 2, 3 (cost 10 each), reads 1, inserts 4.
  const Case cases[] = {
      {"entry limit takes the oldest unread", 3, 1000, 10, 1, "134"},
      {"byte limit takes as many as it needs", 10, 40, 30, 2, "14"},
      {"a cost above the budget empties the map", 10, 40, 41, 4, ""},
      {"no entries at all", 0, 1000, 10, 1, ""},
  };
  for (const Case& c : cases) {
    ByteBudgetLru<int> lru(c.max_entries, c.max_bytes);
    for (int i = 1; i <= 3; ++i) lru.insert(digest(static_cast<std::uint8_t>(i)), value(i), 10, t0);
    lru.get(digest(1), 1h, t0);
    EXPECT_EQ(lru.insert(digest(4), value(4), c.fourth_cost, t0), c.evicted) << c.name;
    EXPECT_EQ(present(lru, 4), c.left) << c.name;
    if (c.left.empty()) {
      EXPECT_EQ(lru.total_bytes(), 0u) << c.name;
    }
  }
}

TEST(ByteBudgetLru, LookupsExpireEntriesByTheirInsertTime) {
  ByteBudgetLru<int> lru(10, 100);
  lru.insert(digest(1), value(1), 5, t0);
  EXPECT_EQ(*lru.get(digest(1), 30s, t0 + 29s).first, 1);  // a hit does not renew the insert time
  auto [gone, expired] = lru.get(digest(1), 30s, t0 + 30s);
  EXPECT_FALSE(gone);
  EXPECT_TRUE(expired);
  EXPECT_EQ(lru.total_bytes(), 0u);
  auto [again, expired_again] = lru.get(digest(1), 30s, t0 + 30s);
  EXPECT_FALSE(again);
  EXPECT_FALSE(expired_again);

  lru.insert(digest(2), value(2), 5, t0);
  EXPECT_TRUE(lru.get(digest(2), 0s, t0).second);  // a zero TTL finds every entry expired
  lru.insert(digest(3), value(3), 5, t0 + 10s);
  EXPECT_EQ(*lru.get(digest(3), 1ns, t0).first, 3);  // a clock before the insert is age zero
}

TEST(ByteBudgetLru, AReplacedEntryTakesTheNewKeyRecordAndCost) {
  struct Key {
    LruDigest digest;
    std::int64_t bucket = 0;
  };
  ByteBudgetLru<int, Key> lru(10, 100);
  lru.insert(Key{digest(1), 7}, value(1), 60, t0);
  EXPECT_EQ(lru.insert(Key{digest(1), 8}, value(2), 30, t0 + 1s), 0u);
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru.total_bytes(), 30u);
  EXPECT_EQ(lru.stored_key(Key{digest(1), 0})->bucket, 8);
  EXPECT_EQ(*lru.get(Key{digest(1), 99}, 1h, t0 + 1s).first, 2);

  // A value handed out outlives its entry.
  auto held = lru.get(Key{digest(1), 0}, 1h, t0 + 1s).first;
  lru.remove(Key{digest(1), 0});
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_EQ(*held, 2);
}

}  // namespace byte_budget_lru_test
