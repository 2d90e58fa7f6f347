// A writer killed with SIGKILL in the middle of a stream of ingests: every
// batch it acknowledged is stored whole, and no batch is stored in part.
//
// Each round forks a child before this process starts any thread; the child
// opens the store, ingests numbered batches and reports each success on a
// pipe; the parent kills it right after an acknowledgement (so the next batch
// is in flight) and, once every round is done, reads the tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "daskor/scrub/scrubber.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "ingest_test_support.hpp"
#include "keyring/software.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace ingest_crash_test {

using ingesttest::component;

// With three events per trace, a whole batch is 15 event rows, plus 5 call rows because each trace
// carries a single LLM_CALL. Changing these numbers or the component list in numbered_batch means
// changing the other to match.
constexpr int kTracesPerBatch = 5;
constexpr int kEventsPerTrace = 3;
constexpr int kRounds = 3;
constexpr int kAcksBeforeKill = 6;
constexpr int kMaxBatchesPerRound = 200;  // a child that is never killed stops here

// The doubled braces come out of formatting as a literal '{}'. The conflict clause matters for the
// SQLite test, where each round's child inserts the same key into the same file.
const std::string kKeySql =
    "INSERT INTO {s}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
    "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
    "scrub_timestamp, daskor_row_hash) VALUES ('agent-key', '{pub}', 'hybrid', 'agent', 'agent-hash', "
    "'2025-01-01T00:00:00Z', '{{}}', {blob}, 'sig', 'agent-key', '2025-01-01T00:00:00Z', 'hash') "
    "ON CONFLICT (key_id) DO NOTHING";

// The prefix must bring its own dot, as in "vistrel.", and blob is pasted in as a bare SQL
// expression, since the two databases write byte literals differently. The template is a runtime
// string, so its placeholders are checked when this runs, not at compile time.
std::string key_sql(std::string_view prefix, std::string_view blob) {
  return fmt::format(fmt::runtime(kKeySql), fmt::arg("s", prefix),
                     fmt::arg("pub", ingesttest::public_key_b64(ingesttest::agent_key())), fmt::arg("blob", blob));
}

// Ids are unique over all rounds, because every round writes to the same database: round 1, batch
// 4, trace 2 is "r1-b4-t2". per_batch parses this exact shape back.
std::vector<std::uint8_t> numbered_batch(int round, int n) {
  std::vector<daskor::trace::CompleteTrace> traces;
  for (int t = 0; t < kTracesPerBatch; ++t) {
    ingesttest::TraceSpec spec;
    spec.trace_id = fmt::format("r{}-b{}-t{}", round, n, t);
    spec.components = {
        component("THOUGHT_START", R"({"attempt_index":0,"note":"x"})"),
        component("LLM_CALL",
                  R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":3})",
                  "2025-03-01T12:00:00.200Z"),
        component("ACTION_RESULT", R"({"attempt_index":0})", "2025-03-01T12:00:00.300Z")};
    traces.push_back(ingesttest::signed_trace(spec));
  }
  return ingesttest::body_of(ingesttest::batch_of(std::move(traces)));
}

// The child: opens the store with `open_writes`, ingests batches of `round`
// and writes each acknowledged number to `ack_fd`. Never returns.
template <class OpenWrites>
[[noreturn]] void ingest_stream(int round, int ack_fd, OpenWrites open_writes) {
  // Any exit through this status, even 0, means the child was not killed, and the parent's
  // WIFSIGNALED check then fails: 2 is a refused ingest, 3 an exception. Leaving by _exit keeps
  // the forked copy from running the test program's exit handlers.
  int status = 0;
  try {
    // The runtime is built here, after the fork, because threads started in the parent would not
    // exist in the child.
    auto runtime = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    std::shared_ptr<const daskor::ingest::IngestBackend> writes = open_writes(runtime);
    std::vector<std::uint8_t> seed(32, 3);
    std::shared_ptr<const keyring::HardwareSigner> signer(
        std::move(*keyring::Ed25519SoftwareSigner::import_key(seed, "engine-key")));
    const daskor::ingest::IngestPipeline pipeline(writes, daskor::scrub::null_scrubber(), signer, "engine-key");
    for (int n = 0; n < kMaxBatchesPerRound; ++n) {
      const auto body = numbered_batch(round, n);
      // block_on returns only when the ingest has finished, so a number reaches the pipe strictly
      // after its batch was reported as stored. Acknowledging earlier would make the lost-batch
      // check meaningless.
      auto summary = runtime->block_on(pipeline.receive_and_persist(body, daskor::ingest::VerifyMode::Full));
      if (!summary) {
        status = 2;
        break;
      }
      // A pipe write this small is atomic, so the kill cannot leave half a number behind. Bytes
      // already written stay readable after the child dies.
      if (::write(ack_fd, &n, sizeof n) != sizeof n) break;
    }
  } catch (...) {
    status = 3;
  }
  ::_exit(status);
}

// Runs the rounds; what each round's child acknowledged.
template <class OpenWrites>
std::vector<std::set<int>> kill_writers(OpenWrites open_writes) {
  std::vector<std::set<int>> acked(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      ingest_stream(round, fds[1], open_writes);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so read returns 0 once the child is gone.
    // With that end still open, both read loops could block forever.
    int n = 0;
    // The rounds wait for 6, 7 and 8 acknowledgements. The size is tested first, so no extra read
    // happens once the target is met, and a child that dies early ends the loop through end of
    // file.
    while (static_cast<int>(acked[round].size()) < kAcksBeforeKill + round && ::read(fds[0], &n, sizeof n) == sizeof n)
      acked[round].insert(n);
    // Later rounds wait a little longer, to land at other points of a batch.
    if (round > 0) ::usleep(static_cast<useconds_t>(round * 1500));
    ::kill(child, SIGKILL);
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked[round].insert(n);  // sent before the kill
    ::close(fds[0]);
    // Reaping comes after the kill: until waitpid collects the child its pid cannot be reused, so
    // the signal cannot hit another process.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << " ended by itself, status " << status;
  }
  return acked;
}

// Rows per (round, batch) of one table, from "r{round}-b{batch}-t{n}" trace ids.
std::map<std::pair<int, int>, std::int64_t> per_batch(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  // Counts of a batch's traces add up under one key: five traces with 3 rows each give 15 for
  // {round, batch}.
  std::map<std::pair<int, int>, std::int64_t> out;
  for (const auto& [trace_id, count] : rows) {
    int round = 0, batch = 0, trace = 0;
    EXPECT_EQ(std::sscanf(trace_id.c_str(), "r%d-b%d-t%d", &round, &batch, &trace), 3) << trace_id;
    out[{round, batch}] += count;
  }
  return out;
}

// An unacknowledged batch may be present or absent, since the kill can land on either side of its
// commit. If present, it must be complete.
void expect_whole_batches(const std::vector<std::set<int>>& acked,
                          const std::vector<std::pair<std::string, std::int64_t>>& events,
                          const std::vector<std::pair<std::string, std::int64_t>>& calls) {
  const auto event_counts = per_batch(events);
  const auto call_counts = per_batch(calls);
  for (int round = 0; round < kRounds; ++round) {
    // Without this floor, a round that acknowledged nothing would pass the loop below with nothing
    // checked.
    EXPECT_GE(acked[round].size(), static_cast<std::size_t>(kAcksBeforeKill));
    for (int n : acked[round]) EXPECT_TRUE(event_counts.contains({round, n})) << "acknowledged batch lost: " << n;
  }
  for (const auto& [batch, count] : event_counts) {
    // A batch cut off after 8 of its 15 rows would show up here.
    EXPECT_EQ(count, kTracesPerBatch * kEventsPerTrace) << "round " << batch.first << " batch " << batch.second;
    // A batch with no call rows counts as 0, so it is reported as a mismatch instead of throwing
    // from at().
    EXPECT_EQ(call_counts.contains(batch) ? call_counts.at(batch) : 0, kTracesPerBatch)
        << "round " << batch.first << " batch " << batch.second;
  }
  // The loop above visits only batches that have events, so call rows on their own need this
  // reverse check.
  for (const auto& [batch, count] : call_counts)
    EXPECT_TRUE(event_counts.contains(batch)) << "calls without events: batch " << batch.second;
}

constexpr std::string_view kPerTraceSql = "SELECT trace_id, COUNT(*) AS n FROM {} GROUP BY trace_id";

TEST(IngestCrash, SqliteFileKeepsWholeBatchesOnly) {
  store_test::TempDir dir;
  const std::string dsn = "sqlite:///" + dir.file("crash.db");
  // The key is inserted inside the child, so the parent opens no backend until all forks are done.
  auto acked = kill_writers([&](const std::shared_ptr<common::Runtime>& runtime) {
    auto backend = daskor::db::SqliteBackend::open(runtime, dsn, false);
    if (!backend) throw std::runtime_error(backend.error().message());
    const std::string sql = key_sql("", "X'00'");
    // The closure holds its own copy of the SQL text, as it is moved into run.
    auto body = [sql](daskor::db::SqliteConnection& c) { return c.execute_batch(sql); };
    if (!runtime->block_on((*backend)->run(std::move(body)))) throw std::runtime_error("key");
    return std::make_shared<daskor::store::TraceWrites>(daskor::db::make_sqlite_lane(*backend));
  });

  // Opening the file again after the last kill lets SQLite recover whatever journal the dead
  // writer left, so the counts show the recovered state.
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  auto backend = daskor::db::SqliteBackend::open(runtime, dsn, false);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto read = [&](std::string_view table) {
    auto body = [sql = fmt::format(kPerTraceSql, table)](daskor::db::SqliteConnection& c) {
      return c.query_list(
          sql, {},
          [](const daskor::db::SqliteRow& r) -> daskor::db::SqliteResult<std::pair<std::string, std::int64_t>> {
            return std::pair{r.text(0).value(), r.int64(1).value()};
          });
    };
    return runtime->block_on((*backend)->run(std::move(body))).value();
  };
  expect_whole_batches(acked, read("trace_events"), read("trace_llm_calls"));
}

TEST(IngestCrash, PostgresKeepsWholeBatchesOnly) {
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::migrated();
  {
    // The key is stored once, before the forks. The inner scope closes this connection first, so
    // no child inherits its socket.
    auto c = db.connect();
    ASSERT_TRUE(c.execute_batch(key_sql("vistrel.", "'\\x00'::bytea")).has_value());
  }
  const std::string dsn = db.dsn();
  // Each child connects for itself from the DSN text, and its death drops that connection, upon
  // which the server rolls back an open transaction.
  auto acked = kill_writers([&](const std::shared_ptr<common::Runtime>& runtime) {
    auto backend = runtime->block_on(daskor::db::open_postgres_backend(runtime, dsn));
    if (!backend) throw std::runtime_error(backend.error().message());
    return std::make_shared<daskor::store::TraceWrites>(daskor::db::make_postgres_lane(*backend));
  });

  auto c = db.connect();
  auto read = [&](std::string_view table) {
    // The inner format adds the schema, giving "vistrel.trace_events", and the outer one places it
    // in the query.
    auto result = c.query(fmt::format(kPerTraceSql, fmt::format("vistrel.{}", table)));
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& row : result.value().rows()) out.emplace_back(row.text(0).value(), row.int64(1).value());
    return out;
  };
  expect_whole_batches(acked, read("trace_events"), read("trace_llm_calls"));
}

}  // namespace ingest_crash_test
