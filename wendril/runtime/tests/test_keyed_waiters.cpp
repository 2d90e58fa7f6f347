// Waiting on one key of a table: who wakes, what a wake before the wait
// does, and that a wait ended by its deadline or by cancellation leaves no
// place behind.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "common/runtime.hpp"
#include "common/sleep.hpp"
#include "runtime_test_support.hpp"
#include "wendril/runtime/keyed_waiters.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::eventually;
using Waiters = wendril::runtime::KeyedWaiters<int>;
using Clock = std::chrono::steady_clock;

// Waits once on `key`, holding its place only for that wait.
common::Task<bool> wait_once(Waiters& table, int key, Clock::duration limit) {
  Waiters::Place place(table, key);
  co_return co_await place.wait_until(Clock::now() + limit);
}

class KeyedWaitersTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::Runtime> runtime_ = common::Runtime::create({.worker_threads = 2});
  Waiters table_;

  std::future<bool> waiting(int key, Clock::duration limit) {
    return std::async(std::launch::async,
                      [this, key, limit] { return runtime_->block_on(wait_once(table_, key, limit)); });
  }
};

TEST_F(KeyedWaitersTest, AWakeEndsEveryWaitOnItsKeyAndNoOther) {
  // An hour: a waiter that a wake misses holds the test until ctest's limit.
  std::vector<std::future<bool>> on_one;
  for (int i = 0; i < 3; ++i) on_one.push_back(waiting(1, 1h));
  auto on_two = waiting(2, 300ms);
  ASSERT_TRUE(eventually([&] { return table_.size() == 4; }));
  table_.wake(1);
  for (auto& f : on_one) EXPECT_TRUE(f.get());
  // Key 2's waiter saw none of it: it sleeps until its own deadline.
  EXPECT_FALSE(on_two.get());
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(KeyedWaitersTest, AWakeAfterThePlaceIsTakenIsKeptForTheWait) {
  // The change a waiter looked for lands between its look and its wait.
  const bool woke = runtime_->block_on([](Waiters& table) -> common::Task<bool> {
    Waiters::Place place(table, 7);
    table.wake(7);
    co_return co_await place.wait_until(Clock::now() + 1h);
  }(table_));
  EXPECT_TRUE(woke);
}

TEST_F(KeyedWaitersTest, AWakeWithNobodyWaitingIsNotKept) {
  table_.wake(5);
  EXPECT_FALSE(runtime_->block_on(wait_once(table_, 5, 50ms)));
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(KeyedWaitersTest, ADeadlineAlreadyPassedAnswersAtOnce) {
  EXPECT_FALSE(runtime_->block_on(wait_once(table_, 5, -1s)));
}

TEST_F(KeyedWaitersTest, ACancelledWaitGivesUpItsPlace) {
  // As a send is cancelled by its caller's time limit: the wait loses the race.
  const auto which = runtime_->block_on([](Waiters& table) -> common::Task<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (wait_once(table, 3, 1h) || common::sleep_for(20ms));
    co_return raced.index();
  }(table_));
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(table_.size(), 0u);
  table_.wake(3);  // nothing left to wake
}

TEST_F(KeyedWaitersTest, WakeOneWakesTheLongestWaitingAndAnUnusedWakeMovesOn) {
  // Three waiters in turn on one key, each for an hour.
  auto first = std::make_unique<Waiters::Place>(table_, 4);
  auto second = waiting(4, 1h);
  ASSERT_TRUE(eventually([&] { return table_.size() == 2; }));
  auto third = waiting(4, 1h);
  ASSERT_TRUE(eventually([&] { return table_.size() == 3; }));
  // The first is woken but gives up before acting on it: the wake goes to
  // the next in line, and only to it.
  table_.wake_one(4);
  first.reset();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  table_.wake_one(4);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
