// The wake-up call (common/wakeup.hpp), the stop signal (common/watch.hpp)
// and the bounded fan-out channel (common/broadcast.hpp), driven from tasks
// of a real runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/broadcast.hpp"
#include "common/runtime.hpp"
#include "common/sleep.hpp"
#include "common/wakeup.hpp"
#include "common/watch.hpp"
#include "runtime_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using common::Broadcast;
using common::WatchWake;
using common::testing::eventually;

std::shared_ptr<common::Runtime> small_runtime() { return common::Runtime::create({.worker_threads = 2}); }

common::Task<bool> wait_changed(common::WatchReceiver rx) { co_return co_await rx.changed(); }

// Whether the wake-up's wait ended by a wake before `limit`.
common::Task<bool> woken_within(common::Wakeup& wakeup, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = co_await (wakeup.wait() || common::sleep_for(limit));
  co_return ended.index() == 0;
}

// A wake given while nobody waits ends the next wait at once, whatever ended
// the wait before it: none, a wake that came while it waited, or its
// cancellation (a wait raced against a time-out that won). The wait that
// needs the kept wake would otherwise run to its far limit.
TEST(Wakeup, AWakeWhileNobodyWaitsEndsTheNextWaitWhateverEndedTheOneBefore) {
  auto runtime = small_runtime();
  enum class Before { none, woken, cancelled };
  const struct {
    const char* name;
    Before before;
  } cases[] = {{"no wait before", Before::none},
               {"after a wait woken while it waited", Before::woken},
               {"after a cancelled wait", Before::cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Wakeup wakeup;
    if (c.before == Before::woken) {
      auto waiting = runtime->start_waited(woken_within(wakeup, 60s));
      ASSERT_TRUE(eventually([&] {
        wakeup.wake();
        return waiting->wait_for(1ms);
      }));
      EXPECT_TRUE(waiting->get());
    } else if (c.before == Before::cancelled) {
      EXPECT_FALSE(runtime->block_on(woken_within(wakeup, 1ms)));
    }
    wakeup.wake();
    EXPECT_TRUE(runtime->block_on(woken_within(wakeup, 60s)));
    // Kept once (wakes are not counted): the wait after it waits again.
    EXPECT_FALSE(runtime->block_on(woken_within(wakeup, 1ms)));
  }
}

TEST(Watch, AWaitingReceiverWakesOnSendAndOnClose) {
  auto runtime = small_runtime();
  // Named ends, not a structured binding: the lambdas below capture them,
  // which clang before 16 refuses for a binding.
  auto watch = common::make_watch();
  auto& tx = watch.first;
  auto& rx = watch.second;
  auto first = std::async(std::launch::async, [&runtime, r = rx] { return runtime->block_on(wait_changed(r)); });
  // Any value, also the same one, is a change.
  ASSERT_TRUE(eventually([&] {
    tx.send(false);
    return first.wait_for(1ms) == std::future_status::ready;
  }));
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(rx.value());

  // A receiver made now has seen every send so far; it wakes only on the close.
  auto fresh = tx.subscribe();
  auto second = std::async(std::launch::async, [&runtime, r = fresh] { return runtime->block_on(wait_changed(r)); });
  tx.close();
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(fresh.closed());
  EXPECT_FALSE(runtime->block_on(wait_changed(fresh)));  // closed stays closed
}

TEST(Watch, ASendBeforeTheWaitIsNotMissed) {
  auto runtime = small_runtime();
  auto [tx, rx] = common::make_watch();
  tx.send(true);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(runtime->block_on(wait_changed(rx)));
  EXPECT_TRUE(rx.value());
}

TEST(Watch, ChangedWithinTellsTheThreeEndsApart) {
  auto runtime = small_runtime();
  auto watch = common::make_watch();  // named ends, for the lambda below (clang 14)
  auto& tx = watch.first;
  auto& rx = watch.second;
  auto within = [&](std::chrono::milliseconds limit) {
    return runtime->block_on([](common::WatchReceiver* r, std::chrono::milliseconds l) -> common::Task<WatchWake> {
      co_return co_await r->changed_within(l);
    }(&rx, limit));
  };
  EXPECT_EQ(within(20ms), WatchWake::timed_out);
  tx.send(true);
  EXPECT_EQ(within(10s), WatchWake::changed);
  tx.close();
  EXPECT_EQ(within(10s), WatchWake::closed);
}

TEST(Broadcast, CapacityRoundsUpToAPowerOfTwo) {
  EXPECT_EQ(Broadcast<int>::create(1000)->capacity(), 1024u);
  EXPECT_EQ(Broadcast<int>::create(1)->capacity(), 1u);
  EXPECT_THROW(Broadcast<int>::create(0), std::invalid_argument);
}

TEST(Broadcast, ALaggingReceiverIsToldHowManyItLost) {
  auto channel = Broadcast<int>::create(4);
  auto rx = channel->subscribe();
  for (int i = 1; i <= 6; ++i) channel->send(i);
  auto got = rx.try_receive();
  ASSERT_EQ(got.kind, Broadcast<int>::Received::Kind::lagged);
  EXPECT_EQ(got.lagged, 2u);
  for (int want = 3; want <= 6; ++want) {
    got = rx.try_receive();
    ASSERT_EQ(got.kind, Broadcast<int>::Received::Kind::value);
    EXPECT_EQ(*got.value, want);
  }
  EXPECT_EQ(rx.try_receive().kind, Broadcast<int>::Received::Kind::empty);
}

TEST(Broadcast, LateSubscribersSeeOnlyLaterValuesAndClosingEndsTheStream) {
  auto runtime = small_runtime();
  auto channel = Broadcast<std::string>::create(8);
  channel->send("nobody listens");
  auto rx = channel->subscribe();
  EXPECT_EQ(rx.try_receive().kind, Broadcast<std::string>::Received::Kind::empty);
  auto waiting = std::async(std::launch::async, [&] {
    return runtime->block_on([](Broadcast<std::string>::Receiver* r) -> common::Task<std::string> {
      auto got = co_await r->receive();
      co_return got.value.value_or("");
    }(&rx));
  });
  channel->send("hello");
  EXPECT_EQ(waiting.get(), "hello");
  channel->close();
  EXPECT_EQ(rx.try_receive().kind, Broadcast<std::string>::Received::Kind::closed);
}

}  // namespace
