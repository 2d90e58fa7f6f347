/*
 * Checks how a PostgreSQL connection pool lends, queues, replaces and closes its connections, and
 * how a retry loop asks that pool again after a failure. The fixtures build on each other: one
 * runtime per suite, then a fresh database per test, then a retry whose pauses are recorded. Tests
 * take leases through blocking helpers and let a scope end or reset an optional to hand them back.
 * They then compare backend pids and the counters in status() to see what the pool did. Tests that
 * need a queued request start it on another thread and poll status().waiting before they go on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_pool.hpp"
#include "postgres/postgres_retry.hpp"

namespace postgres_pool_test {

using daskor::db::PgConnection;
using daskor::db::PgLease;
using daskor::db::PgParam;
using daskor::db::PgPool;
using daskor::db::PgPoolError;
using daskor::db::PgPoolStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Millis = std::chrono::milliseconds;

// Polls up to 2000 times with 10 ms between tries, so it gives up after roughly 20 seconds. The
// condition is tested before the first sleep, so one that already holds costs no delay.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(Millis(10));
  }
  return false;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Derived fixtures inherit this hook and share the one static runtime_, so each suite makes its
  // runtime before its first test and drops it after its last.
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 8}); }
  static void TearDownTestSuite() { runtime_.reset(); }

  template <class T>
  static T wait(common::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }
  // Runs `task` to its end on the runtime, waited for from a thread of its own.
  template <class T>
  static std::future<T> start(common::Task<T> task) {
    // The lambda is mutable because the task is moved out of its capture. An exception from the
    // task is kept in the future and thrown again by get().
    return std::async(std::launch::async, [t = std::move(task)]() mutable { return runtime_->block_on(std::move(t)); });
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
};

class PoolTest : public RuntimeTest {
 protected:
  // db_ is an optional so that the database is made here, after the server check, and not when the
  // fixture is constructed.
  void SetUp() override {
    VISTREL_SKIP_WITHOUT_PG();
    db_.emplace(pg_test::Database::empty());
  }

  // An empty `dsn` selects the test's own database. Failure is thrown because the ASSERT macros
  // need a function that returns void.
  std::shared_ptr<PgPool> make_pool(std::size_t size, const std::string& dsn = "") {
    auto pool = PgPool::create(runtime_, dsn.empty() ? db_->dsn() : dsn, {.max_size = size});
    if (!pool) throw std::runtime_error(pool.error().message());
    return *pool;
  }

  // Blocks while the pool has nothing to lend, so a test that holds the only lease of a full pool
  // has to ask through start() instead.
  static PgLease get(PgPool& pool) {
    auto lease = wait(pool.get());
    if (!lease) throw std::runtime_error(lease.error().message());
    return std::move(*lease);
  }

  // The pid names the server process behind a connection: equal pids mean the same connection was
  // lent again, different ones that it was replaced.
  static int pid_of(PgLease& lease) {
    return wait(lease.run([](PgConnection& c) { return c.backend_pid(); }));
  }

  static bool works(PgLease& lease) {
    return wait(lease.run([](PgConnection& c) { return c.query_one("SELECT 1").has_value(); }));
  }

  // pg_terminate_backend only sends a signal and may return while the backend is still alive.
  // Polling pg_stat_activity until the pid is gone ensures that the next use of the connection
  // meets a dead server process.
  static void terminate(int pid) {
    auto admin = pg_test::admin_connection();
    ASSERT_TRUE(admin.query("SELECT pg_terminate_backend($1)", {PgParam(std::int32_t{pid})}).has_value());
    ASSERT_TRUE(eventually([&] {
      auto gone =
          admin.query_one("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", {PgParam(std::int32_t{pid})});
      // A failed count query gives false and is simply tried again.
      return gone && gone->row(0).int64("n").value() == 0;
    }));
  }

  std::optional<pg_test::Database> db_;
};

// The inner scope returns the lease, which turns size 1, idle 0 into idle 1. The second request
// then gets the same pid, and `opened` stays at 1.
TEST_F(PoolTest, OpensNothingUntilAskedThenReusesItsIdleConnection) {
  auto pool = make_pool(2);
  EXPECT_EQ(pool->status().size, 0u);
  int first_pid = 0;
  {
    auto lease = get(*pool);
    first_pid = pid_of(lease);
    EXPECT_EQ(pool->status().size, 1u);
    EXPECT_EQ(pool->status().idle, 0u);
  }
  EXPECT_EQ(pool->status().idle, 1u);
  auto again = get(*pool);
  EXPECT_EQ(pid_of(again), first_pid);
  EXPECT_EQ(pool->status().opened, 1u);
}

TEST_F(PoolTest, WaitersAreServedFirstComeFirstServedWithoutATimeOut) {
  auto pool = make_pool(1);
  // Held in an optional so that reset() can hand the connection back in the middle of the test.
  std::optional<PgLease> holder(get(*pool));
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 1; i <= 3; ++i) {
    // The values are passed as coroutine parameters, not captured. The lambda is a temporary that
    // dies at the end of this statement, while the coroutine may still be running and would read
    // captures from the dead object.
    waiters.push_back(
        start([](std::shared_ptr<PgPool> p, int n, std::mutex& m, std::vector<int>& o) -> common::Task<void> {
          auto lease = co_await p->get();
          if (!lease) throw std::runtime_error(lease.error().message());
          // The lock is declared after the lease and so is released first. The number is therefore
          // recorded while the connection is still held, and `order` shows the order of service.
          std::lock_guard lock(m);
          o.push_back(n);
        }(pool, i, mutex, order)));
    // Each waiter must be in the line before the next one starts. Otherwise the threads would race
    // for their places and 1, 2, 3 would not be a fixed result.
    ASSERT_TRUE(eventually([&] { return pool->status().waiting == static_cast<std::size_t>(i); }));
  }
  // Longer than nothing at all: a waiter is not dropped for waiting.
  std::this_thread::sleep_for(Millis(200));
  EXPECT_EQ(pool->status().waiting, 3u);
  holder.reset();
  for (auto& w : waiters) w.get();
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
  EXPECT_EQ(pool->status().opened, 1u);  // the one connection went from hand to hand
}

TEST_F(PoolTest, ConnectionThatBrokeInUseIsDiscardedNotReturned) {
  auto pool = make_pool(1);
  int old_pid = 0;
  {
    auto lease = get(*pool);
    old_pid = pid_of(lease);
    // The connection is cut while it is on lease, so the failed query comes before the lease goes
    // back. The pool then counts one discard and drops to size 0, which leaves room for a fresh
    // connection.
    terminate(old_pid);
    EXPECT_FALSE(works(lease));  // the user sees the failure
  }
  EXPECT_EQ(pool->status().discarded, 1u);
  EXPECT_EQ(pool->status().size, 0u);
  auto fresh = get(*pool);
  EXPECT_NE(pid_of(fresh), old_pid);
  EXPECT_TRUE(works(fresh));
}

TEST_F(PoolTest, IdleConnectionClosedByTheServerIsReplacedWhenTaken) {
  auto pool = make_pool(1);
  int old_pid = 0;
  {
    auto lease = get(*pool);
    old_pid = pid_of(lease);
  }
  // Here the connection dies while it lies idle in the pool, so the loss has to be noticed when
  // the next lease is taken. Size stays at 1 because the replacement takes the dead connection's
  // place.
  terminate(old_pid);
  auto lease = get(*pool);
  EXPECT_NE(pid_of(lease), old_pid);
  EXPECT_TRUE(works(lease));  // the caller never sees the dead one
  EXPECT_EQ(pool->status().discarded, 1u);
  EXPECT_EQ(pool->status().size, 1u);
}

TEST_F(PoolTest, ConnectionHandedBackInsideATransactionIsClosed) {
  auto pool = make_pool(1);
  int old_pid = 0;
  {
    auto lease = get(*pool);
    old_pid = pid_of(lease);
    // BEGIN without COMMIT leaves a transaction open when the scope ends. Reusing that connection
    // would put the next user inside it, hence the expected discard.
    ASSERT_TRUE(wait(lease.run([](PgConnection& c) { return c.execute_batch("BEGIN").has_value(); })));
  }
  EXPECT_EQ(pool->status().discarded, 1u);
  auto lease = get(*pool);
  EXPECT_NE(pid_of(lease), old_pid);
  EXPECT_TRUE(wait(lease.run([](PgConnection& c) { return c.is_idle(); })));
}

TEST_F(PoolTest, FailedOpenReportsTheConnectErrorAndFreesItsPlace) {
  // The role may hold one connection while the pool may hold two, so the server, not the pool,
  // refuses the second open. The role is declared first and thus outlives the pool that logs in
  // with it.
  pg_test::Role role("CONNECTION LIMIT 1");
  auto pool = make_pool(2, db_->dsn_as(role));
  std::optional<PgLease> first(get(*pool));
  auto second = wait(pool->get());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<PgPoolError::Create>());
  EXPECT_THAT(second.error().message(), StartsWith("Error occurred while creating a new object: "));
  EXPECT_THAT(second.error().message(), HasSubstr("too many connections for role"));
  EXPECT_EQ(pool->status().size, 1u);
  first.reset();
  auto third = get(*pool);
  EXPECT_TRUE(works(third));
  // The refused open is not counted, and the third request reuses the connection that `first`
  // handed back.
  EXPECT_EQ(pool->status().opened, 1u);
}

TEST_F(PoolTest, ClosedPoolRefusesRequestsAndFailsItsWaiters) {
  auto pool = make_pool(1);
  std::optional<PgLease> holder(get(*pool));
  auto waiter = start(pool->get());
  // close() must find the request already in the line. Called sooner, it would test the refusal of
  // a new request, which `later` covers below.
  ASSERT_TRUE(eventually([&] { return pool->status().waiting == 1; }));
  pool->close();
  auto waited = waiter.get();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "Pool has been closed");
  auto later = wait(pool->get());
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is<PgPoolError::Closed>());
  holder.reset();  // closed rather than kept
  EXPECT_EQ(pool->status().size, 0u);
  EXPECT_EQ(pool->status().idle, 0u);
}

TEST_F(PoolTest, WaiterOfACancelledTaskLeavesTheLine) {
  // A runtime of its own, shut down while a task waits for the pool: the
  // shutdown cancels the task, which must not stay in the line.
  auto runtime = common::Runtime::create({.worker_threads = 1, .shutdown_grace = std::chrono::milliseconds(50)});
  auto created = PgPool::create(runtime, db_->dsn(), {.max_size = 1});
  ASSERT_TRUE(created.has_value());
  auto pool = *created;
  // Keeps the single connection lent out so that the next request has to queue.
  auto holder = runtime->block_on(pool->get());
  ASSERT_TRUE(holder.has_value());
  auto waiter = std::async(std::launch::async, [&] { return runtime->block_on(pool->get()); });
  ASSERT_TRUE(eventually([&] { return pool->status().waiting == 1; }));
  runtime->shutdown();
  // Cancellation surfaces as an exception from block_on, carried over by the future, and not as a
  // pool error in the result.
  EXPECT_ANY_THROW(waiter.get());
  EXPECT_EQ(pool->status().waiting, 0u);
}

// --- Retry ---------------------------------------------------------------------------

struct FakeError {
  std::string text;
  // The retry loop's final text ends with this message, as in "failure 4".
  std::string message() const { return text; }
};

// One scripted run: `succeeds_at` steers the fake, while `attempts` and `pauses` are what the loop
// is expected to do.
struct RetryCase {
  std::string name;
  int succeeds_at;  // 0: never
  int attempts;
  std::vector<Millis> pauses;
};

TEST_F(RuntimeTest, RetryAsksFourTimesWithGrowingPausesAndReportsTheLastError) {
  const std::vector<RetryCase> cases = {
      {"first attempt: no pause at all", 1, 1, {}},
      {"third attempt, after 150 ms", 3, 3, {Millis(50), Millis(100)}},
      {"fourth attempt", 4, 4, {Millis(50), Millis(100), Millis(150)}},
      {"never: no pause after the fourth", 0, 4, {Millis(50), Millis(100), Millis(150)}},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<Millis> pauses;
    // Fails until the call whose number is `succeeds_at`. With 3, calls 1 and 2 fail, pauses of 50
    // and 100 ms are requested, and call 3 returns 42. With 0 no call matches, since counting
    // starts at 1.
    auto acquire = [&]() -> common::Task<common::Result<int, FakeError>> {
      ++attempts;
      if (attempts == c.succeeds_at) co_return 42;
      co_return common::make_unexpected(FakeError{"failure " + std::to_string(attempts)});
    };
    // Records the requested pause and returns at once, so the cases take no real waiting time.
    auto pause = [&](Millis d) -> common::Task<void> {
      pauses.push_back(d);
      co_return;
    };
    auto got = wait(daskor::db::detail::retry_pool_get(acquire, pause));
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    if (c.succeeds_at != 0) {
      EXPECT_EQ(got.value(), 42) << c.name;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "backend: pool get (after 4 attempts): failure 4");
    }
  }
}

// The real pool, with the pauses watched (and taken on the timer).
class RetryOnServer : public PoolTest {
 protected:
  // `before_pause(n)` runs before the n-th pause.
  template <class BeforePause>
  auto retry(PgPool& pool, BeforePause before_pause) {
    auto acquire = [&pool] { return pool.get(); };
    auto pause = [this, before_pause](Millis d) -> common::Task<void> {
      pauses_.push_back(d);
      // The pause is recorded first, so the hook receives 1 for the first pause.
      before_pause(pauses_.size());
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(d);
      // Awaiting the timer suspends the coroutine instead of blocking a runtime thread.
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    return daskor::db::detail::retry_pool_get(acquire, pause);
  }

  // Written by the retry task, so tests read it only after wait() or the future's get() has
  // returned.
  std::vector<Millis> pauses_;
};

TEST_F(RetryOnServer, UnreachableServerFailsAfterFourAttemptsWithTheConnectError) {
  auto pool = make_pool(2, "postgresql://127.0.0.1:1/nowhere");
  auto got = wait(retry(*pool, [](std::size_t) {}));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              StartsWith("backend: pool get (after 4 attempts): Error occurred while creating a new object: "
                         "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"));
  EXPECT_THAT(pauses_, ElementsAre(Millis(50), Millis(100), Millis(150)));
  // Four failed opens leave no place in the pool taken.
  EXPECT_EQ(pool->status().size, 0u);

  // The public form behaves alike.
  auto public_form = wait(daskor::db::pool_get_with_retry(*pool));
  ASSERT_FALSE(public_form.has_value());
  EXPECT_THAT(public_form.error().message(), StartsWith("backend: pool get (after 4 attempts): "));
}

TEST_F(RetryOnServer, ServerThatLetsTheRoleInAgainServesTheThirdAttempt) {
  pg_test::Role role("CONNECTION LIMIT 0");
  auto pool = make_pool(2, db_->dsn_as(role));
  auto got = wait(retry(*pool, [&](std::size_t pause) {
    // Limit 0 refuses attempts 1 and 2. The second pause lifts it, as -1 means no limit, so
    // attempt 3 succeeds after 50 and 100 ms.
    if (pause == 2) pg_test::admin("ALTER ROLE " + role.name() + " CONNECTION LIMIT -1");
  }));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(pauses_, ElementsAre(Millis(50), Millis(100)));
  EXPECT_TRUE(works(*got));
}

TEST_F(RetryOnServer, WaitForABusyPoolIsOneAttempt) {
  auto pool = make_pool(1);
  std::optional<PgLease> holder(get(*pool));
  auto waiter = start(retry(*pool, [](std::size_t) {}));
  ASSERT_TRUE(eventually([&] { return pool->status().waiting == 1; }));
  holder.reset();
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Standing in line is not a failure: the request stays within its first attempt and no pause is
  // taken.
  EXPECT_TRUE(pauses_.empty());
}

TEST(PoolSize, FollowsTheCpuAffinityOfTheProcess) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // CPU 0 may be outside the allowed set, so the lowest permitted CPU is looked up.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Both figures are read while the thread is confined to one CPU and compared after the saved
  // mask is back. One CPU is expected to give a pool of two.
  const std::size_t cpus = daskor::db::available_cpus();
  const std::size_t pool_size = daskor::db::default_pool_size();
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(pool_size, 2u);
  EXPECT_GE(daskor::db::available_cpus(), 1u);
  EXPECT_LE(daskor::db::available_cpus(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

}  // namespace postgres_pool_test
