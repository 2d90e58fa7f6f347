// The JSON snapshots of the consumer registry and of the change feed.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/time.hpp"
#include "daskor/engine/registry_snapshots.hpp"

namespace registry_snapshots_test {

using daskor::engine::ConsumerRegistry;

// Entries come out in the map's key order, so "capture" precedes "node" although it is written
// second, while a consumer's families keep the order of their vector.
TEST(ConsumerSnapshot, EntriesByNameWithTheirTimeAndFamilies) {
  // Second 1'767'225'600 is 2026-01-01T00:00:00 UTC; 250'000'000 nanoseconds print as ".250", and
  // a zero fraction prints no fraction at all.
  const std::map<std::string, ConsumerRegistry::Entry> consumers{
      {"node", {{"vistrel", "halvick"}, common::UtcTime{1'767'225'600, 0}}},
      {"capture", {{}, common::UtcTime{1'767'225'600, 250'000'000}}},
  };
  EXPECT_EQ(daskor::engine::consumers_snapshot_json(consumers),
            R"({"capture":{"registered_at":"2026-01-01T00:00:00.250+00:00","substrates":[]},)"
            R"("node":{"registered_at":"2026-01-01T00:00:00+00:00","substrates":["vistrel","halvick"]}})");
  EXPECT_EQ(daskor::engine::consumers_snapshot_json({}), "{}");
}

TEST(ConsumerSnapshot, LiveRegistrySnapshotListsItsConsumers) {
  ConsumerRegistry registry;
  ASSERT_TRUE(registry.register_consumer("graph", {"brakkel"}).has_value());
  const std::string json = daskor::engine::consumers_snapshot_json(registry.snapshot());
  // The registration time comes from the running registry, so only the text before and after it is
  // compared; rfind from position 0 matches only at the start.
  EXPECT_EQ(json.rfind(R"({"graph":{"registered_at":")", 0), 0u) << json;
  EXPECT_NE(json.find(R"(+00:00","substrates":["brakkel"]}})"), std::string::npos) << json;
}

// The map iterates 9, 10, 18446744073709551615, but as text "10" sorts before "18…" and "9" comes
// last.
TEST(SubscriptionSnapshot, IdsAreOrderedAsDecimalText) {
  const std::map<std::uint64_t, std::string> subscriptions{
      {9, "halvick"}, {10, "vistrel"}, {18446744073709551615ull, "brakkel"}};
  EXPECT_EQ(daskor::engine::subscriptions_snapshot_json(subscriptions),
            R"({"10":"vistrel","18446744073709551615":"brakkel","9":"halvick"})");
  EXPECT_EQ(daskor::engine::subscriptions_snapshot_json({}), "{}");
}

}  // namespace registry_snapshots_test
