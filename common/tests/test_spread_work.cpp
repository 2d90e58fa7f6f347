#include "common/spread_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"

using common::Runtime;
using common::Task;

namespace {

struct Outcome {
  std::vector<int> runs;  // how often each item ran
  std::set<std::thread::id> threads;
  std::thread::id caller;
};

// Spreads `count` items; each counts its own runs and notes its thread.
// With `meet`, an item waits (briefly) for an item on another thread, so that
// a fan-out shows as two threads even when the caller could run them all.
Task<Outcome> spread(std::size_t count, std::size_t inline_below, bool meet, bool log_items = false) {
  Outcome out;
  out.runs.assign(count, 0);
  out.caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable met;
  auto item = [&](std::size_t i) noexcept {
    if (log_items) VLOG_INFO("test::spread", {{"item", i}}, "item");
    std::unique_lock lock(mutex);
    ++out.runs[i];
    out.threads.insert(std::this_thread::get_id());
    if (meet) {
      met.notify_all();
      met.wait_for(lock, std::chrono::seconds(2), [&] { return out.threads.size() > 1; });
    }
  };
  co_await common::spread_over_workers(count, item, inline_below);
  co_return out;
}

struct SpreadCase {
  const char* name;
  std::size_t workers;
  std::size_t count;
  std::size_t inline_below;
  bool spreads;  // items reach a thread other than the caller's
};

class SpreadOverWorkers : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadOverWorkers, RunsEveryItemOnceOnTheExpectedThreads) {
  const SpreadCase& c = GetParam();
  auto rt = Runtime::create({.worker_threads = c.workers});
  const Outcome out = rt->block_on(spread(c.count, c.inline_below, c.spreads));
  EXPECT_EQ(out.runs, std::vector<int>(c.count, 1));
  if (c.spreads) {
    EXPECT_GT(out.threads.size(), 1u);
  } else if (c.count > 0) {
    EXPECT_EQ(out.threads, std::set<std::thread::id>{out.caller});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpreadOverWorkers,
                         ::testing::Values(SpreadCase{"Empty", 4, 0, 4, false},
                                           SpreadCase{"BelowTheThresholdStaysOnTheCaller", 4, 20, 32, false},
                                           SpreadCase{"AtTheThresholdSpreads", 4, 32, 32, true},
                                           SpreadCase{"ManyItemsSpread", 4, 500, 32, true},
                                           SpreadCase{"OneWorkerRunsEverythingInline", 1, 500, 4, false},
                                           SpreadCase{"ThresholdZeroStillKeepsOneItemInline", 4, 1, 0, false}),
                         [](const ::testing::TestParamInfo<SpreadCase>& param) {
                           return std::string(param.param.name);
                         });

// Off the runtime's workers (here, the runtime's blocking lane) the items run
// on the calling thread: there is no worker layout to spread over.
TEST(SpreadOverWorkersOffTheWorkers, WorkerCountIsZeroOnALaneAndOnTheHost) {
  auto rt = Runtime::create({.worker_threads = 3});
  EXPECT_EQ(common::current_runtime_workers(), 0u);
  auto on_lane = [rt]() -> Task<std::size_t> {
    co_return co_await rt->run_blocking([] { return common::current_runtime_workers(); });
  };
  EXPECT_EQ(rt->block_on(on_lane()), 0u);
  auto on_worker = []() -> Task<std::size_t> { co_return common::current_runtime_workers(); };
  EXPECT_EQ(rt->block_on(on_worker()), 3u);
}

// A task resumed after a lane job (nothing was queued behind it) still has
// the workers to spread over.
TEST(SpreadOverWorkersAfterALaneJob, ItemsStillReachSeveralThreads) {
  auto rt = Runtime::create({.worker_threads = 4});
  auto after_job = [rt]() -> Task<Outcome> {
    co_await rt->run_blocking([] { return 0; });
    co_return co_await spread(64, 32, true);
  };
  for (int round = 0; round < 20; ++round) {
    const Outcome out = rt->block_on(after_job());
    EXPECT_EQ(out.runs, std::vector<int>(64, 1));
    EXPECT_GT(out.threads.size(), 1u);
  }
}

// Items the workers take log inside the awaiting task's spans.
TEST(SpreadOverWorkersSpans, ItemsLogInsideTheAwaitingTasksSpans) {
  common::log::ScopedCapture capture("warn,test::spread=info");
  auto rt = Runtime::create({.worker_threads = 4});
  auto in_span = []() -> Task<Outcome> {
    VSPAN_INFO(span, "test::spread", "batch", {{"id", 7}});
    co_return co_await spread(64, 32, true, true);
  };
  const Outcome out = rt->block_on(in_span());
  EXPECT_GT(out.threads.size(), 1u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 64u);
  for (const auto& e : events) {
    ASSERT_EQ(e.spans.size(), 1u);
    EXPECT_EQ(e.spans[0].name, "batch");
    EXPECT_EQ(*e.spans[0].field("id"), "7");
  }
}

}  // namespace
