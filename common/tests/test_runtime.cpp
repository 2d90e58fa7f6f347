#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/sleep.hpp"
#include "common/wakeup.hpp"
#include "runtime_test_support.hpp"
#include "runtime_thread.hpp"

using common::Runtime;
using common::RuntimeShutDown;
using common::Task;
using common::log::Level;
using common::log::ScopedCapture;
using common::testing::eventually;
using common::testing::names_since;
using common::testing::thread_names;

namespace runtime_test {

constexpr std::string_view kRuntimeTarget = "common::runtime";
constexpr std::string_view kSpanTarget = "test::spans";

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
    // Back on a thread that runs steps (the caller's, lent to the task, or a
    // worker), though nothing was queued behind the job: no step runs on a
    // lane's thread.
    co_return on_lane && r->on_worker_thread() && !r->blocking_lane()->on_lane_thread();
  };
  EXPECT_TRUE(rt->block_on(task(rt)));
}

// The calling thread's id from the kernel: a call the compiler cannot take
// to answer the same on either side of a co_await, as it may pthread_self().
long kernel_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps (waits on a futex, here).
bool thread_sleeps(long tid) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Where a waited task's steps ran, as kernel thread ids.
struct StepThreads {
  long first = 0;
  long job = 0;
  long after_job = 0;
  long after_timer = 0;
  bool steps_counted_as_workers = false;
};

// A lane job (which, with `caller`, returns only once that thread sleeps in
// its wait, so that its hand-back finds the caller waiting), then a timer.
Task<StepThreads> steps_across_a_job_and_a_timer(std::shared_ptr<Runtime> r, long caller) {
  StepThreads seen;
  seen.first = kernel_thread_id();
  bool worker = r->on_worker_thread();
  seen.job = co_await r->run_blocking([caller] {
    if (caller != 0) {
      EXPECT_TRUE(eventually([&] { return thread_sleeps(caller); }));
    }
    return kernel_thread_id();
  });
  seen.after_job = kernel_thread_id();
  worker = worker && r->on_worker_thread();
  co_await common::sleep_for(std::chrono::milliseconds(1));
  seen.after_timer = kernel_thread_id();
  seen.steps_counted_as_workers = worker && r->on_worker_thread();
  co_return seen;
}

// A block_on caller on a thread of its own lends it to its task: the first
// step and the step a lane thread hands back run there, counted as the
// runtime's; a step after a timer runs on a worker; none on the lane thread.
// A caller through start_waited (the Python binding's) keeps its thread.
TEST(RuntimeCallerThread, ABlockOnCallerRunsItsTasksFirstStepAndItsStepAfterALaneJob) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  // A thread of its own: what a caller's last task met decides where its
  // next one starts (below).
  std::thread([&] {
    const long caller = kernel_thread_id();
    const StepThreads seen = rt->block_on(steps_across_a_job_and_a_timer(rt, caller));
    EXPECT_EQ(seen.first, caller);
    EXPECT_EQ(seen.after_job, caller);
    EXPECT_NE(seen.job, caller);
    EXPECT_NE(seen.after_timer, caller);
    EXPECT_NE(seen.after_timer, seen.job);
    EXPECT_TRUE(seen.steps_counted_as_workers);
    EXPECT_FALSE(rt->on_runtime_thread()) << "the caller's thread still counts as the runtime's after its wait";
  }).join();
}

// A caller whose last task met no lane (its first step started I/O or a
// timer) starts the next on a worker, where that I/O's completion goes on at
// once; one whose last task's step a lane thread handed back starts the next
// on its own thread again.
TEST(RuntimeCallerThread, ACallersNextTaskStartsOnItsThreadOnlyWhereItsLastOneMetALane) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  auto first_step_thread = []() -> Task<long> { co_return kernel_thread_id(); };
  auto timer_only = []() -> Task<void> { co_await common::sleep_for(std::chrono::milliseconds(0)); };
  std::thread([&] {
    const long caller = kernel_thread_id();
    rt->block_on(timer_only());
    EXPECT_NE(rt->block_on(first_step_thread()), caller) << "after a task that met no lane";
    // Started on a worker; its job's hand-back still comes to the caller.
    const StepThreads seen = rt->block_on(steps_across_a_job_and_a_timer(rt, caller));
    EXPECT_NE(seen.first, caller);
    EXPECT_EQ(seen.after_job, caller);
    EXPECT_EQ(rt->block_on(first_step_thread()), caller) << "after a task whose step a lane handed back";
  }).join();
}

TEST(RuntimeCallerThread, AStartWaitedCallerKeepsItsThread) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  const long caller = kernel_thread_id();
  auto waiter = rt->start_waited(steps_across_a_job_and_a_timer(rt, 0));
  const StepThreads seen = waiter->get();
  for (const long step : {seen.first, seen.after_job, seen.after_timer}) {
    EXPECT_NE(step, caller);
    EXPECT_NE(step, seen.job);
  }
  EXPECT_TRUE(seen.steps_counted_as_workers);
}

// A worker of one runtime that waits for a task of another keeps to its own:
// the other runtime's steps run on that runtime's workers.
TEST(RuntimeCallerThread, AThreadOfAnotherRuntimeIsNotLent) {
  auto mine = Runtime::create({.worker_threads = 1});
  auto other = Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  auto wait_on_other = [](std::shared_ptr<Runtime> o) -> Task<std::pair<long, StepThreads>> {
    const long here = kernel_thread_id();
    co_return std::pair{here, o->block_on(steps_across_a_job_and_a_timer(o, 0))};
  };
  const auto [waiting_worker, seen] = mine->block_on(wait_on_other(other));
  for (const long step : {seen.first, seen.after_job, seen.after_timer}) EXPECT_NE(step, waiting_worker);
  EXPECT_TRUE(seen.steps_counted_as_workers);
}

// Callers on several threads, each a run of tasks of lane jobs and timers:
// every result comes back to its own caller.
TEST(RuntimeCallerThread, ManyCallersLendingTheirThreadsEachGetTheirOwnResults) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  auto lane = rt->make_lane("one", {.threads = 1});
  auto task = [](std::shared_ptr<Runtime> r, std::shared_ptr<common::BlockingLane> l, int n) -> Task<int> {
    int sum = co_await l->run([n] { return n; });
    sum += co_await r->run_blocking([n] { return n; });
    if (n % 5 == 0) co_await common::sleep_for(std::chrono::milliseconds(0));
    sum += co_await l->run([n] { return n; });
    co_return sum;
  };
  constexpr int kCallers = 6;
  constexpr int kCalls = 300;
  std::vector<int> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = c * kCalls + i;
        if (rt->block_on(task(rt, lane, n)) != 3 * n) ++wrong[static_cast<std::size_t>(c)];
      }
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, std::vector<int>(kCallers, 0));
}

// A thread's waits awake after misses: after n misses in a row it begins
// none of its next 2^n - 1 waits (63 at most), and after a met one each again.
TEST(AwakeWaitMisses, AfterEachMissInARowTwiceAsManyWaitsAreSkippedUntilOneIsMet) {
  common::detail::AwakeWaitMisses waits;
  auto skipped_before_next_wait = [&] {
    int skipped = 0;
    while (!waits.may_wait()) ++skipped;
    return skipped;
  };
  EXPECT_EQ(skipped_before_next_wait(), 0);
  const int expected[] = {1, 3, 7, 15, 31, 63, 63};
  for (const int skips : expected) {
    waits.missed();
    EXPECT_EQ(skipped_before_next_wait(), skips);
  }
  waits.met();
  EXPECT_EQ(skipped_before_next_wait(), 0);
  waits.missed();
  EXPECT_EQ(skipped_before_next_wait(), 1) << "a met wait starts the count of misses again";
}

// A lane job still running as shutdown begins: its task's next step goes to
// the workers, which see it through the grace, and the caller gets its
// result.
TEST(RuntimeCallerThread, AJobThatEndsAfterShutdownBeganStillGivesItsCallerTheResult) {
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1, .shutdown_grace = std::chrono::seconds(60)});
  common::testing::Gate running;
  std::atomic<bool> release{false};
  auto task = [&](std::shared_ptr<Runtime> r) -> Task<long> {
    const long job = co_await r->run_blocking([&] {
      running.open();
      EXPECT_TRUE(eventually([&] { return release.load(); }));
      return kernel_thread_id();
    });
    co_return job == kernel_thread_id() ? -1 : kernel_thread_id();
  };
  std::atomic<long> caller{0};
  std::promise<long> result;
  std::thread waiting([&] {
    caller = kernel_thread_id();
    result.set_value(rt->block_on(task(rt)));
  });
  ASSERT_TRUE(running.wait());
  std::thread stopping([&] { rt->shutdown(); });
  ASSERT_TRUE(eventually([&] { return !rt->accepting(); }));
  release = true;
  auto ran_on = result.get_future();
  const long after_job = ran_on.get();
  waiting.join();
  stopping.join();
  EXPECT_NE(after_job, -1) << "the step after the job ran on the lane thread";
  EXPECT_NE(after_job, caller.load()) << "a step ran on its caller's thread after shutdown began";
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

// A task spawned from a worker starts after the spawner's step, not inside
// it: children that compute before their first wait then run side by side.
// Each child's first step waits (briefly blocking its worker, as only this
// test may) for the parent to reach the line after its spawn; started inside
// the spawn, it would wait out its limit first.
TEST(Runtime, ASpawnedTaskStartsAfterTheSpawnersStep) {
  auto rt = Runtime::create({.worker_threads = 2});
  constexpr int kChildren = 4;
  std::counting_semaphore<kChildren> spawned(0);
  std::atomic<int> saw_parent_go_on{0}, ended{0};
  rt->block_on([](std::shared_ptr<Runtime> r, std::counting_semaphore<kChildren>& after_spawn,
                  std::atomic<int>& saw, std::atomic<int>& done) -> Task<void> {
    for (int i = 0; i < kChildren; ++i) {
      EXPECT_TRUE(r->spawn([](std::counting_semaphore<kChildren>& gate, std::atomic<int>& seen,
                              std::atomic<int>& finished) -> Task<void> {
        if (gate.try_acquire_for(std::chrono::seconds(5))) ++seen;
        ++finished;
        co_return;
      }(after_spawn, saw, done)));
      after_spawn.release();
    }
    co_return;
  }(rt, spawned, saw_parent_go_on, ended));
  ASSERT_TRUE(eventually([&] { return ended.load() == kChildren; }));
  EXPECT_EQ(saw_parent_go_on.load(), kChildren);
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

// Workers, the general lane and lanes of one and of several threads, a long
// lane name cut to fit the kernel's 15 bytes: named as they are started, so
// before the runtime or the lane is returned.
TEST(RuntimeThreads, CarryTheNamesOfTheScheme) {
  const auto before = thread_names();
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 3});
  auto sqlite = rt->make_lane("sqlite", {.threads = 1, .queue_capacity = 4});
  auto long_named = rt->make_lane("checkpointer", {.threads = 2, .queue_capacity = 4});
  const std::multiset<std::string> expected{"vis-w0",         "vis-w1",     "vis-blocking-0", "vis-blocking-1",
                                            "vis-blocking-2", "vis-sqlite", "vis-checkpoi-0", "vis-checkpoi-1"};
  const auto seen = names_since(before);
  EXPECT_EQ(seen, expected);
  for (const auto& name : seen) EXPECT_LE(name.size(), common::kThreadNameBytes) << name;
}

TEST(Runtime, CurrentIsTheRuntimeOfTheCallingThread) {
  auto rt = Runtime::create({.worker_threads = 1});
  EXPECT_EQ(Runtime::current(), nullptr);
  auto on_worker = rt->block_on([]() -> Task<std::shared_ptr<Runtime>> { co_return Runtime::current(); }());
  auto on_lane = rt->block_on([](std::shared_ptr<Runtime> r) -> Task<std::shared_ptr<Runtime>> {
    co_return co_await r->run_blocking([] { return Runtime::current(); });
  }(rt));
  EXPECT_EQ(on_worker, rt);
  EXPECT_EQ(on_lane, rt);
}

// A task started beside another runs on that task's strand; one started
// with spawn gets a strand of its own. Only a task's executor is taken.
TEST(Runtime, SpawnBesideSharesTheStartersStrand) {
  auto rt = Runtime::create({.worker_threads = 2});
  struct Seen {
    bool beside_same = false;
    bool spawned_same = true;
  };
  auto seen = rt->block_on([](std::shared_ptr<Runtime> r) -> Task<Seen> {
    const auto own = co_await boost::asio::this_coro::executor;
    auto beside = std::make_shared<std::promise<boost::asio::any_io_executor>>();
    auto spawned = std::make_shared<std::promise<boost::asio::any_io_executor>>();
    auto report = [](std::shared_ptr<std::promise<boost::asio::any_io_executor>> p) -> Task<void> {
      p->set_value(co_await boost::asio::this_coro::executor);
    };
    r->spawn_beside(own, report(beside));
    r->spawn(report(spawned));
    auto beside_future = beside->get_future();
    auto spawned_future = spawned->get_future();
    // The child beside runs only once this task lets go of the strand.
    auto wait_for_both = [&beside_future, &spawned_future] {
      return std::make_pair(beside_future.get(), spawned_future.get());
    };
    auto [beside_ex, spawned_ex] = co_await r->run_blocking(wait_for_both);
    Seen out;
    out.beside_same = beside_ex == own;
    out.spawned_same = spawned_ex == own;
    co_return out;
  }(rt));
  EXPECT_TRUE(seen.beside_same);
  EXPECT_FALSE(seen.spawned_same);
  EXPECT_THROW(rt->spawn_beside(rt->executor(), []() -> Task<void> { co_return; }()), std::invalid_argument);
}

// What an awaited task hands back: its value, its exception (which is the
// awaiter's, not the log's), or nothing for a void task that ran.
TEST(Runtime, AwaitBesideHandsBackTheResultOrTheException) {
  ScopedCapture capture("error");
  auto rt = Runtime::create({.worker_threads = 2});
  struct Seen {
    int sum = 0;
    bool void_ran = false;
    std::string thrown;
  };
  auto seen = rt->block_on([](std::shared_ptr<Runtime> r) -> Task<Seen> {
    Seen out;
    const auto strand = r->task_strand();
    out.sum = co_await r->await_beside(strand, add_after_timer(2, 3), "adder");
    auto set_flag = [](bool& flag) -> Task<void> {
      flag = true;
      co_return;
    };
    co_await r->await_beside(strand, set_flag(out.void_ran), "flag");
    try {
      (void)co_await r->await_beside(strand, throws(), "thrower");
    } catch (const std::runtime_error& e) {
      out.thrown = e.what();
    }
    co_return out;
  }(rt));
  EXPECT_EQ(seen.sum, 5);
  EXPECT_TRUE(seen.void_ran);
  EXPECT_EQ(seen.thrown, "boom");
  EXPECT_EQ(capture.count(Level::Error, kRuntimeTarget), 0u);
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
  auto on_no_tasks_strand = [](std::shared_ptr<Runtime> r) -> Task<void> {
    co_await r->await_beside(r->executor(), add_after_timer(1, 1), "adder");
  };
  EXPECT_THROW(rt->block_on(on_no_tasks_strand(rt)), std::invalid_argument);
}

// Waits an hour unless cancelled; says when it started and how it ended.
Task<int> wait_an_hour(common::Wakeup& started, bool& aborted) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::hours(1));
  started.wake();
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
  co_return 1;
}

// An awaiter abandoned (here: the other branch of || won) cancels the task
// it awaits, and resumes only once that task has ended; the runtime's own
// cancellation at shutdown reaches an awaited task as any of its tasks.
TEST(Runtime, AwaitBesideCancelsTheTaskOfAnAbandonedAwaiterAndAtShutdown) {
  auto rt = Runtime::create({.worker_threads = 2});
  common::Wakeup started;
  bool aborted = false;
  const auto winner = rt->block_on([](std::shared_ptr<Runtime> r, common::Wakeup& s, bool& a) -> Task<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (r->await_beside(r->task_strand(), wait_an_hour(s, a), "hour") || s.wait());
    co_return raced.index();
  }(rt, started, aborted));
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));

  common::Wakeup started_again;
  bool aborted_at_shutdown = false;
  std::promise<std::string> awaiter_saw;
  rt->spawn([](std::shared_ptr<Runtime> r, common::Wakeup& s, bool& a, std::promise<std::string>& saw) -> Task<void> {
    try {
      (void)co_await r->await_beside(r->task_strand(), wait_an_hour(s, a), "background hour",
                                     common::AtShutdown::cancel);
      saw.set_value("returned");
    } catch (const boost::system::system_error& e) {
      saw.set_value(e.code().message());
    }
  }(rt, started_again, aborted_at_shutdown, awaiter_saw));
  rt->block_on(started_again.wait());
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 2; }));  // the awaiter and its task
  rt->shutdown();
  EXPECT_TRUE(aborted_at_shutdown);
  EXPECT_EQ(awaiter_saw.get_future().get(), boost::system::error_code(boost::asio::error::operation_aborted).message());
}

Task<void> other_task(common::testing::Gate& ran) {
  VSPAN_INFO(span, kSpanTarget, "other", {{"who", "b"}});
  VLOG_INFO(kSpanTarget, "other ran");
  ran.open();
  co_return;
}

// A task's spans go wherever its steps run: onto the lane thread that ran its
// job, back to the worker it resumes on, after a timer, and after a wake-up from
// a thread of no runtime. Another task's step on the same worker meanwhile
// sees only its own, and the job sees the task's as they were when submitted.
TEST(RuntimeSpans, FollowTheirTaskAcrossEveryResumptionAndNoOther) {
  ScopedCapture capture("warn,test::spans=info");
  auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  common::testing::Gate other_ran;
  common::Wakeup woken;
  std::thread::id worker, lane;
  bool resumed_on_lane = false;
  auto task = [&]() -> Task<void> {
    VSPAN_INFO(span, kSpanTarget, "task", {{"who", "a"}, {"learnt", common::log::empty}});
    worker = std::this_thread::get_id();
    VLOG_INFO(kSpanTarget, "started");
    // The other task needs the only worker, so this step has ended before
    // the job returns, and the worker is idle when the task resumes.
    auto job = [&] {
      lane = std::this_thread::get_id();
      rt->spawn(other_task(other_ran));
      EXPECT_TRUE(other_ran.wait());
      VLOG_INFO(kSpanTarget, "in the job");
    };
    co_await rt->blocking_lane()->run(job);
    // Asked of the lane rather than read from std::this_thread: clang takes
    // pthread_self(), declared const, to answer the same on either side of a
    // co_await, and reuses the worker's id.
    resumed_on_lane = rt->blocking_lane()->on_lane_thread();
    span.record("learnt", "after the job");
    VLOG_INFO(kSpanTarget, "after the job");
    co_await common::sleep_for(std::chrono::milliseconds(1));
    VLOG_INFO(kSpanTarget, "after a timer");
    co_await woken.wait();
    VLOG_INFO(kSpanTarget, "after a wake-up");
  };
  auto waiter = rt->start_waited(task());
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::Info, kSpanTarget, "after a timer"); }));
  woken.wake();
  waiter->get();
  VLOG_INFO(kSpanTarget, "the test's own");

  EXPECT_NE(lane, worker);
  EXPECT_FALSE(resumed_on_lane) << "the task resumed on the lane thread that ran its job";
  const std::vector<std::string> lines = {
      "INFO task{who=a}: test::spans: started",
      "INFO other{who=b}: test::spans: other ran",
      "INFO task{who=a}: test::spans: in the job",
      "INFO task{who=a learnt=\"after the job\"}: test::spans: after the job",
      "INFO task{who=a learnt=\"after the job\"}: test::spans: after a timer",
      "INFO task{who=a learnt=\"after the job\"}: test::spans: after a wake-up",
      "INFO test::spans: the test's own",
  };
  const auto events = capture.events();
  ASSERT_EQ(events.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = common::log::format_line(events[i]);
    EXPECT_EQ(line.substr(line.find(' ') + 1), lines[i]);
  }
}

// One step at a time, each after an I/O wait: the most recently idle worker
// takes the next step, so the steps keep to a few of the workers instead of
// going round all of them, each cold.
TEST(RuntimeWorkers, ALightLoadKeepsToTheMostRecentlyIdleWorkers) {
  constexpr std::size_t kWorkers = 16;
  auto rt = Runtime::create({.worker_threads = kWorkers});
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 100; ++i) {
    const auto steps = rt->block_on([]() -> Task<std::pair<std::thread::id, std::thread::id>> {
      const auto before_timer = std::this_thread::get_id();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::microseconds(200));
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return std::pair{before_timer, std::this_thread::get_id()};
    }());
    ran_on.insert(steps.first);
    ran_on.insert(steps.second);
  }
  EXPECT_LE(ran_on.size(), kWorkers / 2) << "200 steps, one at a time, went round " << ran_on.size() << " workers";
}

// Steps that all need to run at once (each waits, on its worker, for the
// others to start): the parked workers join in until every worker runs one.
TEST(RuntimeWorkers, UnderLoadEveryWorkerTakesWork) {
  constexpr int kWorkers = 8;
  auto rt = Runtime::create({.worker_threads = kWorkers});
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  std::vector<std::shared_ptr<std::promise<void>>> ended;
  for (int i = 0; i < kWorkers; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    ended.push_back(done);
    ASSERT_TRUE(rt->spawn([](std::atomic<int>& starts, std::atomic<int>& meetings,
                             std::shared_ptr<std::promise<void>> ends) -> Task<void> {
      starts.fetch_add(1);
      // Holds its worker (no task does so but this test): the others can
      // start only on workers of their own.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (starts.load() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (starts.load() == kWorkers) meetings.fetch_add(1);
      ends->set_value();
      co_return;
    }(started, met, done)));
  }
  for (auto& done : ended) done->get_future().wait();
  EXPECT_EQ(met.load(), kWorkers) << "only " << started.load() << " of the steps ran at once";
}

}  // namespace runtime_test
