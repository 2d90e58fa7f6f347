// Shutdown: every awaiter gets its result or the shutdown error, none hangs,
// none is lost; shutdown is idempotent and safe from the runtime's own threads.
#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "runtime_test_support.hpp"

namespace common {
namespace runtime_shutdown_test {

using namespace std::chrono_literals;
using log::Level;
using log::ScopedCapture;
using testing::block_on_elsewhere;
using testing::eventually;
using testing::finishes;
using testing::Gate;
using testing::Outcome;

constexpr std::string_view kRuntimeTarget = "common::runtime";

Task<int> run_on(std::shared_ptr<BlockingLane> lane, std::function<int()> job) {
  co_return co_await lane->run(std::move(job));
}

Task<int> sleep_then(std::chrono::milliseconds how_long, int value) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return value;
}

Task<void> nothing() { co_return; }

std::future<void> shutdown_elsewhere(std::shared_ptr<Runtime> runtime) {
  return std::async(std::launch::async, [runtime] { runtime->shutdown(); });
}

// One lane of one thread with room for two queued jobs: a blocked job runs,
// two jobs wait in the queue and a fourth waits for room. Each comes from a
// host thread of its own.
class LaneBacklog {
 public:
  explicit LaneBacklog(std::shared_ptr<Runtime> runtime)
      : runtime_(std::move(runtime)), lane_(runtime_->make_lane("backlog", {.threads = 1, .queue_capacity = 2})) {
    auto blocked = [this] {
      blocked_started_ = true;
      return gate_.wait() ? 100 : -1;
    };
    outcomes_.push_back(block_on_elsewhere(runtime_, [lane = lane_, blocked] { return run_on(lane, blocked); }));
    EXPECT_TRUE(eventually([&] { return blocked_started_.load(); }));
    for (int value : {101, 102, 103}) {
      auto quick = [value] { return value; };
      outcomes_.push_back(block_on_elsewhere(runtime_, [lane = lane_, quick] { return run_on(lane, quick); }));
    }
    EXPECT_TRUE(eventually([&] { return lane_->queued() == 2 && lane_->waiting_for_room() == 1; }));
  }

  void release() { gate_.open(); }
  std::vector<std::future<Outcome>>& outcomes() { return outcomes_; }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<BlockingLane> lane_;
  Gate gate_;
  std::atomic<bool> blocked_started_{false};
  std::vector<std::future<Outcome>> outcomes_;
};

TEST(RuntimeShutdown, RunningAndQueuedWorkFinishesWithinTheGrace) {
  auto runtime = Runtime::create({.worker_threads = 2, .shutdown_grace = testing::kSafetyLimit});
  LaneBacklog backlog(runtime);
  auto shutdown = shutdown_elsewhere(runtime);
  ASSERT_TRUE(eventually([&] { return !runtime->accepting(); }));
  EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout) << "shutdown waits for the work in progress";

  backlog.release();
  std::vector<std::string> results;
  for (auto& outcome : backlog.outcomes()) {
    ASSERT_TRUE(finishes(outcome));
    const Outcome o = outcome.get();
    EXPECT_TRUE(o.ok) << o.text;
    results.push_back(o.text);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"100", "101", "102", "103"}));
  ASSERT_TRUE(finishes(shutdown));
}

TEST(RuntimeShutdown, AfterTheGraceQueuedJobsFailAndTheRunningOneDeliversItsResult) {
  auto runtime = Runtime::create({.worker_threads = 2, .shutdown_grace = 20ms});
  LaneBacklog backlog(runtime);
  auto shutdown = shutdown_elsewhere(runtime);

  // The three jobs that never started fail with the shutdown error ...
  auto& outcomes = backlog.outcomes();
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    ASSERT_TRUE(finishes(outcomes[i]));
    const Outcome o = outcomes[i].get();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "runtime shut down");
  }
  // ... while the running one holds the shutdown until it returns, and its
  // caller gets its result.
  EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout);
  backlog.release();
  ASSERT_TRUE(finishes(outcomes[0]));
  const Outcome first = outcomes[0].get();
  EXPECT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, "100");
  ASSERT_TRUE(finishes(shutdown));
}

// Waits an hour for whichever of two timers fires first: cancelled, both
// waits end with operation_aborted, which Asio's race reports as
// multiple_exceptions.
Task<int> first_of_two_sleeps() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (sleep_then(1h, 1) || sleep_then(1h, 2));
  co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
}

// Whatever a waited task that shutdown cancelled ends with, its caller is
// told the runtime shut down.
struct CancelledWait {
  const char* name;
  Task<int> (*make)();
  friend void PrintTo(const CancelledWait& wait, std::ostream* out) { *out << wait.name; }
};

class RuntimeCancelledWaitTest : public ::testing::TestWithParam<CancelledWait> {};

TEST_P(RuntimeCancelledWaitTest, AfterTheGraceItsCallerIsToldTheRuntimeShutDown) {
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 20ms});
  auto waiting = block_on_elsewhere(runtime, GetParam().make);
  ASSERT_TRUE(eventually([&] { return runtime->live_tasks() == 1; }));
  runtime->shutdown();
  ASSERT_TRUE(finishes(waiting));
  const Outcome o = waiting.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "runtime shut down");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RuntimeCancelledWaitTest,
    ::testing::Values(CancelledWait{"OneTimer", [] { return sleep_then(1h, 1); }},
                      CancelledWait{"ARaceOfTwoTimers", &first_of_two_sleeps}),
    [](const ::testing::TestParamInfo<CancelledWait>& param_info) { return std::string(param_info.param.name); });

// A waited task that only waits is cancelled as shutdown begins: an hour of
// grace does not hold it, and its caller hears that the runtime shut down.
TEST(RuntimeShutdown, AWaitedTaskThatOnlyWaitsEndsAsShutdownBegins) {
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 1h});
  auto waiter = runtime->start_waited(first_of_two_sleeps(), AtShutdown::cancel);
  ASSERT_TRUE(eventually([&] { return runtime->live_tasks() == 1; }));
  auto shutdown = shutdown_elsewhere(runtime);
  ASSERT_TRUE(finishes(shutdown));
  ASSERT_TRUE(waiter->wait_for(0ms));
  EXPECT_THROW(waiter->get(), RuntimeShutDown);
}

// A caller that stops waiting ends its wait with its own error at once and
// stops the task, which ends without a word in the log.
TEST(RuntimeWaits, ACallerThatStopsWaitingEndsTheWaitAndTheTask) {
  ScopedCapture capture("debug");
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 1h});
  auto waiter = runtime->start_waited(first_of_two_sleeps());
  ASSERT_TRUE(eventually([&] { return runtime->live_tasks() == 1; }));
  waiter->fail(std::make_exception_ptr(std::runtime_error("the transport closed")));
  waiter->cancel_task();
  ASSERT_TRUE(waiter->wait_for(0ms));
  try {
    waiter->get();
    ADD_FAILURE() << "the wait returned a value";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the transport closed");
  }
  ASSERT_TRUE(eventually([&] { return runtime->live_tasks() == 0; }));
  waiter->cancel_task();  // once the task has ended: nothing
  EXPECT_EQ(capture.count(Level::Warn, kRuntimeTarget) + capture.count(Level::Error, kRuntimeTarget), 0u);
}

// Waits an hour, or until it is cancelled, then notes in `saw` whether the
// cancellation was shutdown's (1) or not (0); `then_await`: awaits once more
// after it, as a task that does not give its work up does.
Task<void> note_cancellation(std::shared_ptr<std::atomic<int>> saw, bool then_await) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  saw->store(Runtime::cancelled_at_shutdown(co_await boost::asio::this_coro::cancellation_state) ? 1 : 0);
  if (then_await) co_await nothing();
}

// A task may tell shutdown's cancellation (once the grace is over) from its
// awaiter's, to end quietly on it; one that ends in it all the same, doing
// work that should finish, is still warned of.
TEST(RuntimeShutdown, ATaskTellsShutdownsCancellationFromItsAwaitersAndOneThatEndsInItIsWarnedOf) {
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 20ms});
  auto by_awaiter = std::make_shared<std::atomic<int>>(-1);
  runtime->block_on([](std::shared_ptr<std::atomic<int>> saw) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await (note_cancellation(saw, false) || sleep_then(1ms, 0));
  }(by_awaiter));
  EXPECT_EQ(by_awaiter->load(), 0);

  auto by_shutdown = std::make_shared<std::atomic<int>>(-1);
  ASSERT_TRUE(runtime->spawn(note_cancellation(by_shutdown, true), {.name = "ingest"}));
  ASSERT_TRUE(eventually([&] { return runtime->live_tasks() == 1; }));
  ScopedCapture capture("warn");
  runtime->shutdown();
  EXPECT_EQ(by_shutdown->load(), 1);
  EXPECT_TRUE(capture.contains(Level::Warn, kRuntimeTarget, "detached task cancelled at shutdown before it finished"));
}

TEST(RuntimeShutdown, BackgroundTasksAreCancelledAtOnce) {
  ScopedCapture capture("debug");
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 1h});
  auto loop = []() -> Task<void> {
    for (;;) co_await sleep_then(1h, 0);
  };
  ASSERT_TRUE(runtime->spawn(loop(), {.name = "eviction sweeper", .at_shutdown = AtShutdown::cancel}));
  ASSERT_TRUE(eventually([&] { return runtime->live_tasks() == 1; }));
  // With an hour of grace, only the cancellation can end this shutdown.
  auto shutdown = shutdown_elsewhere(runtime);
  ASSERT_TRUE(finishes(shutdown));
  EXPECT_TRUE(capture.contains(Level::Debug, kRuntimeTarget, "background task cancelled at shutdown"));
  EXPECT_EQ(capture.count(Level::Error, kRuntimeTarget), 0u);
}

TEST(RuntimeShutdown, ADetachedTaskFinishesDuringTheDrainAndMayStartChildren) {
  auto runtime = Runtime::create({.worker_threads = 2, .shutdown_grace = testing::kSafetyLimit});
  auto lane = runtime->make_lane("ingest", {});
  Gate gate;
  std::atomic<bool> child_ran{false};
  std::atomic<bool> parent_done{false};
  auto ingest = [](std::shared_ptr<Runtime> r, std::shared_ptr<BlockingLane> l, Gate& g, std::atomic<bool>& child,
                   std::atomic<bool>& done) -> Task<void> {
    auto wait = [&g] { return g.wait() ? 1 : 0; };
    co_await l->run(std::move(wait));
    const bool admitted = r->spawn(
        [](std::atomic<bool>& flag) -> Task<void> {
          flag = true;
          co_return;
        }(child),
        {.name = "ingest follow-up"});
    done = admitted;
  };
  ASSERT_TRUE(runtime->spawn(ingest(runtime, lane, gate, child_ran, parent_done), {.name = "ingest"}));
  auto shutdown = shutdown_elsewhere(runtime);
  ASSERT_TRUE(eventually([&] { return !runtime->accepting(); }));
  EXPECT_FALSE(runtime->spawn(nothing())) << "new work from outside is refused while draining";
  gate.open();
  ASSERT_TRUE(finishes(shutdown));
  EXPECT_TRUE(parent_done.load());
  EXPECT_TRUE(child_ran.load());
}

// ---------------------------------------------------------------------------
// Submissions after shutdown are refused with a clear error.

struct Refusal {
  const char* name;
  std::function<std::string(std::shared_ptr<Runtime>, std::shared_ptr<BlockingLane>)> submit;
};

class RuntimeRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RuntimeRefusalTest, AfterShutdown) {
  ScopedCapture capture("warn");
  auto runtime = Runtime::create({.worker_threads = 1});
  auto lane = runtime->make_lane("closed", {});
  runtime->shutdown();
  EXPECT_FALSE(runtime->accepting());
  EXPECT_TRUE(lane->closed());
  EXPECT_EQ(GetParam().submit(runtime, lane), "runtime shut down");
}

std::string what_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(accepted)";
}

INSTANTIATE_TEST_SUITE_P(
    Submissions, RuntimeRefusalTest,
    ::testing::Values(
        Refusal{"block_on", [](auto runtime, auto) { return what_of([&] { runtime->block_on(sleep_then(1ms, 1)); }); }},
        Refusal{"make_lane", [](auto runtime, auto) { return what_of([&] { runtime->make_lane("late", {}); }); }},
        Refusal{"run_blocking_on_another_runtime",
                [](auto runtime, auto) {
                  // The closed lane refuses a job whoever awaits it.
                  auto other = Runtime::create({.worker_threads = 1});
                  return what_of([&] { other->block_on(run_on(runtime->blocking_lane(), [] { return 1; })); });
                }},
        Refusal{"lane_run",
                [](auto, auto lane) {
                  auto other = Runtime::create({.worker_threads = 1});
                  return what_of([&] { other->block_on(run_on(lane, [] { return 1; })); });
                }},
        Refusal{"spawn",
                [](auto runtime, auto) {
                  ScopedCapture capture("warn");
                  const bool started = runtime->spawn(nothing());
                  return std::string(!started && capture.contains(Level::Warn, kRuntimeTarget, "task refused")
                                         ? "runtime shut down"
                                         : "spawn was not refused and logged");
                }}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------

TEST(RuntimeShutdown, TwiceInARowAndFromTwoThreadsAtOnce) {
  auto runtime = Runtime::create({.worker_threads = 2});
  auto first = shutdown_elsewhere(runtime);
  auto second = shutdown_elsewhere(runtime);
  ASSERT_TRUE(finishes(first));
  ASSERT_TRUE(finishes(second));
  runtime->shutdown();
  EXPECT_FALSE(runtime->accepting());
}

TEST(RuntimeShutdown, FromAWorkerItDoesNotWaitForItself) {
  auto runtime = Runtime::create({.worker_threads = 1});
  auto task = [](std::shared_ptr<Runtime> r) -> Task<int> {
    r->shutdown();  // returns at once: this task is one the shutdown waits for
    co_return r->accepting() ? 0 : 5;
  };
  EXPECT_EQ(runtime->block_on(task(runtime)), 5);
  EXPECT_TRUE(eventually([&] { return runtime->live_tasks() == 0; }));
  runtime.reset();  // joins the threads, including the one that ran the shutdown
}

TEST(RuntimeShutdown, FromALaneJobItDoesNotWaitForItself) {
  auto runtime = Runtime::create({.worker_threads = 1});
  auto lane = runtime->make_lane("self-closing", {});
  auto job = [runtime] {
    runtime->shutdown();
    return 9;
  };
  EXPECT_EQ(runtime->block_on(run_on(lane, job)), 9);
  EXPECT_TRUE(eventually([&] { return lane->closed(); }));
  runtime->shutdown();  // from here it waits for the sequence to end
  EXPECT_FALSE(runtime->accepting());
}

// A job that closes its own lane: close() cannot join the thread it runs on,
// so that thread runs on detached until the job returns, and then posts the
// job's result to the awaiting task's executor. The runtime must outlive
// that thread.
TEST(RuntimeShutdown, ALaneClosedFromItsOwnJobKeepsTheRuntimeUntilThatThreadEnds) {
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 10ms});
  Gate task_may_end;
  std::atomic<bool> on_detached_thread{false};
  std::atomic<bool> runtime_destroyed{false};
  std::atomic<bool> destroyed_while_task_ran{false};
  auto lane = runtime->make_lane("let-go", {.threads = 1});
  auto task = [](std::shared_ptr<BlockingLane> l, Gate& may_end, std::atomic<bool>& detached,
                 std::atomic<bool>& destroyed, std::atomic<bool>& destroyed_early) -> Task<void> {
    // What the job touches it holds by address: the task's frame may be gone
    // before the job returns.
    co_await l->run([raw = l.get(), may = &may_end, on = &detached, gone = &destroyed, early = &destroyed_early] {
      raw->close();
      *on = raw->closed();
      may->wait();
      *early = gone->load();
      return 0;
    });
  };
  runtime->spawn(task(lane, task_may_end, on_detached_thread, runtime_destroyed, destroyed_while_task_ran),
                 {.name = "closes-its-lane", .at_shutdown = AtShutdown::cancel});
  lane.reset();
  ASSERT_TRUE(eventually([&] { return on_detached_thread.load(); }));

  std::thread destroyer([&runtime, &runtime_destroyed] {
    runtime.reset();
    runtime_destroyed = true;
  });
  // Unfixed, the destruction ends here within the two 10 ms graces and the
  // joins; it must wait for the task's thread instead.
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (!runtime_destroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(runtime_destroyed.load());
  task_may_end.open();
  destroyer.join();
  EXPECT_TRUE(runtime_destroyed.load());
  EXPECT_FALSE(destroyed_while_task_ran.load());
}

// An operation that ignores cancellation: the task awaiting it cannot end.
class Unanswered {
 public:
  Task<int> wait() {
    auto keep = [this](auto handler) {
      handler_.emplace(std::move(handler));
      waiting_ = true;
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, int)>(std::move(keep),
                                                                                  boost::asio::use_awaitable);
  }
  bool waiting() const { return waiting_; }
  void forget() { handler_.reset(); }  // once the runtime has stopped

 private:
  std::atomic<bool> waiting_{false};
  std::optional<boost::asio::any_completion_handler<void(std::exception_ptr, int)>> handler_;
};

TEST(RuntimeShutdown, ATaskThatCannotEndIsAbandonedItsCallerToldAndTheAbandonLogged) {
  ScopedCapture capture("error");
  auto runtime = Runtime::create({.worker_threads = 1, .shutdown_grace = 10ms});
  Unanswered never;
  auto waiting = block_on_elsewhere(runtime, [&never] { return never.wait(); });
  ASSERT_TRUE(eventually([&] { return never.waiting(); }));
  runtime->shutdown();
  ASSERT_TRUE(finishes(waiting));
  const Outcome o = waiting.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "runtime shut down");
  EXPECT_TRUE(capture.contains(Level::Error, kRuntimeTarget, "abandoned"));
  never.forget();  // its frames go with the runtime
}

}  // namespace runtime_shutdown_test
}  // namespace common
