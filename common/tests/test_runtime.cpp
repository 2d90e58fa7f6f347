#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

using common::Runtime;
using common::Task;

namespace {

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

}  // namespace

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

TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumes) {
  auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  auto task = [](std::shared_ptr<Runtime> r) -> Task<bool> {
    const bool on_blocking = co_await r->run_blocking([r] { return r->on_runtime_thread(); });
    co_return on_blocking && r->on_runtime_thread();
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

TEST(Runtime, DetachedFailureEndsOnlyItsTask) {
  auto rt = Runtime::create({.worker_threads = 2});
  rt->spawn([]() -> Task<void> {
    throw std::runtime_error("detached boom");
    co_return;
  }());
  std::promise<int> done;
  rt->spawn([](std::promise<int>& p) -> Task<void> {
    p.set_value(7);
    co_return;
  }(done));
  EXPECT_EQ(done.get_future().get(), 7);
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
