// The event bus, the reachability tracker and the metrics: their bounds and
// what each reader sees.
#include <gtest/gtest.h>

#include "wendril/runtime/events.hpp"
#include "wendril/runtime/reachability.hpp"

namespace {

using namespace std::chrono_literals;
using wendril::runtime::EventBus;
using wendril::runtime::EventCategory;
using wendril::runtime::NetworkEvent;
using wendril::runtime::ReachabilityOutcome;
using wendril::runtime::ReachabilityTracker;
using ReceivedKind = EventBus::Channel::Received::Kind;

// Builds an info event that differs from its siblings only in its measurement, so a test that
// publishes several can tell by the number which one it reads back.
NetworkEvent pressure(double value) {
  return NetworkEvent::resource_pressure("durable_queue_depth", "count", wendril::runtime::EventSeverity::info, value,
                                         "m");
}

// All three channels subscribe before anything is published, since a channel hands a reader only
// what comes after it subscribed. One event published as a resource must then reach the resources
// channel and the union, and leave the paths channel empty.
TEST(EventBus, EachCategoryAndTheUnionSeeWhatIsPublishedThere) {
  auto bus = *EventBus::create(8);
  auto all = bus->subscribe(EventCategory::all);
  auto resources = bus->subscribe(EventCategory::resources);
  auto paths = bus->subscribe(EventCategory::paths);
  // The score 0.0 and the threshold 0.5 come back inside the message, the score written as a bare
  // 0, so the text checked below pins the number formatting too.
  bus->publish_resource(NetworkEvent::trust_short_circuited("peer-x", 0.0, 0.5));
  auto got = resources.try_receive();
  ASSERT_EQ(got.kind, ReceivedKind::value);
  EXPECT_EQ(got.value->message, "trust short-circuit: sender scored 0 below threshold 0.5");
  EXPECT_EQ(got.value->severity, wendril::runtime::EventSeverity::warning);
  EXPECT_EQ(got.value->unit, "ratio");
  EXPECT_EQ(got.value->resource_kind, "trust_short_circuit");
  EXPECT_EQ(got.value->peer_key_id, "peer-x");
  EXPECT_EQ(all.try_receive().kind, ReceivedKind::value);
  EXPECT_EQ(paths.try_receive().kind, ReceivedKind::empty);
  EXPECT_EQ(wendril::runtime::kind_name(got.value->kind), "TrustShortCircuited");
}

// A capacity must lie in 1 to 65536, and one that is no power of two is rounded up to the next. A
// reader that falls behind is first told how many events it lost, then reads on from the oldest
// one still held.
TEST(EventBus, IsBoundedAndTellsALaggingSubscriberWhatItMissed) {
  EXPECT_EQ(EventBus::create(0).error(),
            wendril::model::wendril_error::Config{"event_channel_capacity must be at least 1"});
  // The refusal names the bound it enforces.
  EXPECT_EQ(EventBus::create(65537).error(),
            wendril::model::wendril_error::Config{"event_channel_capacity 65537 exceeds 65536"});
  // 1000 becomes 1024, the next power of two. The 4 used below is one already, so the counts that
  // follow are exact.
  EXPECT_EQ((*EventBus::create(1000))->capacity(), 1024u);
  auto bus = *EventBus::create(4);
  auto late = bus->subscribe(EventCategory::resources);
  // Six events go into room for four: 1 and 2 are overwritten, 3 to 6 stay. The first receive
  // therefore answers lagged with 2, and the second gives the event measuring 3.
  for (int i = 1; i <= 6; ++i) bus->publish_resource(pressure(i));
  auto got = late.try_receive();
  ASSERT_EQ(got.kind, ReceivedKind::lagged);
  EXPECT_EQ(got.lagged, 2u);
  got = late.try_receive();
  ASSERT_EQ(got.kind, ReceivedKind::value);
  EXPECT_EQ(got.value->measurement, 3.0);
  auto after = bus->subscribe(EventCategory::resources);
  EXPECT_EQ(after.try_receive().kind, ReceivedKind::empty);  // nothing from before it subscribed
}

// Two separate limits are tried, each under its own peer so that neither disturbs the other's
// count: the age of an attempt against the 300 second window, and the number of attempts one key
// may hold.
TEST(Reachability, TheWindowAndThePerKeyBoundTrimTheOldestAttempts) {
  auto tracker = *ReachabilityTracker::create(300);
  const auto t = common::utc_now();
  tracker->record("p", "mem", ReachabilityOutcome::success(), *t.plus(-400s));
  // An attempt exactly as old as the window no longer counts, just as the one 400 seconds old does
  // not.
  tracker->record("p", "mem", ReachabilityOutcome::success(), *t.plus(-300s));
  tracker->record("p", "mem", ReachabilityOutcome::failure("unreachable"), t);
  auto s = tracker->peer_snapshot("p").at("mem");
  EXPECT_EQ(s.attempts, 1u);  // only the newest is in the window now
  // These share one instant inside the window, so age trims none of them; the limit of 10000
  // attempts for a key is what takes 10001 down by one.
  for (int i = 0; i < 10001; ++i) tracker->record("q", "mem", ReachabilityOutcome::success(), t);
  EXPECT_EQ(tracker->peer_snapshot("q").at("mem").attempts, 10000u);
  // At the limit a new attempt is still taken and an old one goes: the count stays at 10000 while
  // the last error is already the new one.
  tracker->record("q", "mem", ReachabilityOutcome::failure("timeout"), t);
  s = tracker->peer_snapshot("q").at("mem");
  EXPECT_EQ(s.attempts, 10000u);
  EXPECT_EQ(s.last_error, "timeout");
  // A peer never recorded gives an empty map, so calling at("mem") on it would throw.
  EXPECT_TRUE(tracker->peer_snapshot("unknown").empty());
}

// With room for three keys, recording a again moves it behind b and c without using another place.
// The order is then b, c, a, and d pushes out b. The count of 2 for a shows that its history
// survived.
TEST(Reachability, KeepsAtMostItsKeyLimitDroppingTheLeastRecentlyRecorded) {
  auto tracker = *ReachabilityTracker::create(300, 3);
  for (const char* peer : {"a", "b", "c"}) tracker->record_now(peer, "mem", ReachabilityOutcome::success());
  tracker->record_now("a", "mem", ReachabilityOutcome::success());  // a is now the most recent
  tracker->record_now("d", "mem", ReachabilityOutcome::success());  // b goes
  EXPECT_EQ(tracker->key_count(), 3u);
  EXPECT_TRUE(tracker->peer_snapshot("b").empty());
  EXPECT_EQ(tracker->peer_snapshot("a").at("mem").attempts, 2u);
  EXPECT_TRUE(ReachabilityTracker::create(wendril::runtime::kMaxWindowSeconds + 1)
                  .error()
                  .is<wendril::model::wendril_error::Config>());
  EXPECT_EQ(ReachabilityTracker::create(300, 0).error(),
            wendril::model::wendril_error::Config{"reachability_max_keys must be at least 1"});
}

// Three successes and one failure make 3 / 4 = 0.75. Labels join their parts with a colon: peer
// and transport for the ratio, transport and code for failures.
TEST(Reachability, RatiosAndMetricLabels) {
  auto tracker = *ReachabilityTracker::create(300);
  for (int i = 0; i < 3; ++i) tracker->record_now("p", "telvane", ReachabilityOutcome::success());
  tracker->record_now("p", "telvane", ReachabilityOutcome::failure("unreachable"));
  wendril::runtime::WendrilMetrics metrics;
  metrics.refresh_reachability(*tracker);
  metrics.record_send_failure("telvane", "unreachable");
  auto snap = metrics.snapshot();
  EXPECT_DOUBLE_EQ(snap.peer_reachability_ratio.at("p:telvane"), 0.75);
  EXPECT_EQ(snap.send_failures_total.at("telvane:unreachable"), 1u);
  // A delivery class whose depth was not set has no entry in the snapshot, while asking for it
  // directly answers 0; a reader of the snapshot must allow for the missing key.
  EXPECT_FALSE(snap.durable_queue_depth.contains("mandatory"));
  EXPECT_EQ(metrics.durable_queue_depth(wendril::runtime::DeliveryClass::mandatory), 0u);
}

// Refusal codes come from peers: past the family's bound they share one label.
TEST(Metrics, LabelsAPeerChoosesAreBounded) {
  // The first kMetricFamilyMaxKeys codes each get a label of their own, and the 50 after them are
  // counted under "other". The map therefore ends one entry larger than the bound, and no failure
  // goes uncounted.
  wendril::runtime::WendrilMetrics metrics;
  for (std::size_t i = 0; i < wendril::runtime::kMetricFamilyMaxKeys + 50; ++i)
    metrics.record_send_failure("http", "code-" + std::to_string(i));
  auto failures = metrics.snapshot().send_failures_total;
  EXPECT_EQ(failures.size(), wendril::runtime::kMetricFamilyMaxKeys + 1);
  EXPECT_EQ(failures.at("other"), 50u);
}

// The peers whose acknowledgements had no address: each is told once (its
// first count answers true), and the peers told stay within the family's
// bound, the rest counted together and told once between them.
TEST(Metrics, UnaddressedPeersAreToldOnceWithinTheBound) {
  // In each round the first kMost peers have their own entry and the last 50 fall to "other". Two
  // rounds give peer-0 a count of 2 and "other" 2 * 50 = 100. Only the first round tells anything:
  // kMost peers, plus once for "other".
  wendril::runtime::WendrilMetrics metrics;
  constexpr std::size_t kMost = wendril::runtime::kMetricFamilyMaxKeys;
  std::size_t told = 0;
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < kMost + 50; ++i)
      if (metrics.record_unaddressed_acknowledgement("peer-" + std::to_string(i))) ++told;
  EXPECT_EQ(told, kMost + 1);
  const auto counted = metrics.snapshot().unaddressed_acknowledgements_total;
  EXPECT_EQ(counted.size(), kMost + 1);
  EXPECT_EQ(counted.at("peer-0"), 2u);
  EXPECT_EQ(counted.at("other"), 100u);
}

}  // namespace
