// The consumer registry (with the closed flag it guards) and the change feed.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "daskor/engine/registries.hpp"

namespace registries_test {

using common::log::Level;
using daskor::engine::ChangeSubscriber;
using daskor::engine::ConsumerRegistry;
using daskor::engine::RegistryError;
using daskor::engine::SubscriptionRegistry;

TEST(ConsumerRegistry, NameChecks) {
  ConsumerRegistry registry;
  auto empty = registry.register_consumer("", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "consumer name must be non-empty");
  // 256 bytes is the longest name accepted, and 257 just below is the first one refused. The pair
  // pins the limit from both sides, so an off-by-one in either direction fails here.
  EXPECT_TRUE(registry.register_consumer(std::string(256, 'a'), {}));
  auto long_name = registry.register_consumer(std::string(257, 'a'), {});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "consumer name too long (257 bytes, max 256)");
  // Bytes, not characters: 129 two-byte characters are 258 bytes.
  std::string wide;
  for (int i = 0; i < 129; ++i) wide += "\xc3\xa9";
  auto wide_name = registry.register_consumer(wide, {});
  ASSERT_FALSE(wide_name);
  EXPECT_EQ(wide_name.error().message(), "consumer name too long (258 bytes, max 256)");
}

TEST(ConsumerRegistry, SubstratesAreCheckedSortedAndDeduplicated) {
  ConsumerRegistry registry;
  // The input is neither sorted nor unique: halvick, vistrel, halvick is stored as halvick,
  // vistrel.
  ASSERT_TRUE(registry.register_consumer("node", {"halvick", "vistrel", "halvick"}));
  EXPECT_EQ(registry.snapshot().at("node").substrates, (std::vector<std::string>{"halvick", "vistrel"}));

  // Two of these families are unknown, and the error names "Brakkel", the first in the order
  // given. Matching is case-sensitive, since "brakkel" is in the list of accepted names.
  auto unknown = registry.register_consumer("node", {"vistrel", "Brakkel", "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown substrate family \"Brakkel\" — must be one of [\"vistrel\", \"vistrel_secrets\", "
            "\"vistrel_derived\", \"brakkel\", \"halvick\"]");
  EXPECT_EQ(registry.snapshot().at("node").substrates, (std::vector<std::string>{"halvick", "vistrel"}))
      << "a refused registration changes nothing";
}

TEST(ConsumerRegistry, ReRegistrationReplacesAndRefreshes) {
  ConsumerRegistry registry;
  ASSERT_TRUE(registry.register_consumer("a", {"vistrel"}));
  // The time is copied out before the second registration, so the comparison below has the old
  // value to work with.
  const auto first = registry.snapshot().at("a").registered_at;
  ASSERT_TRUE(registry.register_consumer("a", {"brakkel"}));
  const auto entry = registry.snapshot().at("a");
  EXPECT_EQ(entry.substrates, std::vector<std::string>{"brakkel"});
  // Not strictly greater: both registrations can fall within one tick of the clock and carry the
  // same time.
  EXPECT_GE(entry.registered_at, first);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(ConsumerRegistry, HoldsAtMost64Names) {
  ConsumerRegistry registry;
  // c0 to c63 take all 64 places, which makes c64 the 65th name.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(registry.register_consumer("c" + std::to_string(i), {}));
  auto full = registry.register_consumer("c64", {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "consumer registry full (64) — a consumer is likely leaking registrations without deregister_consumer()");
  // A name already held is replaced in place and needs no free slot, so the capacity check has to
  // let known names through even when the registry is full.
  EXPECT_TRUE(registry.register_consumer("c7", {"vistrel"})) << "re-registering one of the 64 still works";
  EXPECT_TRUE(registry.deregister_consumer("c7"));
  // The return value tells whether the name was there to remove. The first call freed the slot,
  // which is what lets c64 in below.
  EXPECT_FALSE(registry.deregister_consumer("c7"));
  EXPECT_TRUE(registry.register_consumer("c64", {}));
}

TEST(ConsumerRegistry, SubstrateOwnerIsTheSmallestName) {
  ConsumerRegistry registry;
  EXPECT_EQ(registry.substrate_owner("halvick"), std::nullopt);
  ASSERT_TRUE(registry.register_consumer("b-node", {"halvick"}));
  ASSERT_TRUE(registry.register_consumer("a-node", {"halvick", "vistrel"}));
  // "0-node" sorts before "a-node" but does not use halvick, so it must not win: the smallest name
  // is sought among the consumers of that family. "b-node" registered first, which shows that
  // registration order does not count.
  ASSERT_TRUE(registry.register_consumer("0-node", {"vistrel"}));
  EXPECT_EQ(registry.substrate_owner("halvick"), "a-node");
  // An unknown family has no owner here and is not an error, unlike in register_consumer.
  EXPECT_EQ(registry.substrate_owner("unknown"), std::nullopt);
}

TEST(ConsumerRegistry, CloseIsRefusedWhileConsumersRemainUnlessForced) {
  ConsumerRegistry registry;
  ASSERT_TRUE(registry.register_consumer("zeta", {}));
  ASSERT_TRUE(registry.register_consumer("alpha", {}));
  // zeta registered before alpha, yet the message lists alpha first: the names come out sorted.
  auto refused = registry.close(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "close() refused — 2 consumer(s) still registered: [alpha, zeta]. Each adapter must deregister_consumer() "
            "on teardown, or pass force=True to close anyway.");
  // A refused close must leave the flag unset, or the engine would count as closed while its
  // consumers are still registered.
  EXPECT_FALSE(registry.closed());
  ASSERT_TRUE(registry.close(true));
  EXPECT_TRUE(registry.closed());
  // The name is valid and 62 places are free, so the closed flag alone causes this refusal.
  auto late = registry.register_consumer("late", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "register_consumer on a closed engine");
  EXPECT_EQ(registry.size(), 2u) << "close does not clear registrations";
}

// Records what it was told; fails when told to.
struct RecordingSubscriber : ChangeSubscriber {
  // Borrowed from the test: the vector has to be alive whenever the feed calls notify.
  std::vector<std::string>* log;
  std::string name;
  bool fail = false;
  RecordingSubscriber(std::vector<std::string>* l, std::string n, bool f = false)
      : log(l), name(std::move(n)), fail(f) {}
  std::optional<std::string> notify(std::string_view substrate, std::string_view event_json) override {
    // Logged before the failure is reported, so a failing subscriber still leaves proof that it
    // was called.
    log->push_back(name + ":" + std::string(substrate) + ":" + std::string(event_json));
    if (fail) return "boom from " + name;
    return std::nullopt;
  }
};

TEST(SubscriptionRegistry, PublishReachesSubscribersOfTheFamilyInIdOrder) {
  SubscriptionRegistry feed;
  std::vector<std::string> log;
  // The failing subscriber gets the lowest id and so runs first. Were publish to stop at a
  // failure, "second" would never reach the log.
  auto first = feed.subscribe("brakkel", std::make_shared<RecordingSubscriber>(&log, "first", true));
  auto other = feed.subscribe("vistrel", std::make_shared<RecordingSubscriber>(&log, "other"));
  auto second = feed.subscribe("brakkel", std::make_shared<RecordingSubscriber>(&log, "second"));
  ASSERT_TRUE(first && other && second);
  EXPECT_LT(*first, *second);

  common::log::ScopedCapture capture("warn");
  // The payload is deliberately not JSON: the feed hands the text on unchanged without parsing it.
  auto called = feed.publish("brakkel", "not json at all");
  ASSERT_TRUE(called);
  EXPECT_EQ(*called, 2u) << "the failing subscriber counts";
  EXPECT_EQ(log, (std::vector<std::string>{"first:brakkel:not json at all", "second:brakkel:not json at all"}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "change-feed subscriber callback raised; continuing");
  EXPECT_EQ(*events[0].field("substrate"), "brakkel");
  EXPECT_EQ(*events[0].field("error"), "boom from first");

  // A known family without subscribers is a success with a count of 0, while the misspelt family
  // below is an error.
  auto none = feed.publish("halvick", "{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto unknown = feed.publish("Halvick", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<RegistryError::UnknownSubstrate>());
}

// Subscribes another subscriber while it is being notified.
struct SubscribingSubscriber : ChangeSubscriber {
  // A plain pointer back to the feed that holds this subscriber; a shared one would make the two
  // keep each other alive.
  SubscriptionRegistry* feed;
  std::vector<std::string>* log;
  SubscribingSubscriber(SubscriptionRegistry* f, std::vector<std::string>* l) : feed(f), log(l) {}
  // Calls back into the feed in the middle of a publish. If the feed held a non-recursive lock
  // during callbacks, this would deadlock.
  std::optional<std::string> notify(std::string_view, std::string_view) override {
    log->push_back("outer");
    (void)feed->subscribe("vistrel", std::make_shared<RecordingSubscriber>(log, "inner"));
    return std::nullopt;
  }
};

TEST(SubscriptionRegistry, SubscribersMayUseTheFeedAndLaterSubscriptionsWaitForTheNextPublish) {
  SubscriptionRegistry feed;
  std::vector<std::string> log;
  ASSERT_TRUE(feed.subscribe("vistrel", std::make_shared<SubscribingSubscriber>(&feed, &log)));
  // The count is 1 because "inner", added during this publish, is not part of it.
  EXPECT_EQ(*feed.publish("vistrel", "e1"), 1u);
  EXPECT_EQ(log, std::vector<std::string>{"outer"});
  // Two are called: the outer subscriber and the "inner" added by e1. The outer one adds another
  // "inner" during e2, which again has to wait.
  EXPECT_EQ(*feed.publish("vistrel", "e2"), 2u);
}

// Publishes again from its callback, as deep as the feed lets it.
struct RepublishingSubscriber : ChangeSubscriber {
  SubscriptionRegistry* feed;
  int* deepest;
  std::optional<RegistryError>* refusal;
  // How many notify calls of this subscriber are currently on the stack.
  int level = 0;
  RepublishingSubscriber(SubscriptionRegistry* f, int* d, std::optional<RegistryError>* r)
      : feed(f), deepest(d), refusal(r) {}
  std::optional<std::string> notify(std::string_view substrate, std::string_view) override {
    *deepest = std::max(*deepest, ++level);
    auto again = feed->publish(substrate, "{}");
    // Undone before either return, so the level is back at 0 once the outermost publish ends, even
    // after a refusal.
    --level;
    if (!again) {
      *refusal = again.error();
      // Only the innermost call gets here. The levels above it see their nested publish succeed,
      // because a subscriber's failure does not fail the publish that called it.
      return again.error().message();
    }
    return std::nullopt;
  }
};

TEST(SubscriptionRegistry, ReentrantPublishStopsAtItsDepthAndTheOuterOnesFinish) {
  SubscriptionRegistry feed;
  int deepest = 0;
  std::optional<RegistryError> refusal;
  ASSERT_TRUE(feed.subscribe("vistrel", std::make_shared<RepublishingSubscriber>(&feed, &deepest, &refusal)));
  common::log::ScopedCapture capture("warn");
  auto called = feed.publish("vistrel", "{}");
  ASSERT_TRUE(called);
  // One subscriber was called by the outermost publish; calls made by the nested ones are not
  // added.
  EXPECT_EQ(*called, 1u);
  // With the limit of 8 named in the message below, publishes 1 to 8 each reach notify and the
  // ninth is refused, so the deepest level is 8.
  EXPECT_EQ(deepest, daskor::engine::kMaxPublishDepth);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->is<RegistryError::PublishTooDeep>());
  EXPECT_EQ(refusal->message(),
            "change-feed publish nested 8 deep — a subscriber publishes from its own callback; refusing to go deeper");
  // The depth is counted per nesting, not per publish: the next one goes as deep.
  deepest = 0;
  ASSERT_TRUE(feed.publish("vistrel", "{}"));
  EXPECT_EQ(deepest, daskor::engine::kMaxPublishDepth);
}

TEST(SubscriptionRegistry, HoldsAtMost256AndNeverReusesIds) {
  SubscriptionRegistry feed;
  std::vector<std::string> log;
  std::uint64_t last = 0;
  for (int i = 0; i < 256; ++i) {
    auto id = feed.subscribe("halvick", std::make_shared<RecordingSubscriber>(&log, "s"));
    ASSERT_TRUE(id);
    last = *id;
  }
  auto full = feed.subscribe("halvick", std::make_shared<RecordingSubscriber>(&log, "s"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "subscription registry full (256) — a consumer is likely leaking subscriptions without unsubscribe()");
  // Removing the newest id is the telling case: a feed that picked the highest live id plus one
  // would hand this one out again, and the comparison below would fail.
  EXPECT_TRUE(feed.unsubscribe(last));
  EXPECT_FALSE(feed.unsubscribe(last));
  EXPECT_FALSE(feed.unsubscribe(999999));
  auto again = feed.subscribe("halvick", std::make_shared<RecordingSubscriber>(&log, "s"));
  ASSERT_TRUE(again);
  EXPECT_GT(*again, last);
  EXPECT_EQ(feed.size(), 256u);
}

TEST(SubscriptionRegistry, SnapshotListsIdsWithTheirFamily) {
  SubscriptionRegistry feed;
  std::vector<std::string> log;
  auto a = feed.subscribe("vistrel", std::make_shared<RecordingSubscriber>(&log, "a"));
  auto b = feed.subscribe("halvick", std::make_shared<RecordingSubscriber>(&log, "b"));
  ASSERT_TRUE(a && b);
  const auto snapshot = feed.snapshot();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot.at(*a), "vistrel");
  EXPECT_EQ(snapshot.at(*b), "halvick");
  // The family is checked on subscribing too, and a refused subscription leaves no entry behind.
  auto refused = feed.subscribe("nope", std::make_shared<RecordingSubscriber>(&log, "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(feed.size(), 2u);
}

}  // namespace registries_test
