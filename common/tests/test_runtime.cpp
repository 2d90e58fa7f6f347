#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "common/log.hpp"
#include "runtime_test_support.hpp"

using common::Runtime;
using common::RuntimeShutDown;
using common::Task;
using common::log::Level;
using common::log::ScopedCapture;
using common::testing::eventually;

namespace runtime_test {

constexpr std::string_view kRuntimeTarget = "common::runtime";

Task<int> add_after_timer(int a, int b) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return a + b;
}

Task<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsTheResult) {
  auto rt = Runtime::create({.worker_threads = 2});
  EXPECT_EQ(rt->block_on(add_after_timer(2, 3)), 5);
}

TEST(Runtime, BlockOnRethrows) {
  auto rt = Runtime::create({.worker_threads = 1});
  EXPECT_THROW(rt->block_on(throws()), std::runtime_error);
  // The runtime keeps working after a failed task.
  EXPECT_EQ(rt->block_on(add_after_timer(1, 1)), 2);
}

TEST(Runtime, BlockOnAcceptsResultsWithoutADefaultValue) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  auto rt = Runtime::create({.worker_threads = 1});
  auto task = []() -> Task<NoDefault> { co_return NoDefault(7); };
  EXPECT_EQ(rt->block_on(task()).value, 7);
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumes) {
  auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  auto task = [](std::shared_ptr<Runtime> r) -> Task<bool> {
    auto where = [r] { return r->on_runtime_thread() && r->blocking_lane()->on_lane_thread(); };
    const bool on_lane = co_await r->run_blocking(std::move(where));
    // It may resume on the lane thread that ran the job (nothing was queued
    // behind it), but always on one of the runtime's threads.
    co_return on_lane && r->on_runtime_thread();
  };
  EXPECT_TRUE(rt->block_on(task(rt)));
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  auto rt = Runtime::create({.worker_threads = 1});
  auto nested = [](std::shared_ptr<Runtime> r) -> Task<bool> {
    try {
      r->block_on(add_after_timer(1, 2));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(rt->block_on(nested(rt)));
}

// The probe the Python binding layer installs: here a thread-local flag.
thread_local bool holds_host_lock = false;
bool test_probe() noexcept { return holds_host_lock; }

TEST(Runtime, BlockOnWhileHoldingTheHostLockIsRefused) {
  auto rt = Runtime::create({.worker_threads = 1});
  common::set_host_lock_probe(&test_probe);
  holds_host_lock = true;
  EXPECT_THROW(
      {
        try {
          rt->block_on(add_after_timer(1, 2));
        } catch (const std::logic_error& e) {
          EXPECT_NE(std::string(e.what()).find("interpreter lock"), std::string::npos) << e.what();
          throw;
        }
      },
      std::logic_error);
  holds_host_lock = false;
  EXPECT_EQ(rt->block_on(add_after_timer(1, 2)), 3);
  common::set_host_lock_probe(nullptr);
}

TEST(Runtime, DetachedFailureGoesToTheLoggerAndEndsOnlyItsTask) {
  ScopedCapture capture("error");
  auto rt = Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt->spawn(
      []() -> Task<void> {
        throw std::runtime_error("detached boom");
        co_return;
      }(),
      {.name = "ingest batch 7"}));
  std::promise<int> done;
  rt->spawn([](std::promise<int>& p) -> Task<void> {
    p.set_value(7);
    co_return;
  }(done));
  EXPECT_EQ(done.get_future().get(), 7);
  ASSERT_TRUE(eventually([&] { return capture.count(Level::Error, kRuntimeTarget) == 1; }));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "detached task failed");
  ASSERT_NE(events[0].field("task"), nullptr);
  EXPECT_EQ(*events[0].field("task"), "ingest batch 7");
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "detached boom");
}

TEST(Runtime, LiveTasksCountsStartedTasksUntilTheyEnd) {
  auto rt = Runtime::create({.worker_threads = 1});
  common::testing::Gate gate;
  auto wait_for_gate = [&gate]() { gate.wait(); };
  rt->spawn([](std::shared_ptr<Runtime> r, std::function<void()> wait) -> Task<void> {
    co_await r->run_blocking(std::move(wait));
  }(rt, wait_for_gate));
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 1; }));
  gate.open();
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
}

TEST(Runtime, LastReferenceDroppedInsideItsOwnTaskShutsDownElsewhere) {
  std::promise<void> released;
  auto released_future = released.get_future();
  {
    auto rt = Runtime::create({.worker_threads = 2});
    rt->spawn([](std::shared_ptr<Runtime> self, std::promise<void>& p) -> Task<void> {
      self.reset();  // may be the last reference, on a worker thread
      p.set_value();
      co_return;
    }(rt, released));
    rt.reset();
  }
  EXPECT_EQ(released_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace runtime_test
