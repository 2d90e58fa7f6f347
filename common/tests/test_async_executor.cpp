/*
 * Exercises the executor through the records and function tables a consumer would use. The layout
 * tests pin sizes, offsets and the version check; the ExecutorTest cases spawn futures on a real
 * runtime. make_task turns a poll function and an end callback into a task, spawn hands it over
 * through the table, and the runtime's workers then call the poll with a waker. Tests follow
 * progress through atomics, promises and WakerSlot, always with a time limit. Most of the lifetime
 * cases turn on who holds the runtime: the fixture's pointer and each executor record count as one
 * reference apiece.
 */
#include "common/async_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/runtime.hpp"

namespace common {
namespace async_executor_test {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A consumer's future: poll calls a function; the state reports its end.

// Calls its function when the future's state is destroyed.
class OnDestroy {
 public:
  explicit OnDestroy(std::function<void()> fn) : fn_(std::move(fn)) {}
  // The guard is moved along with the lambda that holds it. Emptying the source explicitly makes
  // the callback run once, for the last holder; a plain move of a std::function leaves the source
  // unspecified.
  OnDestroy(OnDestroy&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  OnDestroy(const OnDestroy&) = delete;
  OnDestroy& operator=(const OnDestroy&) = delete;
  OnDestroy& operator=(OnDestroy&&) = delete;
  ~OnDestroy() {
    // Empty in a moved-from guard and when make_task got no callback.
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// The guard is captured but not used in the body: it lives exactly as long as the callable, so its
// destructor reports when the future's state is destroyed, polled or not.
TaskOpaque* make_task(std::function<AsyncPoll(const AsyncWaker*)> poll, std::function<void()> on_destroy = {}) {
  return make_executor_task([poll = std::move(poll), guard = OnDestroy(std::move(on_destroy))](
                                const AsyncWaker* waker) { return poll(waker); });
}

// Goes through the table, as a consumer holding just the record would. The task is given up here
// and must not be used afterwards.
void spawn(const AsyncExecutor* executor, TaskOpaque* task) { executor->vtable->spawn(executor->data, task); }

std::shared_ptr<common::Runtime> small_runtime() { return common::Runtime::create(common::RuntimeOptions{2, 2}); }

template <class Pred>
bool within_a_second(Pred pred) {
  // 500 rounds of 2 ms make the second, a little more under load; the last check after the loop
  // catches a change during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Holds clones of wakers handed out by futures; wakes or drops them later.
class WakerSlot {
 public:
  void put(const AsyncWaker* waker) {
    std::lock_guard lock(mutex_);
    // The clone held so far is dropped before it is replaced, so that every clone is given back
    // once, by a drop or by wake.
    if (waker_) waker_->vtable->drop(waker_->data);
    waker_ = waker->vtable->clone(waker->data);
  }
  bool wake() {
    // The waker is taken out under the lock but called after it is released, so a wake that leads
    // back into this slot cannot deadlock. wake consumes the clone, so there is no drop after it.
    std::optional<AsyncWaker> w;
    {
      std::lock_guard lock(mutex_);
      w = std::exchange(waker_, std::nullopt);
    }
    if (!w) return false;
    w->vtable->wake(w->data);
    return true;
  }
  bool wake_by_ref() {
    std::lock_guard lock(mutex_);
    if (!waker_) return false;
    // The clone stays in the slot for another wake. The lock is held during the call, so a poll
    // that starts meanwhile on a worker waits in put until it returns.
    waker_->vtable->wake_by_ref(waker_->data);
    return true;
  }
  bool has() {
    std::lock_guard lock(mutex_);
    return waker_.has_value();
  }
  ~WakerSlot() {
    // Gives back a clone that was never consumed by wake.
    if (waker_) waker_->vtable->drop(waker_->data);
  }

 private:
  std::mutex mutex_;
  std::optional<AsyncWaker> waker_;
};

// ---------------------------------------------------------------------------

TEST(ExecutorLayoutTest, RecordsKeepTheirBinaryLayout) {
  // The version and padding take 4 bytes each and the two function pointers 8 each, 24 in all. The
  // numbers presume 64-bit pointers; a changed size or offset breaks consumers built against the
  // old layout.
  EXPECT_EQ(sizeof(AsyncExecutorVTable), 24u);
  EXPECT_EQ(offsetof(AsyncExecutorVTable, abi_version), 0u);
  EXPECT_EQ(offsetof(AsyncExecutorVTable, padding), 4u);
  EXPECT_EQ(offsetof(AsyncExecutorVTable, spawn), 8u);
  EXPECT_EQ(offsetof(AsyncExecutorVTable, drop), 16u);
  EXPECT_EQ(sizeof(AsyncExecutor), 16u);
  EXPECT_EQ(alignof(AsyncExecutor), 8u);
  EXPECT_EQ(offsetof(AsyncExecutor, data), 0u);
  EXPECT_EQ(offsetof(AsyncExecutor, vtable), 8u);
  EXPECT_EQ(sizeof(TaskOpaque), 16u);
  EXPECT_EQ(offsetof(TaskOpaque, state), 0u);
  EXPECT_EQ(offsetof(TaskOpaque, vtable), 8u);
  EXPECT_EQ(sizeof(AsyncFutureVTable), 32u);
  EXPECT_EQ(offsetof(AsyncFutureVTable, destroy), 0u);
  EXPECT_EQ(offsetof(AsyncFutureVTable, size), 8u);
  EXPECT_EQ(offsetof(AsyncFutureVTable, align), 16u);
  EXPECT_EQ(offsetof(AsyncFutureVTable, poll), 24u);
}

TEST(ExecutorLayoutTest, TheTableCarriesVersionOneThenZeroPadding) {
  const AsyncExecutorVTable* table = async_executor_vtable();
  unsigned char bytes[sizeof(AsyncExecutorVTable)];
  // Copied out as raw bytes so that the test sees what a consumer reading plain memory sees,
  // whatever the field names say.
  std::memcpy(bytes, table, sizeof bytes);
  std::uint32_t version = 0;
  std::memcpy(&version, bytes, 4);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(version, kAsyncExecutorAbiVersion);
  // The OR is 0 only when all four bytes are.
  EXPECT_EQ(bytes[4] | bytes[5] | bytes[6] | bytes[7], 0);
  EXPECT_NE(table->spawn, nullptr);
  EXPECT_NE(table->drop, nullptr);
  EXPECT_STREQ(DASKOR_EXECUTOR_CAPSULE_NAME, "daskor::executor_capsule_v1");
}

TEST(ExecutorLayoutTest, ConsumersCompareOnlyTheVersion) {
  const AsyncExecutorVTable* ours = async_executor_vtable();
  AsyncExecutorVTable newer = *ours;
  newer.abi_version = 2;
  AsyncExecutorVTable padded = *ours;
  // Unlike the version, padding with every bit set does not make the table foreign.
  padded.padding = 0xFFFFFFFFu;
  EXPECT_TRUE(async_executor_abi_matches(AsyncExecutor{nullptr, ours}));
  EXPECT_FALSE(async_executor_abi_matches(AsyncExecutor{nullptr, &newer}));
  EXPECT_TRUE(async_executor_abi_matches(AsyncExecutor{nullptr, &padded}));
  // A record without a table is answered with false, so the check has to look at the pointer
  // before reading through it.
  EXPECT_FALSE(async_executor_abi_matches(AsyncExecutor{nullptr, nullptr}));
}

TEST(ExecutorLayoutTest, EveryRecordPointsAtTheOneStaticTable) {
  auto runtime = small_runtime();
  AsyncExecutor* a = async_executor_create(runtime);
  AsyncExecutor* b = async_executor_create(runtime);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->vtable, async_executor_vtable());
  EXPECT_EQ(b->vtable, async_executor_vtable());
  EXPECT_NE(a->data, b->data) << "each record holds a reference of its own";
  EXPECT_EQ(async_executor_runtime(a), runtime);
  async_executor_release(a);
  async_executor_release(b);
  // Releasing null is allowed, and TearDown relies on it.
  async_executor_release(nullptr);
}

// ---------------------------------------------------------------------------

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = small_runtime();
    executor_ = async_executor_create(runtime_);
    // A fatal failure here skips the test body, but TearDown still runs and then releases null.
    ASSERT_NE(executor_, nullptr);
  }
  // Tests that release the record themselves first exchange executor_ for null, so it is not
  // released twice.
  void TearDown() override { async_executor_release(executor_); }

  std::shared_ptr<common::Runtime> runtime_;
  AsyncExecutor* executor_ = nullptr;
};

TEST_F(ExecutorTest, FutureReadyAtFirstPollRunsOnceAndIsDestroyed) {
  std::atomic<int> polls{0};
  std::promise<std::thread::id> destroyed;
  spawn(executor_, make_task(
                       [&](const AsyncWaker*) {
                         ++polls;
                         return ASYNC_POLL_READY;
                       },
                       [&] { destroyed.set_value(std::this_thread::get_id()); }));
  auto where = destroyed.get_future();
  ASSERT_EQ(where.wait_for(5s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id()) << "the future runs on a worker";
  EXPECT_EQ(polls.load(), 1);
  // Waited for rather than read once, because the end callback may run before the count of live
  // tasks goes down.
  EXPECT_TRUE(within_a_second([&] { return async_executor_live_tasks(*runtime_) == 0; }));
}

TEST_F(ExecutorTest, PendingFutureIsPolledAgainWhenWoken) {
  WakerSlot slot;
  std::atomic<int> polls{0};
  std::atomic<bool> may_finish{false};
  std::promise<void> destroyed;
  spawn(executor_, make_task(
                       [&](const AsyncWaker* waker) {
                         ++polls;
                         if (may_finish) return ASYNC_POLL_READY;
                         slot.put(waker);
                         return ASYNC_POLL_PENDING;
                       },
                       [&] { destroyed.set_value(); }));
  ASSERT_TRUE(within_a_second([&] { return slot.has(); }));
  // Leaves time for an unwanted second poll to show up before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(polls.load(), 1) << "a pending future is not polled until woken";
  // A future that is waiting for its waker still counts as live.
  EXPECT_EQ(async_executor_live_tasks(*runtime_), 1u);

  // Woken by reference: polled again, pending again.
  ASSERT_TRUE(slot.wake_by_ref());
  EXPECT_TRUE(within_a_second([&] { return polls.load() == 2; }));

  may_finish = true;
  ASSERT_TRUE(within_a_second([&] { return slot.wake(); }));
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(polls.load(), 3);
  EXPECT_TRUE(within_a_second([&] { return async_executor_live_tasks(*runtime_) == 0; }));
}

TEST_F(ExecutorTest, WakeDuringItsOwnPollSchedulesOneMorePoll) {
  std::atomic<int> polls{0};
  std::promise<void> destroyed;
  spawn(executor_, make_task(
                       [&](const AsyncWaker* waker) {
                         // Polls one and two wake themselves and return pending, poll three is
                         // ready. Nobody else holds a waker, so if a wake made during a poll were
                         // lost, the wait below would run into its 5 seconds.
                         if (++polls == 3) return ASYNC_POLL_READY;
                         // Wake twice while running: one more poll, not two.
                         waker->vtable->wake_by_ref(waker->data);
                         waker->vtable->wake_by_ref(waker->data);
                         return ASYNC_POLL_PENDING;
                       },
                       [&] { destroyed.set_value(); }));
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(polls.load(), 3);
}

TEST_F(ExecutorTest, ThrowingFutureEndsOnlyItsOwnTask) {
  std::promise<void> first_destroyed;
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // end callback shows that the state is destroyed after the exception too.
  spawn(executor_, make_task([](const AsyncWaker*) -> AsyncPoll { throw std::runtime_error("boom"); },
                             [&] { first_destroyed.set_value(); }));
  ASSERT_EQ(first_destroyed.get_future().wait_for(5s), std::future_status::ready);

  // A second future on the same executor shows that the workers survived the exception.
  std::promise<int> result;
  spawn(executor_, make_task([&](const AsyncWaker*) {
          result.set_value(42);
          return ASYNC_POLL_READY;
        }));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST_F(ExecutorTest, TwoRecordsHoldTwoReferences) {
  std::weak_ptr<common::Runtime> watch = runtime_;
  AsyncExecutor* second = async_executor_create(runtime_);
  ASSERT_NE(second, nullptr);
  // Three holders: runtime_, the fixture's record and the second one. The exact count can be
  // relied on because no task has been spawned yet.
  EXPECT_EQ(runtime_.use_count(), 3);
  async_executor_release(second);
  EXPECT_EQ(runtime_.use_count(), 2);

  // The remaining record and the owner still run work.
  std::promise<void> ran;
  spawn(executor_, make_task([&](const AsyncWaker*) {
          ran.set_value();
          return ASYNC_POLL_READY;
        }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(watch.expired());
}

TEST_F(ExecutorTest, RecordOutlivingTheOwnerKeepsTheRuntimeUntilReleased) {
  std::weak_ptr<common::Runtime> watch = runtime_;
  runtime_.reset();  // the engine lets go first
  ASSERT_FALSE(watch.expired());

  std::promise<void> ran;
  // Only the record holds the runtime now, and that has to be enough to run work.
  spawn(executor_, make_task([&](const AsyncWaker*) {
          ran.set_value();
          return ASYNC_POLL_READY;
        }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

  // The last reference: released here, the runtime shuts down inside release.
  async_executor_release(std::exchange(executor_, nullptr));
  // Checked at once, without waiting: released on a thread outside the runtime, the shutdown is
  // over when release returns.
  EXPECT_TRUE(watch.expired());
}

TEST_F(ExecutorTest, PendingFuturesAreDroppedWhenTheRuntimeEnds) {
  WakerSlot slot;
  std::atomic<int> destroyed{0};
  std::atomic<int> polls{0};
  spawn(executor_, make_task(
                       [&](const AsyncWaker* waker) {
                         ++polls;
                         slot.put(waker);
                         return ASYNC_POLL_PENDING;
                       },
                       [&] { ++destroyed; }));
  // Makes sure the future has been polled and is pending before the runtime goes; otherwise the
  // poll count below could be 0.
  ASSERT_TRUE(within_a_second([&] { return slot.has(); }));

  runtime_.reset();
  // The record held the last reference, so the runtime ends within this call and the callback has
  // run before the next line reads its counter.
  async_executor_release(std::exchange(executor_, nullptr));
  EXPECT_EQ(destroyed.load(), 1) << "the runtime's end drops the pending future";

  // A waker kept past the runtime's end is harmless.
  EXPECT_TRUE(slot.wake());
  // The late wake neither polled the future again nor destroyed it a second time.
  EXPECT_EQ(polls.load(), 1);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ExecutorTest, SpawnDuringShutdownReturnsAndDropsTheFuture) {
  // Stops the runtime but keeps the object alive through both references, so the spawn below
  // reaches a stopped runtime, not a destroyed one.
  runtime_->shutdown();
  std::atomic<int> polls{0};
  std::atomic<int> destroyed{0};
  spawn(executor_, make_task(
                       [&](const AsyncWaker*) {
                         ++polls;
                         return ASYNC_POLL_READY;
                       },
                       [&] { ++destroyed; }));
  // The future may wait in the stopped queue; it is dropped, unpolled, with
  // the runtime. The task record was freed inside spawn (leak checkers see it).
  runtime_.reset();
  // With runtime_ already reset this is the last reference; only after it may the counter of
  // destroyed futures be relied on.
  async_executor_release(std::exchange(executor_, nullptr));
  EXPECT_EQ(polls.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ExecutorTest, LastReferenceReleasedInsideATaskEndsTheRuntimeElsewhere) {
  std::weak_ptr<common::Runtime> watch = runtime_;
  runtime_.reset();
  // The task takes over the record: executor_ is null for TearDown, and the pointer is captured by
  // value so that the task has its own copy.
  AsyncExecutor* record = std::exchange(executor_, nullptr);
  std::promise<void> released;
  spawn(record, make_task([&, record](const AsyncWaker*) {
          async_executor_release(record);  // the capsule dies on a worker
          released.set_value();
          return ASYNC_POLL_READY;
        }));
  ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
  // Polled, unlike after a release from outside: a worker cannot wait for its own thread to end,
  // so the runtime may finish a little after release returns.
  EXPECT_TRUE(within_a_second([&] { return watch.expired(); }));
}

TEST_F(ExecutorTest, ManySpawnsFromManyThreadsAllRun) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All four threads use the same record without a lock, so spawn has to accept concurrent
    // calls.
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        spawn(executor_, make_task([](const AsyncWaker*) { return ASYNC_POLL_READY; }, [&] { ++done; }));
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 250 spawns each make 1000. The end callbacks do the counting, so a future that
  // was lost, or run but not destroyed, leaves the sum short.
  EXPECT_TRUE(within_a_second([&] { return done.load() == kThreads * kPerThread; }));
}

}  // namespace async_executor_test
}  // namespace common
