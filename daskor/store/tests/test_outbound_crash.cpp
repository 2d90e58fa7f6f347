// A dispatcher killed with SIGKILL while it claims rows one at a time: the
// rows it holds stay in sending under their lease, no other claim takes them
// while the lease holds, and once it has run out the lease sweep hands every
// one of them to the next claim, which counts the lost attempt. No row is
// lost and none is claimed twice at once.
//
// The child is forked before this process starts any thread; it opens the
// store, queues the rows, claims them one by one and reports each claim on a
// pipe; the parent kills it after a few reports (so the next claim is in
// flight) and then looks at the table through an engine of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "outbound_test_support.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace outbound_crash_test {

using daskor::db::DbLane;
using daskor::store::OutboundQueue;
using daskor::store::OutboundRow;
using daskor::store::OutboundStatus;

constexpr int kRows = 12;
constexpr int kClaimsBeforeKill = 4;
constexpr std::int64_t kLeaseSeconds = 300;
constexpr int kIdLength = 36;

using OpenLane = std::function<std::shared_ptr<DbLane>(const std::shared_ptr<common::Runtime>&)>;

// The child: queues the rows, then claims them one at a time, writes each
// claimed id to `fd` and claims the next once the parent says so on
// `go_fd`; sleeps once they are all claimed. Never returns.
[[noreturn]] void claim_stream(int fd, int go_fd, const OpenLane& open_lane) {
  int status = 0;
  try {
    auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    const OutboundQueue queue(open_lane(runtime));
    for (int i = 0; i < kRows; ++i) {
      daskor::store::OutboundEnqueue r;
      r.sender_key_id = "sender";
      r.destination_key_id = "peer";
      r.message_type = "accord_event_batch";
      r.wendril_schema_version = "2";
      r.envelope_bytes = outbound_test::envelope_with_body(static_cast<std::uint8_t>(i));
      r.body_sha256 = outbound_test::body_sha256(static_cast<std::uint8_t>(i));
      r.body_size_bytes = static_cast<std::int32_t>(r.envelope_bytes.size());
      r.max_attempts = 5;
      r.ttl_seconds = 3600;
      r.next_attempt_after = common::utc_now();
      if (!runtime->block_on(queue.enqueue_outbound(std::move(r)))) ::_exit(2);
    }
    for (;;) {
      auto claimed = runtime->block_on(queue.claim_pending_outbound(1, kLeaseSeconds, "doomed"));
      if (!claimed) ::_exit(3);
      if (claimed->empty()) break;
      const std::string& id = claimed->front().queue_id;
      if (id.size() != kIdLength || ::write(fd, id.data(), id.size()) != kIdLength) ::_exit(4);
      char go = 0;
      if (::read(go_fd, &go, 1) != 1) break;
    }
    ::pause();
  } catch (...) {
    status = 5;
  }
  ::_exit(status);
}

// Forks the child and kills it right after letting it start the claim that
// follows its first few; the ids it reported.
std::set<std::string> kill_claimer(const OpenLane& open_lane) {
  int ids[2];
  int go[2];
  if (::pipe(ids) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ids[0]);
    ::close(go[1]);
    claim_stream(ids[1], go[0], open_lane);
  }
  ::close(ids[1]);
  ::close(go[0]);
  std::set<std::string> reported;
  char id[kIdLength];
  while (static_cast<int>(reported.size()) < kClaimsBeforeKill && ::read(ids[0], id, kIdLength) == kIdLength) {
    reported.emplace(id, kIdLength);
    const char next = 1;
    if (::write(go[1], &next, 1) != 1) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ids[0]);
  ::close(go[1]);
  return reported;
}

// What the parent checks through its own engine, with a clock it moves past
// the dead worker's lease.
void expect_rows_claimable_after_the_lease(const std::shared_ptr<DbLane>& lane, const std::set<std::string>& reported,
                                           const std::shared_ptr<common::Runtime>& runtime) {
  ASSERT_EQ(static_cast<int>(reported.size()), kClaimsBeforeKill) << "the child stopped before its claims";
  auto clock = std::make_shared<outbound_test::FakeClock>(common::utc_now());
  const OutboundQueue queue(lane, [clock] { return clock->now(); });

  auto rows = runtime->block_on(queue.list_outbound({}, 100)).value();
  ASSERT_EQ(static_cast<int>(rows.size()), kRows);
  std::set<std::string> held;
  for (const OutboundRow& r : rows) {
    ASSERT_TRUE(r.status == OutboundStatus::pending || r.status == OutboundStatus::sending) << r.queue_id;
    if (r.status == OutboundStatus::sending) {
      EXPECT_EQ(r.claimed_by, "doomed");
      EXPECT_EQ(r.attempt_count, 1);
      held.insert(r.queue_id);
    }
  }
  for (const std::string& id : reported) EXPECT_TRUE(held.contains(id)) << id << " was reported claimed";
  EXPECT_LE(held.size(), reported.size() + 1) << "at most the claim in flight went unreported";

  auto others = runtime->block_on(queue.claim_pending_outbound(100, 30, "survivor")).value();
  EXPECT_EQ(others.size(), rows.size() - held.size()) << "a live lease keeps its rows from any other claim";
  EXPECT_EQ(runtime->block_on(queue.sweep_expired_claims()).value(), 0u);

  clock->advance(std::chrono::seconds(kLeaseSeconds + 1));
  EXPECT_EQ(runtime->block_on(queue.sweep_expired_claims()).value(), held.size() + others.size());
  auto again = runtime->block_on(queue.claim_pending_outbound(100, 30, "survivor")).value();
  ASSERT_EQ(again.size(), rows.size());
  for (const OutboundRow& r : again) {
    EXPECT_EQ(r.attempt_count, 2) << "the lost attempt counts: " << r.queue_id;
    EXPECT_TRUE(runtime->block_on(queue.mark_transport_delivered(r.queue_id, "https")).has_value());
  }
}

TEST(OutboundCrash, SqliteRowsOfAKilledClaimerComeBackAfterTheLease) {
  store_test::TempDir dir;
  const std::string dsn = "sqlite:///" + dir.file("queue.db");
  auto open_sqlite = [&dsn](const std::shared_ptr<common::Runtime>& runtime) {
    auto backend = daskor::db::SqliteBackend::open(runtime, dsn, false);
    if (!backend) throw std::runtime_error(backend.error().message());
    auto lane = daskor::db::make_sqlite_lane(*backend);
    for (const char* key : {"sender", "peer"}) {
      const std::string sql = outbound_test::federation_key_sql(key, "X'00'");
      auto added = runtime->block_on(lane->run([&sql](daskor::db::Db& db) { return db.execute(sql); }));
      if (!added || !*added) throw std::runtime_error("key " + std::string(key));
    }
    return lane;
  };
  const auto reported = kill_claimer(open_sqlite);

  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  auto backend = daskor::db::SqliteBackend::open(runtime, dsn, false);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  expect_rows_claimable_after_the_lease(daskor::db::make_sqlite_lane(*backend), reported, runtime);
}

TEST(OutboundCrash, PostgresRowsOfAKilledClaimerComeBackAfterTheLease) {
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::migrated();
  {
    auto c = db.connect();
    for (const char* key : {"sender", "peer"})
      ASSERT_TRUE(c.execute_batch(outbound_test::federation_key_sql(key, "'\\x00'::bytea")).has_value());
  }
  const std::string dsn = db.dsn();
  auto open_postgres = [&dsn](const std::shared_ptr<common::Runtime>& runtime) {
    auto backend = runtime->block_on(daskor::db::open_postgres_backend(runtime, dsn));
    if (!backend) throw std::runtime_error(backend.error().message());
    return daskor::db::make_postgres_lane(*backend);
  };
  const auto reported = kill_claimer(open_postgres);

  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  auto backend = runtime->block_on(daskor::db::open_postgres_backend(runtime, dsn));
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  expect_rows_claimable_after_the_lease(daskor::db::make_postgres_lane(*backend), reported, runtime);
  (*backend)->close();
}

}  // namespace outbound_crash_test
