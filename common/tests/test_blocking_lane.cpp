#include "common/blocking_lane.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "runtime_test_support.hpp"

namespace common {
namespace blocking_lane_test {

using namespace std::chrono_literals;
using testing::block_on_elsewhere;
using testing::eventually;
using testing::finishes;
using testing::Gate;
using testing::Outcome;

// Runs `job` on `lane` from a task of its own and returns what it returned.
Task<int> run_on(std::shared_ptr<BlockingLane> lane, std::function<int()> job) {
  co_return co_await lane->run(std::move(job));
}

// ---------------------------------------------------------------------------
// A lane runs at most `threads` jobs at once, on its own threads.

struct ConcurrencyCase {
  std::size_t threads;
  std::size_t jobs;
};

class LaneConcurrencyTest : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(LaneConcurrencyTest, RunsAtMostItsThreadCountAtOnceOnItsOwnThreads) {
  const auto [threads, jobs] = GetParam();
  const std::size_t expected = std::min(threads, jobs);
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("under-test", {.threads = threads, .queue_capacity = jobs});

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t started = 0;
  std::size_t most_at_once = 0;
  std::set<std::thread::id> lane_threads;
  bool all_on_lane = true;

  // Each job holds its thread until `expected` jobs have started, so a lane
  // that runs fewer at once than it should never gets there (and times out).
  auto job = [&]() -> int {
    std::unique_lock lock(mutex);
    all_on_lane = all_on_lane && lane->on_lane_thread();
    lane_threads.insert(std::this_thread::get_id());
    ++running;
    ++started;
    most_at_once = std::max(most_at_once, running);
    changed.notify_all();
    const bool reached = changed.wait_for(lock, testing::kSafetyLimit, [&] { return started >= expected; });
    --running;
    return reached ? 1 : 0;
  };

  std::vector<std::future<Outcome>> outcomes;
  for (std::size_t i = 0; i < jobs; ++i)
    outcomes.push_back(block_on_elsewhere(runtime, [lane, job] { return run_on(lane, job); }));
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(finishes(outcome));
    const Outcome result = outcome.get();
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "1") << "a job waited in vain for its siblings";
  }
  EXPECT_EQ(most_at_once, expected);
  EXPECT_LE(lane_threads.size(), threads);
  EXPECT_TRUE(all_on_lane);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneConcurrencyTest,
                         ::testing::Values(ConcurrencyCase{1, 6}, ConcurrencyCase{3, 8}, ConcurrencyCase{4, 2}),
                         [](const ::testing::TestParamInfo<ConcurrencyCase>& param) {
                           return std::to_string(param.param.threads) + "threads_" + std::to_string(param.param.jobs) +
                                  "jobs";
                         });

TEST(BlockingLane, OneThreadRunsJobsInTheOrderTheyArrive) {
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("strand", {.threads = 1, .queue_capacity = 8});
  Gate gate;
  std::atomic<bool> first_started{false};
  std::vector<int> order;  // touched only on the lane's one thread
  auto first = block_on_elsewhere(runtime, [&, lane] {
    return run_on(lane, [&] {
      first_started = true;
      gate.wait();
      order.push_back(0);
      return 0;
    });
  });
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  std::vector<std::future<Outcome>> rest;
  for (int i = 1; i <= 5; ++i) {
    rest.push_back(block_on_elsewhere(runtime, [&, lane, i] {
      return run_on(lane, [&, i] {
        order.push_back(i);
        return i;
      });
    }));
    // The next one arrives only once this one waits in the queue.
    ASSERT_TRUE(eventually([&] { return lane->queued() == static_cast<std::size_t>(i); }));
  }
  gate.open();
  ASSERT_TRUE(finishes(first));
  for (auto& f : rest) ASSERT_TRUE(finishes(f));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BlockingLane, JobExceptionReachesTheAwaiter) {
  auto runtime = Runtime::create({.worker_threads = 1});
  auto lane = runtime->make_lane("failing", {});
  auto job = []() -> int { throw std::runtime_error("disk on fire"); };
  try {
    runtime->block_on(run_on(lane, job));
    FAIL() << "the job's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

TEST(BlockingLane, ZeroThreadsOrCapacityIsRefused) {
  auto runtime = Runtime::create({.worker_threads = 1});
  EXPECT_THROW(runtime->make_lane("none", {.threads = 0}), std::invalid_argument);
  EXPECT_THROW(runtime->make_lane("none", {.queue_capacity = 0}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// A saturated lane holds up neither another lane, nor the workers.

TEST(BlockingLane, ASaturatedLaneDoesNotStarveAnotherLaneOrTheWorkers) {
  auto runtime = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  auto tpm = runtime->make_lane("tpm", {.threads = 1, .queue_capacity = 4});
  auto sqlite = runtime->make_lane("sqlite", {.threads = 1, .queue_capacity = 4});
  Gate gate;
  std::atomic<int> stuck_started{0};
  auto stuck_job = [&gate, &stuck_started] {
    ++stuck_started;
    return gate.wait() ? 1 : 0;
  };
  std::vector<std::future<Outcome>> stuck;
  // One running and four queued: the TPM lane is full.
  for (int i = 0; i < 5; ++i)
    stuck.push_back(block_on_elsewhere(runtime, [tpm, stuck_job] { return run_on(tpm, stuck_job); }));
  ASSERT_TRUE(eventually([&] { return stuck_started == 1 && tpm->queued() == 4; }));
  // The general lane (one thread here) is saturated too.
  auto general = block_on_elsewhere(runtime, [runtime, stuck_job] {
    return [](std::shared_ptr<Runtime> r, std::function<int()> job) -> Task<int> {
      co_return co_await r->run_blocking(std::move(job));
    }(runtime, stuck_job);
  });
  ASSERT_TRUE(eventually([&] { return stuck_started == 2; }));

  EXPECT_EQ(runtime->block_on(run_on(sqlite, [] { return 42; })), 42);
  auto timer_task = []() -> Task<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 7;
  };
  EXPECT_EQ(runtime->block_on(timer_task()), 7);

  gate.open();
  for (auto& f : stuck) {
    ASSERT_TRUE(finishes(f));
    EXPECT_EQ(f.get().text, "1");
  }
  ASSERT_TRUE(finishes(general));
  EXPECT_EQ(general.get().text, "1");
}

// ---------------------------------------------------------------------------
// A full queue: the caller waits for room, or is refused.

struct FullQueueCase {
  const char* name;
  LaneFullPolicy policy;
  bool overflow_runs;   // the job beyond the capacity runs eventually
  const char* refusal;  // otherwise what it fails with
};

class LaneFullQueueTest : public ::testing::TestWithParam<FullQueueCase> {};

TEST_P(LaneFullQueueTest, BeyondTheCapacity) {
  const FullQueueCase& c = GetParam();
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("bounded", {.threads = 1, .queue_capacity = 2, .when_full = c.policy});
  Gate gate;
  std::atomic<bool> blocker_started{false};
  std::atomic<int> ran{0};
  auto blocker = [&] {
    blocker_started = true;
    gate.wait();
    return ++ran;
  };
  auto quick = [&] { return ++ran; };

  auto running = block_on_elsewhere(runtime, [lane, blocker] { return run_on(lane, blocker); });
  ASSERT_TRUE(eventually([&] { return blocker_started.load(); }));
  std::vector<std::future<Outcome>> queued;
  for (int i = 0; i < 2; ++i)
    queued.push_back(block_on_elsewhere(runtime, [lane, quick] { return run_on(lane, quick); }));
  ASSERT_TRUE(eventually([&] { return lane->queued() == 2; }));

  auto overflow = block_on_elsewhere(runtime, [lane, quick] { return run_on(lane, quick); });
  if (c.overflow_runs) {
    ASSERT_TRUE(eventually([&] { return lane->waiting_for_room() == 1; }));
    EXPECT_EQ(lane->queued(), 2u) << "the queue never grows beyond its capacity";
    EXPECT_EQ(overflow.wait_for(20ms), std::future_status::timeout);
  } else {
    ASSERT_TRUE(finishes(overflow));
    const Outcome refused = overflow.get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, c.refusal);
  }

  gate.open();
  ASSERT_TRUE(finishes(running));
  for (auto& f : queued) {
    ASSERT_TRUE(finishes(f));
    EXPECT_TRUE(f.get().ok);
  }
  if (c.overflow_runs) {
    ASSERT_TRUE(finishes(overflow));
    EXPECT_TRUE(overflow.get().ok);
  }
  EXPECT_EQ(ran.load(), c.overflow_runs ? 4 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, LaneFullQueueTest,
    ::testing::Values(FullQueueCase{"wait", LaneFullPolicy::wait, true, ""},
                      FullQueueCase{"fail", LaneFullPolicy::fail, false, "lane bounded is full: 2 jobs queued"}),
    [](const ::testing::TestParamInfo<FullQueueCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// An awaiter that gives up before its job started: the job never runs.

TEST(BlockingLane, CancelledWhileQueuedTheJobNeverRuns) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("cancel", {.threads = 1, .queue_capacity = 4});
  Gate gate;
  std::atomic<bool> blocker_started{false};
  std::atomic<bool> late_job_ran{false};
  auto blocker = [&] {
    blocker_started = true;
    return gate.wait() ? 1 : 0;
  };
  auto running = block_on_elsewhere(runtime, [lane, blocker] { return run_on(lane, blocker); });
  ASSERT_TRUE(eventually([&] { return blocker_started.load(); }));

  // The job races a short timer; the timer wins while the job is queued.
  auto race = [](std::shared_ptr<BlockingLane> l, std::atomic<bool>& flag) -> Task<int> {
    auto late = [&flag] {
      flag = true;
      return 1;
    };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    auto job = l->run(std::move(late));
    auto which = co_await (std::move(job) || timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(which.index());
  };
  EXPECT_EQ(runtime->block_on(race(lane, late_job_ran)), 1) << "the timer should win";
  EXPECT_EQ(lane->queued(), 0u) << "the cancelled job left the queue";

  gate.open();
  ASSERT_TRUE(finishes(running));
  // Anything still queued would run now; give it the chance to.
  EXPECT_EQ(runtime->block_on(run_on(lane, [] { return 5; })), 5);
  EXPECT_FALSE(late_job_ran.load());
}

// ---------------------------------------------------------------------------
// An idle lane thread sleeps at once, and so does a block_on caller: a job or
// a result that comes while either is going to sleep, just asleep or long
// asleep is still taken up, on the right thread.

struct IdleGapCase {
  std::size_t threads;
  std::chrono::microseconds gap;  // before each job, and inside it
};

class LaneIdleGapTest : public ::testing::TestWithParam<IdleGapCase> {};

// Busy-waits, since a sleep of a few microseconds overshoots by more than the
// windows under test.
void pause_for(std::chrono::microseconds gap) {
  const auto until = std::chrono::steady_clock::now() + gap;
  while (std::chrono::steady_clock::now() < until) {
  }
}

Task<int> run_checked(std::shared_ptr<Runtime> runtime, std::shared_ptr<BlockingLane> lane,
                      std::chrono::microseconds gap, int i) {
  auto job = [lane, gap, i] {
    pause_for(gap);
    return lane->on_lane_thread() ? i : -1'000'000;
  };
  const int got = co_await lane->run(std::move(job));
  co_return runtime->on_runtime_thread() ? got : -1'000'000;
}

TEST_P(LaneIdleGapTest, EveryJobRunsAndEveryCallerWakes) {
  const auto [threads, gap] = GetParam();
  constexpr int kRounds = 200;
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("gaps", {.threads = threads, .queue_capacity = 4});
  // The calls run on a thread of their own, so that a lost wake-up fails the
  // test instead of hanging it.
  auto calls = std::async(std::launch::async, [runtime, lane, gap = gap] {
    long sum = 0;
    for (int i = 0; i < kRounds; ++i) {
      pause_for(gap);
      sum += runtime->block_on(run_checked(runtime, lane, gap, i));
    }
    return sum;
  });
  ASSERT_EQ(calls.wait_for(testing::kSafetyLimit), std::future_status::ready) << "a job or a caller was never woken";
  EXPECT_EQ(calls.get(), long{kRounds} * (kRounds - 1) / 2) << "a job ran off its lane or resumed off the runtime";

  // Closed while its threads idle, the lane ends them
  // and refuses what comes after.
  lane->close();
  EXPECT_THROW(runtime->block_on(run_checked(runtime, lane, gap, 0)), RuntimeShutDown);
}

INSTANTIATE_TEST_SUITE_P(Gaps, LaneIdleGapTest,
                         ::testing::Values(IdleGapCase{1, 0us}, IdleGapCase{1, 30us}, IdleGapCase{1, 90us},
                                           IdleGapCase{1, 110us}, IdleGapCase{1, 1000us}, IdleGapCase{3, 0us},
                                           IdleGapCase{3, 100us}, IdleGapCase{3, 1000us}),
                         [](const ::testing::TestParamInfo<IdleGapCase>& param) {
                           return std::to_string(param.param.threads) + "threads_" +
                                  std::to_string(param.param.gap.count()) + "us";
                         });

// ---------------------------------------------------------------------------
// A task resumed after its lane job keeps its steps serial and stays on its
// own runtime, whichever thread picks it up: two branches of one task awaiting
// jobs that finish together on different lane threads never run at once.

class LaneResumeSerialTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LaneResumeSerialTest, BranchesOfOneTaskNeverRunAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("branches", {.threads = GetParam(), .queue_capacity = 8});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> off_runtime{false};
  auto branch = [&](int rounds) -> Task<int> {
    int done = 0;
    for (int i = 0; i < rounds; ++i) {
      auto trivial = [] { return 1; };
      done += co_await lane->run(std::move(trivial));
      if (!runtime->on_runtime_thread()) off_runtime = true;
      // A step long enough that a second thread inside the same task would
      // be seen here.
      if (inside.fetch_add(1) != 0) overlapped = true;
      pause_for(20us);
      inside.fetch_sub(1);
    }
    co_return done;
  };
  constexpr int kRounds = 300;
  auto both = [&]() -> Task<int> {
    auto [a, b] = co_await (branch(kRounds) && branch(kRounds));
    co_return a + b;
  };
  auto calls = std::async(std::launch::async, [&] { return runtime->block_on(both()); });
  ASSERT_EQ(calls.wait_for(testing::kSafetyLimit), std::future_status::ready);
  EXPECT_EQ(calls.get(), 2 * kRounds);
  EXPECT_FALSE(overlapped.load()) << "two steps of one task ran at once";
  EXPECT_FALSE(off_runtime.load()) << "a step ran off the runtime's threads";
}

INSTANTIATE_TEST_SUITE_P(LaneThreads, LaneResumeSerialTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return std::to_string(param.param) + "threads";
                         });

// ---------------------------------------------------------------------------
// Every task resumes on a worker after its lane job, never on the lane's
// thread, however the lane stands when the job ends: idle (one task's jobs
// one after another), with a job queued behind it, or with its other threads
// busy. So no step (a signature check, a parse) runs on a resource's thread,
// and a job behind another waits for that job alone.

struct ResumeCase {
  const char* name;
  std::size_t threads;
  std::size_t callers;  // tasks running jobs one after another at once
  std::chrono::microseconds job;
};

class LaneResumesOnAWorkerTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(LaneResumesOnAWorkerTest, EveryStepAfterAJobRunsOnAWorker) {
  const ResumeCase c = GetParam();
  constexpr int kJobs = 200;
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("resume", {.threads = c.threads, .queue_capacity = 8});
  // Each caller counts the steps after its jobs that ran anywhere but on one
  // of the runtime's workers.
  auto caller = [](std::shared_ptr<Runtime> r, std::shared_ptr<BlockingLane> l, std::chrono::microseconds job,
                   int jobs) -> Task<int> {
    int off_workers = 0;
    for (int i = 0; i < jobs; ++i) {
      co_await l->run([job] {
        pause_for(job);
        return 0;
      });
      off_workers += r->on_worker_thread() && !l->on_lane_thread() ? 0 : 1;
      // The step's own work, long enough that a step on the lane thread would
      // hold the next job behind it.
      pause_for(job);
    }
    co_return off_workers;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (std::size_t k = 0; k < c.callers; ++k)
    outcomes.push_back(block_on_elsewhere(runtime, [=] { return caller(runtime, lane, c.job, kJobs); }));
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(finishes(outcome));
    EXPECT_EQ(outcome.get().text, "0") << "steps ran off the workers after their lane jobs";
  }
}

INSTANTIATE_TEST_SUITE_P(LaneStates, LaneResumesOnAWorkerTest,
                         ::testing::Values(ResumeCase{"idle_one_thread", 1, 1, 0us},
                                           ResumeCase{"idle_one_thread_long_jobs", 1, 1, 200us},
                                           ResumeCase{"queued_behind_one_thread", 1, 3, 50us},
                                           ResumeCase{"idle_pool", 2, 1, 0us},
                                           ResumeCase{"busy_pool", 2, 4, 50us},
                                           ResumeCase{"idle_three_threads", 3, 1, 100us}),
                         [](const ::testing::TestParamInfo<ResumeCase>& param) { return param.param.name; });

// A worker that submitted a job, and the lane thread after it, wait awake only
// for what the lane recently turned round sooner than a sleep would cost: a
// task's run of jobs that each block for a millisecond (a database's write
// on its disk) costs the runtime's threads a sleep and a wake-up a job, not
// a spin through the job. The process's CPU over the run stays far below
// what even a short spin a job adds up to (200 jobs of 100 microseconds
// each, a fifth of the jobs' time): nothing here runs but the waits.
double process_cpu_seconds_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(BlockingLane, JobsThatBlockCostTheirWaitersNoSpin) {
  constexpr int kJobs = 200;
  auto runtime = Runtime::create({.worker_threads = 2});
  auto lane = runtime->make_lane("blocks", {.threads = 1, .queue_capacity = 8});
  auto jobs = [](std::shared_ptr<BlockingLane> l) -> Task<int> {
    for (int i = 0; i < kJobs; ++i) co_await l->run([] { std::this_thread::sleep_for(1ms); });
    co_return 0;
  };
  // Warmed up: the lane has seen a job of its kind, the workers have started.
  runtime->block_on(lane->run([] { std::this_thread::sleep_for(1ms); }));
  const double cpu_before = process_cpu_seconds_now();
  runtime->block_on(jobs(lane));
  const double cpu = process_cpu_seconds_now() - cpu_before;
  EXPECT_LT(cpu, kJobs * 100e-6) << "the runtime's threads spun while its lane's jobs blocked";
}

// A job's run time, which decides whether its submitter waits awake, is its
// callable's: the hand-over of its outcome (where a sleeping worker is woken
// for the task) is not counted in. A job that returns at once, whose outcome
// is slow to hand over (its result's every move after the first takes 2 ms),
// reads as short; a job whose callable itself takes 2 ms, as long.
struct SlowToHandOver {
  int moves = 0;
  SlowToHandOver() = default;
  SlowToHandOver(SlowToHandOver&& other) noexcept : moves(other.moves + 1) {
    if (moves > 1) std::this_thread::sleep_for(2ms);
  }
  SlowToHandOver& operator=(SlowToHandOver&&) = delete;
};

TEST(BlockingLane, AJobsRunTimeLeavesOutTheHandOverOfItsOutcome) {
  constexpr int kJobs = 16;
  auto runtime = Runtime::create({.worker_threads = 2});
  auto quick = runtime->make_lane("quick", {.threads = 1, .queue_capacity = 4});
  auto slow = runtime->make_lane("slow", {.threads = 1, .queue_capacity = 4});
  auto jobs = [](std::shared_ptr<BlockingLane> returns_at_once, std::shared_ptr<BlockingLane> sleeps) -> Task<int> {
    for (int i = 0; i < kJobs; ++i) {
      (void)co_await returns_at_once->run([] { return SlowToHandOver{}; });
      co_await sleeps->run([] { std::this_thread::sleep_for(2ms); });
    }
    co_return 0;
  };
  runtime->block_on(jobs(quick, slow));
  EXPECT_LT(quick->recent_job_run_time(), slow->recent_job_run_time() / 2)
      << "a job that returned at once was judged by the hand-over of its outcome";
}

// A lane serves tasks of another runtime too (a private runtime awaiting the
// store's lane); they resume on their own runtime's threads.
TEST(BlockingLane, ATaskOfAnotherRuntimeResumesOnItsOwnRuntime) {
  auto owner = Runtime::create({.worker_threads = 1});
  auto other = Runtime::create({.worker_threads = 1});
  auto lane = owner->make_lane("shared", {.threads = 1, .queue_capacity = 4});
  auto task = [](std::shared_ptr<Runtime> r, std::shared_ptr<BlockingLane> l) -> Task<int> {
    int resumed_at_home = 0;
    for (int i = 0; i < 50; ++i) {
      auto trivial = [] { return 1; };
      co_await l->run(std::move(trivial));
      resumed_at_home += r->on_runtime_thread() && !l->on_lane_thread() ? 1 : 0;
    }
    co_return resumed_at_home;
  };
  EXPECT_EQ(other->block_on(task(other, lane)), 50);
}

}  // namespace blocking_lane_test
}  // namespace common
