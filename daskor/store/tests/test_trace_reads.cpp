// The scoped trace reads on both backends: who sees which rows, paging
// through ties, the refusals of limits and cursors, and whole traces.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/sql_row.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "read_seed_support.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "trace_test_support.hpp"

namespace trace_reads_test {

using namespace daskor;
using daskor::ScopedReadError;
using store_test::EventSpec;
using store_test::LlmCallSpec;

std::shared_ptr<common::Runtime> runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

// One backend with the whole schema and the seeding the tests need.
class Store {
 public:
  virtual ~Store() = default;
  store_test::ReadSeed& seed() { return *seed_; }

  // The read through the store's trace-reads handle, on whichever backend this is.
  template <class F>
  auto read(F&& f) {
    return run(f(reads()));
  }
  // The directory's facts about `caller`, on the reads' lane.
  ScopedRead<store::ReaderFacts> facts(const std::optional<std::string>& caller) {
    auto body = [&caller](db::Db& db) { return store::fetch_reader_facts(db, caller); };
    auto unavailable = [](const db::DbError& e) { return ScopedReadError(ReadErrorCases::Backend{e.message()}); };
    return run(lane()->run(body, unavailable));
  }
  // Closes the database's handles, as an engine's close does.
  void close() { sqlite_ ? sqlite_->close() : postgres_->close(); }

 protected:
  std::shared_ptr<db::DbLane> lane() {
    if (!lane_) lane_ = sqlite_ ? db::make_sqlite_lane(sqlite_) : db::make_postgres_lane(postgres_);
    return lane_;
  }
  store::TraceReadStore reads() { return store::TraceReadStore(lane()); }

  std::shared_ptr<db::SqliteBackend> sqlite_;
  std::shared_ptr<db::PostgresBackend> postgres_;
  std::shared_ptr<db::DbLane> lane_;
  std::unique_ptr<store_test::ReadSeed> seed_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore() {
    auto opened = db::SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("reads.db"), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    sqlite_ = *opened;
    seed_ = std::make_unique<store_test::SqliteReadSeed>(runtime(), sqlite_);
  }
  template <class F>
  void on_connection(F&& f) {
    run(sqlite_->run([&](db::SqliteConnection& c) {
      f(c);
      return 0;
    }));
  }
  // The detail lines of EXPLAIN QUERY PLAN, parameters unbound.
  std::vector<std::string> plan(const std::string& sql) {
    return run(sqlite_->run([&](db::SqliteConnection& c) {
      std::vector<std::string> lines;
      sqlite3_stmt* statement = nullptr;
      const std::string text = "EXPLAIN QUERY PLAN " + sql;
      store_test::check(sqlite3_prepare_v2(c.handle(), text.c_str(), -1, &statement, nullptr) == SQLITE_OK,
                        "prepare " + text);
      while (sqlite3_step(statement) == SQLITE_ROW)
        lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
      sqlite3_finalize(statement);
      return lines;
    }));
  }

 private:
  store_test::TempDir dir_;
};

class PostgresStore final : public Store {
 public:
  PostgresStore() : db_(pg_test::Database::migrated()) {
    auto opened = run(db::open_postgres_backend(runtime(), db_.dsn()));
    if (!opened) throw std::runtime_error(db::postgres_open_failure_text(opened.error()));
    postgres_ = *opened;
    seed_ = std::make_unique<store_test::PostgresReadSeed>(db_.dsn());
  }
  ~PostgresStore() override { postgres_->close(); }

 private:
  pg_test::Database db_;
};

// What each caller of these tests reads as over seed_reader_directory's
// rows, handed to the store as given: which binding and which removal is in
// force is the engine's judgement, tested with the engine; here the store's
// reading of a given scope is. The directory's facts are still read first,
// as every scoped read reads them.
store::ReaderAdmission as(std::optional<std::string> caller) {
  if (caller != "occ") return store_test::reading_as(std::move(caller));
  return store_test::reading_as(caller, store::AuthenticatedReader{*caller, "me", {"F", "F-later"}, {"C"}});
}

class TraceReads : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      VISTREL_SKIP_WITHOUT_PG();
      store_ = std::make_unique<PostgresStore>();
    } else {
      store_ = std::make_unique<SqliteStore>();
    }
  }
  Store& db() { return *store_; }

  EventSpec event(std::string trace, std::string ts, std::string scope = "federation",
                  std::optional<std::string> target = std::nullopt) {
    EventSpec e;
    e.trace_id = std::move(trace);
    e.thought_id = "th-" + e.trace_id;
    e.task_id = "task-" + e.trace_id;
    e.ts = std::move(ts);
    e.cohort_scope = std::move(scope);
    e.cohort_target_id = std::move(target);
    return e;
  }

  std::int64_t count(const std::optional<std::string>& caller, read::TraceFilter filter = {}) {
    auto n = db().read([&](auto b) { return b.count_traces(filter, as(caller)); });
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return n ? *n : -1;
  }

  // Every trace id a caller's summary listing walks to, page by page.
  std::vector<std::string> walk(const std::optional<std::string>& caller, std::int64_t limit) {
    return store_test::walk_summaries([&](const std::optional<read::TraceCursor>& cursor) {
      return db().read([&](auto b) { return b.list_trace_summaries({}, cursor, limit, as(caller)); });
    });
  }

  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, TraceReads, ::testing::Values("sqlite", "postgres"),
                         [](const auto& param_info) { return param_info.param; });

// The statements admission reads: the occurrence's binding and that
// binding's revocations, and the rosters of every key the caller could read
// as, with their removals of it, instants as stored (in force or not).
TEST_P(TraceReads, AdmissionReadsTheDirectorysFactsAsStored) {
  store_test::seed_reader_directory(db().seed());
  using Listing = store::RosterListing;
  const std::string past = "2020-01-01T00:00:00Z";
  const std::string future = "2999-01-01T00:00:00Z";
  const std::vector<Listing> me_families = {{"me", "F", std::nullopt}, {"me", "F-later", future}, {"me", "G", past}};
  struct Case {
    std::optional<std::string> caller;
    std::optional<store::OccurrenceBinding> binding;
    std::vector<Listing> families;
    std::vector<Listing> communities;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, {}},
      // Bound without revocations: the identity's rosters alone.
      {"occ", store::OccurrenceBinding{"me", {}}, me_families, {{"me", "C", std::nullopt}}},
      // A revoked binding: the key's own rosters too.
      {"old-occ",
       store::OccurrenceBinding{"me", {past}},
       me_families,
       {{"me", "C", std::nullopt}, {"old-occ", "E", std::nullopt}}},
      // Unbound: the key's own.
      {"other",
       std::nullopt,
       {{"other", "F", std::nullopt}, {"other", "G", std::nullopt}},
       {{"other", "D", std::nullopt}}},
      {"", std::nullopt, {}, {}},
  };
  // Each backend writes an instant as text its own way: compared as instants.
  auto instant = [](const std::optional<std::string>& text) -> std::optional<common::UtcTime> {
    if (!text) return std::nullopt;
    auto at = common::sql::parse_sql_time(*text);
    EXPECT_TRUE(at.has_value()) << *text;
    return at ? std::optional<common::UtcTime>(*at) : std::nullopt;
  };
  auto normal = [&](std::vector<Listing> listed) {
    std::vector<std::tuple<std::string, std::string, std::optional<common::UtcTime>>> out;
    for (const Listing& l : listed) out.emplace_back(l.member_key_id, l.group_key_id, instant(l.removed_at));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller.value_or("<none>"));
    auto facts = db().facts(c.caller);
    ASSERT_TRUE(facts.has_value()) << facts.error().message();
    EXPECT_EQ(facts->caller, c.caller);
    ASSERT_EQ(facts->binding.has_value(), c.binding.has_value());
    if (c.binding) {
      EXPECT_EQ(facts->binding->identity_key_id, c.binding->identity_key_id);
      ASSERT_EQ(facts->binding->revoked_at.size(), c.binding->revoked_at.size());
      for (std::size_t i = 0; i < c.binding->revoked_at.size(); ++i)
        EXPECT_EQ(instant(facts->binding->revoked_at[i]), instant(c.binding->revoked_at[i]));
    }
    EXPECT_EQ(normal(facts->families), normal(c.families));
    EXPECT_EQ(normal(facts->communities), normal(c.communities));
  }
}

TEST_P(TraceReads, PagingThroughEqualStartTimesLosesAndRepeatsNothing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) {
    ids.push_back(fmt::format("t{:02}", i));
    db().seed().event(event(ids.back(), "2025-03-01T10:00:00.000Z"));
  }
  db().seed().event(event("newest", "2025-03-02T10:00:00.000Z"));
  for (const std::int64_t limit : {1, 5, 7, 24, 100}) {
    SCOPED_TRACE(limit);
    const std::vector<std::string> listed = walk(std::nullopt, limit);
    std::vector<std::string> expected = {"newest"};
    expected.insert(expected.end(), ids.rbegin(), ids.rend());  // equal times: trace_id descending
    EXPECT_EQ(listed, expected);
  }
}

// Long traces overlap many later ones, starts tie in threes, and the first
// event of some traces is hidden from the caller (their start is their first
// admitted event): pages still come in (start, trace_id) order, each trace
// once, across more events than one scan of the listing reads at a time.
TEST_P(TraceReads, PagesFollowAdmittedStartsAcrossOverlappingTraces) {
  store_test::seed_reader_directory(db().seed());
  std::map<std::string, int> admitted_start;  // seconds after the base instant
  for (int t = 0; t < 90; ++t) {
    const std::string id = fmt::format("ov{:02}", (t * 37) % 90);  // ids not in start order
    const int start = t / 3;
    const int events = t % 10 == 0 ? 40 : 4;  // every tenth trace runs long
    for (int k = 0; k < events; ++k) {
      const bool hidden = t % 7 == 0 && k == 0;
      const int at = start + k * (t % 10 == 0 ? 5 : 2);
      EventSpec e = event(id, fmt::format("2025-02-01T{:02}:{:02}:{:02}.000Z", at / 3600, at / 60 % 60, at % 60),
                          hidden ? "family" : "federation", hidden ? std::optional<std::string>("G") : std::nullopt);
      e.attempt_index = k;
      db().seed().event(e);
      if (!hidden && !admitted_start.contains(id)) admitted_start[id] = at;
    }
  }
  std::vector<std::pair<int, std::string>> order;
  for (const auto& [id, start] : admitted_start) order.emplace_back(start, id);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return b < a; });
  std::vector<std::string> expected;
  for (const auto& o : order) expected.push_back(o.second);
  for (const std::int64_t limit : {1, 4, 13}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk(std::nullopt, limit), expected);
  }
}

TEST_P(TraceReads, DetailShowsOnlyWhatTheCallerMaySee) {
  store_test::seed_reader_directory(db().seed());
  EventSpec open = event("mixed", "2025-01-01T00:00:01.000Z");
  open.event_type = "THOUGHT_START";
  open.payload = R"({"b":1,"a":{"d":2,"c":"x"},"thought_depth":3})";
  open.signature = "sig-open";
  db().seed().event(open);
  EventSpec hidden = event("mixed", "2025-01-01T00:00:00.000Z", "family", "F");
  hidden.event_type = "ACTION_RESULT";
  hidden.payload = R"({"secret":"family only"})";
  hidden.signature = "sig-hidden";
  db().seed().event(hidden);
  LlmCallSpec call;
  call.trace_id = "mixed";
  call.ts = "2025-01-01T00:00:02.000Z";
  db().seed().call(call);
  // A trace nobody but its identity may see, with a call carrying a prompt.
  db().seed().event(event("private", "2025-01-01T00:00:00.000Z", "self", "me"));
  LlmCallSpec private_call;
  private_call.trace_id = "private";
  db().seed().call(private_call);

  auto outsider = db().read([](auto b) { return b.get_trace_detail("mixed", as(std::nullopt)); });
  ASSERT_TRUE(outsider.has_value()) << outsider.error().message();
  ASSERT_TRUE(outsider->has_value());
  const read::TraceDetail& seen = **outsider;
  ASSERT_EQ(seen.components.size(), 1u);
  EXPECT_EQ(seen.components[0].event_type.wire_name(), "THOUGHT_START");
  EXPECT_EQ(seen.envelope.signature, "sig-open");
  EXPECT_EQ(seen.summary.started_at, seen.components[0].ts);
  EXPECT_EQ(seen.summary.thought_depth, 3);
  EXPECT_EQ(seen.llm_calls.size(), 1u);
  EXPECT_EQ(common::json::to_text(seen.components[0].payload), R"({"a":{"c":"x","d":2},"b":1,"thought_depth":3})");

  auto member = db().read([](auto b) { return b.get_trace_detail("mixed", as(std::string("occ"))); });
  ASSERT_TRUE(member.has_value() && member->has_value());
  ASSERT_EQ((*member)->components.size(), 2u);
  EXPECT_EQ((*member)->components[0].event_type.wire_name(), "ACTION_RESULT");  // earliest first
  EXPECT_EQ((*member)->envelope.signature, "sig-hidden");

  auto none = db().read([](auto b) { return b.get_trace_detail("private", as(std::nullopt)); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = db().read([](auto b) { return b.get_trace_detail("no-such-trace", as(std::nullopt)); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The call listing hides the private trace's call from everyone but "me".
  for (const auto& [caller_name, expected] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
           {std::nullopt, 1}, {"occ", 2}, {"stranger", 1}}) {
    const auto& caller = caller_name;  // clang 14 cannot capture a structured binding
    auto calls = db().read([&](auto b) { return b.list_llm_calls({}, std::nullopt, 10, as(caller)); });
    ASSERT_TRUE(calls.has_value()) << calls.error().message();
    EXPECT_EQ(calls->items.size(), expected) << caller.value_or("<none>");
  }
}

TEST_P(TraceReads, TasksAndCallsPageWithoutLossOrRepeat) {
  for (int i = 0; i < 9; ++i) {
    EventSpec e = event(fmt::format("tr{}", i), "2025-05-05T05:05:05.000Z");
    e.task_id = fmt::format("discord_{}", i % 4);
    e.payload = fmt::format(R"({{"task_description":"task {}"}})", i % 4);
    db().seed().event(e);
    for (int attempt = 0; attempt < 2; ++attempt) {
      LlmCallSpec c;
      c.trace_id = e.trace_id;
      c.attempt_index = attempt;
      c.ts = "2025-05-05T05:05:06.000Z";
      db().seed().call(c);
    }
  }
  std::vector<std::string> tasks;
  std::size_t traces = 0;
  std::optional<read::TaskCursor> task_cursor;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = db().read([&](auto b) { return b.list_tasks({}, task_cursor, 3, as(std::nullopt)); });
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& t : page->items) {
      tasks.push_back(t.task_id);
      traces += t.traces.size();
      EXPECT_EQ(t.initial_observation, "task " + t.task_id.substr(8));
      EXPECT_EQ(t.task_class, read::TaskClass::discord);
    }
    if (!page->next_cursor) break;
    task_cursor = page->next_cursor;
  }
  EXPECT_EQ(tasks, (std::vector<std::string>{"discord_3", "discord_2", "discord_1", "discord_0"}));
  EXPECT_EQ(traces, 9u);

  std::set<std::pair<std::string, std::uint32_t>> calls;
  std::size_t listed = 0;
  std::optional<read::LlmCallCursor> call_cursor;
  for (int pages = 0; pages < 40; ++pages) {
    auto page = db().read([&](auto b) { return b.list_llm_calls({}, call_cursor, 4, as(std::nullopt)); });
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& c : page->items) calls.emplace(c.trace_id, c.attempt_index);
    listed += page->items.size();
    if (!page->next_cursor) break;
    call_cursor = page->next_cursor;
  }
  EXPECT_EQ(listed, 18u);
  EXPECT_EQ(calls.size(), 18u);
}

TEST_P(TraceReads, EventPagesWalkEveryRowOnce) {
  for (int i = 0; i < 7; ++i) {
    EventSpec e = event(fmt::format("e{}", i), "2025-01-01T00:00:00.000Z");
    e.agent_id_hash = i % 2 == 0 ? "even" : "odd";
    e.attempt_index = i;
    db().seed().event(e);
  }
  for (const std::optional<std::string>& agent : {std::optional<std::string>(), std::optional<std::string>("odd")}) {
    std::vector<std::string> seen;
    std::int64_t after = 0;
    for (;;) {
      auto page = db().read([&](auto b) { return b.fetch_trace_events_page(after, 2, agent); });
      ASSERT_TRUE(page.has_value()) << page.error().message();
      if (page->empty()) break;
      for (const auto& e : *page) {
        EXPECT_GT(e.event_id, after);
        after = e.event_id;
        seen.push_back(e.trace_id);
      }
    }
    EXPECT_EQ(seen.size(), agent ? 3u : 7u);
  }
  auto none = db().read([](auto b) { return b.fetch_trace_events_page(0, 0, std::nullopt); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto largest = db().read([](auto b) { return b.fetch_trace_events_page(0, 10000, std::nullopt); });
  ASSERT_TRUE(largest.has_value()) << largest.error().message();
  EXPECT_EQ(largest->size(), 7u);
}

// A scoped read that cannot have a connection is the backend's failure, not
// a refusal of the caller: admission failures stay for failed directory
// look-ups. SQLite has no pool; its lane is always there.
TEST_P(TraceReads, AReadWithoutAConnectionIsABackendFailure) {
  if (GetParam() != "postgres") GTEST_SKIP() << "only PostgreSQL reads through a pool";
  db().close();
  for (const std::optional<std::string>& caller : {std::optional<std::string>(), std::optional<std::string>("occ")}) {
    auto page = db().read([&](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, as(caller)); });
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().kind(), "read_backend");
    EXPECT_TRUE(page.error().message().starts_with("backend: pool: ")) << page.error().message();
  }
}

// A stored row that does not map fails the read: the event page with the
// mapping's text, after "row map: " on SQLite; the scoped reads alike.
TEST_P(TraceReads, ARowThatDoesNotMapIsReportedWithTheMappingsText) {
  EventSpec broken = event("broken", "2025-01-01T00:00:00.000Z");
  broken.trace_level = "no-such-level";
  db().seed().event(broken);
  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), "read_backend");
  EXPECT_EQ(page.error().message(), GetParam() == "postgres" ? "backend: unknown trace_level: no-such-level"
                                                             : "backend: row map: unknown trace_level: no-such-level");
  auto detail = db().read([](auto b) { return b.get_trace_detail("broken", as(std::nullopt)); });
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().kind(), "read_backend");
  EXPECT_NE(detail.error().message().find("row"), std::string::npos) << detail.error().message();
}

// A verification source the table's CHECK would refuse, stored past it,
// names the text it found on both backends, each in its own words.
TEST_P(TraceReads, AnUnknownVerificationSourceNamesItsText) {
  if (GetParam() == "postgres")
    static_cast<store_test::PostgresReadSeed&>(db().seed())
        .exec("ALTER TABLE vistrel.trace_events DROP CONSTRAINT trace_events_verification_source_check", {});
  else
    static_cast<store_test::SqliteReadSeed&>(db().seed()).exec("PRAGMA ignore_check_constraints = ON", {});
  EventSpec odd = event("odd", "2025-01-01T00:00:00.000Z");
  odd.verification_source = "verified";
  db().seed().event(odd);
  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), GetParam() == "postgres"
                                        ? "backend: unknown verification_source in trace_events row: verified"
                                        : "backend: row map: unknown verification_source: verified");
}

// An attempt index below zero, which no write stores, names itself in each
// backend's words.
TEST_P(TraceReads, ANegativeAttemptIndexNamesItsValue) {
  EventSpec odd = event("odd", "2025-01-01T00:00:00.000Z");
  odd.attempt_index = -1;
  db().seed().event(odd);
  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), GetParam() == "postgres"
                                        ? "backend: attempt_index -1 negative — schema CHECK should have rejected"
                                        : "backend: row map: attempt_index out of range: -1");
}

// A call row whose attempt indexes lie below zero, which no write stores,
// fails the reads that map it, naming the index, rather than reading as
// attempt 0.
TEST_P(TraceReads, ANegativeCallAttemptIndexNamesItsValue) {
  db().seed().event(event("odd", "2025-01-01T00:00:00.000Z"));
  LlmCallSpec call;
  call.trace_id = "odd";
  call.parent_attempt_index = -1;
  call.attempt_index = -2;
  db().seed().call(call);
  auto calls = db().read([](auto b) { return b.list_llm_calls({}, std::nullopt, 10, as(std::nullopt)); });
  ASSERT_FALSE(calls.has_value());
  EXPECT_NE(calls.error().message().find("parent_attempt_index -1 negative"), std::string::npos)
      << calls.error().message();
  auto detail = db().read([](auto b) { return b.get_trace_detail("odd", as(std::nullopt)); });
  ASSERT_FALSE(detail.has_value());
  EXPECT_NE(detail.error().message().find("parent_attempt_index -1 negative"), std::string::npos)
      << detail.error().message();
}

// A row stored past year 9999 before ingest refused such instants still
// reads: every listing and page holding it would fail otherwise.
TEST_P(TraceReads, ARowStoredPastYear9999StillReads) {
  db().seed().event(event("ordinary", "2025-01-01T00:00:00.000Z"));
  // As each backend wrote the instant: SQLite's text, PostgreSQL's timestamptz.
  db().seed().event(event("far", GetParam() == "sqlite" ? "+10000-01-01T00:00:00.000Z" : "10000-01-01T00:00:00Z"));
  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(common::format_rfc3339((*page)[1].ts), "+10000-01-01T00:00:00Z");
  auto listed = db().read([](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, as(std::nullopt)); });
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->items.size(), 2u);
  auto detail = db().read([](auto b) { return b.get_trace_detail("far", as(std::nullopt)); });
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_TRUE(detail->has_value());
}

// Kinds outside the known list are stored as sent; every read gives them
// back as their text, on both backends, and the rows around them still read.
TEST_P(TraceReads, UnknownEventKindsReadBackAsTheirStoredText) {
  EventSpec start = event("future", "2025-01-01T00:00:00.000Z");
  db().seed().event(start);
  EventSpec odd = event("future", "2025-01-01T00:00:01.000Z");
  odd.event_type = "FUTURE_KIND";
  odd.attempt_index = 1;
  db().seed().event(odd);
  LlmCallSpec call;
  call.trace_id = "future";
  call.parent_event_type = "FUTURE_PARENT";
  call.ts = "2025-01-01T00:00:02.000Z";
  db().seed().call(call);

  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[1].event_type.wire_name(), "FUTURE_KIND");
  EXPECT_EQ((*page)[1].event_type.kind(), trace::ReasoningEventType::Unknown);

  auto detail = db().read([](auto b) { return b.get_trace_detail("future", as(std::nullopt)); });
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  ASSERT_TRUE(detail->has_value());
  ASSERT_EQ((*detail)->components.size(), 2u);
  EXPECT_EQ((*detail)->components[1].event_type.wire_name(), "FUTURE_KIND");
  ASSERT_EQ((*detail)->llm_calls.size(), 1u);
  EXPECT_EQ((*detail)->llm_calls[0].parent_event_type.wire_name(), "FUTURE_PARENT");
  EXPECT_NE(common::json::to_text(**detail).find(R"("event_type":"FUTURE_KIND")"), std::string::npos);

  auto calls = db().read([](auto b) { return b.list_llm_calls({}, std::nullopt, 10, as(std::nullopt)); });
  ASSERT_TRUE(calls.has_value()) << calls.error().message();
  ASSERT_EQ(calls->items.size(), 1u);
  EXPECT_EQ(calls->items[0].parent_event_type.wire_name(), "FUTURE_PARENT");

  auto listed = db().read([](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, as(std::nullopt)); });
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->items.size(), 1u);
}

TEST_P(TraceReads, WrongTypedPayloadMembersReadAsAbsent) {
  EventSpec start = event("odd", "2025-01-01T00:00:00.000Z");
  start.event_type = "THOUGHT_START";
  start.payload = R"({"thought_depth":"deep"})";
  db().seed().event(start);
  EventSpec conscience = event("odd", "2025-01-01T00:00:01.000Z");
  conscience.event_type = "CONSCIENCE_RESULT";
  conscience.payload = R"({"conscience_passed":true,"coherence_passed":false})";
  db().seed().event(conscience);
  if (GetParam() == "postgres") {
    // One stored value of the wrong type does not fail the other members.
    EventSpec wrong = event("odd", "2025-01-01T00:00:02.000Z");
    wrong.event_type = "CONSCIENCE_RESULT";
    wrong.payload = R"({"conscience_passed":"yes"})";
    db().seed().event(wrong);
  }
  EXPECT_EQ(count(std::nullopt), 1);
  auto summary = db().read([](auto b) { return b.get_trace_summary("odd", as(std::nullopt)); });
  if (GetParam() == "sqlite") {
    // SQLite hands a text depth to the mapper, which refuses it.
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind(), "read_backend");
    return;
  }
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  ASSERT_TRUE(summary->has_value());
  EXPECT_EQ((*summary)->thought_depth, std::nullopt);
  EXPECT_EQ((*summary)->conscience_passed, true);
  EXPECT_EQ((*summary)->coherence_passed, false);
}

// Every statement the paging reads run on SQLite reaches trace_events,
// trace_llm_calls and trace_heads through an index: no plan step scans a
// whole table.
TEST(TraceReadPlans, PagingStatementsUseIndexes) {
  SqliteStore db;
  store_test::seed_reader_directory(db.seed());
  db.seed().event(EventSpec{});
  std::vector<std::string> statements;
  auto collect = +[](unsigned, void* context, void* statement, void*) -> int {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr) static_cast<std::vector<std::string>*>(context)->emplace_back(sql);
    return 0;
  };
  db.on_connection(
      [&](db::SqliteConnection& c) { sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, collect, &statements); });
  const read::TraceCursor cursor{"v1", common::utc_now(), "x"};
  for (const std::optional<std::string>& caller : {std::optional<std::string>(), std::optional<std::string>("occ")}) {
    (void)db.read([&](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, as(caller)); });
    (void)db.read([&](auto b) { return b.list_trace_summaries({}, cursor, 10, as(caller)); });
    (void)db.read([&](auto b) {
      return b.list_tasks({}, read::TaskCursor{"v1", common::utc_now(), "x"}, 10, as(caller));
    });
    (void)db.read([&](auto b) {
      return b.list_llm_calls({}, read::LlmCallCursor{"v1", common::utc_now(), "x", 0}, 10, as(caller));
    });
    (void)db.read([&](auto b) { return b.get_trace_detail("trace-1", as(caller)); });
  }
  (void)db.read([&](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  read::TraceFilter one_agent;
  one_agent.agent_id_hash = "agent-hash";
  (void)db.read([&](auto b) { return b.list_trace_summaries(one_agent, std::nullopt, 10, as(std::nullopt)); });
  db.on_connection([](db::SqliteConnection& c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });

  // The listing's newest-first walk over trace_heads takes its order from
  // an index: sorting instead would read every admitted head row (every
  // trace of the store, or of the one agent) before the first page.
  std::size_t walks = 0;
  for (const std::string& sql : statements) {
    if (sql.find("FROM trace_heads") == std::string::npos || sql.find("ORDER BY first_ts DESC") == std::string::npos)
      continue;
    ++walks;
    const auto plan = db.plan(sql);
    const std::string wanted =
        sql.find("agent_id_hash =") != std::string::npos ? "INDEX trace_heads_agent" : "INDEX trace_heads_first";
    std::string steps;
    for (const std::string& step : plan) steps += step + "\n";
    EXPECT_NE(steps.find(wanted), std::string::npos) << steps << "  in: " << sql;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps << "  in: " << sql;
  }
  EXPECT_GE(walks, 5u);

  std::size_t checked = 0;
  for (const std::string& sql : statements) {
    if (sql.find("trace_events") == std::string::npos && sql.find("trace_llm_calls") == std::string::npos &&
        sql.find("trace_heads") == std::string::npos)
      continue;
    if (sql.rfind("SELECT", 0) != 0 || sql.find("INSERT") != std::string::npos) continue;
    auto plan = db.plan(sql);
    ++checked;
    for (const std::string& step : plan) {
      const bool whole_table = (step.rfind("SCAN trace_events", 0) == 0 || step.rfind("SCAN trace_llm_calls", 0) == 0 ||
                                step.rfind("SCAN trace_heads", 0) == 0 || step.rfind("SCAN lc", 0) == 0 ||
                                step.rfind("SCAN e", 0) == 0 || step.rfind("SCAN sv", 0) == 0) &&
                               step.find("USING") == std::string::npos;
      EXPECT_FALSE(whole_table) << step << "\n  in: " << sql;
    }
  }
  EXPECT_GE(checked, 10u);
}

// The clause numbers its placeholders after the values already bound and
// adds its own in that order: one value per group member on SQLite, one
// text list per non-empty group on PostgreSQL.
TEST(ReaderScopeClause, NumbersItsPlaceholdersAfterTheValuesAlreadyBound) {
  const store::ReaderScope caller = store::AuthenticatedReader{"k", "me", {"f2", "f1"}, {"c1"}};
  db::SqlValues sqlite;
  for (int i = 0; i < 3; ++i) sqlite.int64(i);
  EXPECT_EQ(store::reader_scope_clause(sqlite, db::SqlDialect::sqlite, caller),
            "(cohort_scope IN ('affiliations','species','biosphere','federation') OR (cohort_scope = 'self' AND "
            "cohort_target_id = $4) OR (cohort_scope = 'family' AND cohort_target_id IN ($5, $6)) OR (cohort_scope = "
            "'community' AND cohort_target_id IN ($7)))");
  ASSERT_EQ(sqlite.size(), 7u);
  std::vector<std::string> bound;
  for (std::size_t i = 3; i < sqlite.size(); ++i) bound.push_back(std::get<std::string>(sqlite.values()[i]));
  EXPECT_EQ(bound, (std::vector<std::string>{"me", "f1", "f2", "c1"}));

  const store::ReaderScope lonely = store::AuthenticatedReader{"k", "me", {}, {"c1"}};
  db::SqlValues pg;
  pg.int64(0);
  EXPECT_EQ(store::reader_scope_clause(pg, db::SqlDialect::postgres, lonely),
            "(cohort_scope IN ('affiliations','species','biosphere','federation') OR (cohort_scope = 'self' AND "
            "cohort_target_id = $2) OR (cohort_scope = 'family' AND 1=0) OR (cohort_scope = 'community' AND "
            "cohort_target_id = ANY($3::text[])))");
  ASSERT_EQ(pg.size(), 3u);
  EXPECT_EQ(std::get<db::SqlValues::TextList>(pg.values()[2]).items, (std::vector<std::string>{"c1"}));

  db::SqlValues none;
  EXPECT_EQ(store::reader_scope_clause(none, db::SqlDialect::postgres, std::nullopt),
            "(cohort_scope IN ('affiliations','species','biosphere','federation'))");
  EXPECT_TRUE(none.empty());
}

}  // namespace trace_reads_test
