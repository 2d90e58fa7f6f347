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
#include <vector>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/runtime.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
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

// One backend with the whole schema and the seeding the tests need: rows
// stored as given, directory rows without their key rows (foreign keys are
// not what these tests are about).
class Store {
 public:
  virtual ~Store() = default;
  virtual void event(const EventSpec& e) = 0;
  virtual void call(const LlmCallSpec& c) = 0;
  virtual void occurrence(const std::string& identity, const std::string& occurrence) = 0;
  virtual void occurrence_revoked(const std::string& identity, const std::string& occurrence,
                                  const std::string& effective_at) = 0;
  // `table` is "families" or "communities".
  virtual void group(const std::string& table, const std::string& key, const std::vector<std::string>& members) = 0;
  virtual void member_removed(const std::string& table, const std::string& key, const std::string& member,
                              const std::string& effective_at) = 0;

  // The read through the store's trace-reads handle, on whichever backend this is.
  template <class F>
  auto read(F&& f) {
    if (!reads_) reads_.emplace(sqlite_ ? db::make_sqlite_lane(sqlite_) : db::make_postgres_lane(postgres_));
    return run(f(*reads_));
  }
  // Closes the database's handles, as an engine's close does.
  void close() { sqlite_ ? sqlite_->close() : postgres_->close(); }

 protected:
  std::shared_ptr<db::SqliteBackend> sqlite_;
  std::shared_ptr<db::PostgresBackend> postgres_;
  std::optional<store::TraceReadStore> reads_;
};

std::string members_json(const std::vector<std::string>& members) {
  std::string out = "[";
  for (const std::string& m : members) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"key_id":"{}","joined_at":"2024-01-01T00:00:00Z"}})", m);
  }
  return out + "]";
}

class SqliteStore final : public Store {
 public:
  SqliteStore() {
    auto opened = db::SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("reads.db"), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    sqlite_ = *opened;
  }
  void exec(const std::string& sql, std::vector<std::string> values) {
    auto ran = run(sqlite_->run([&](db::SqliteConnection& c) {
      std::vector<db::SqlParam> params;
      for (const std::string& v : values) params.emplace_back(v);
      (void)c.execute_batch("PRAGMA foreign_keys = OFF;");
      auto r = c.run(sql, params);
      (void)c.execute_batch("PRAGMA foreign_keys = ON;");
      return r;
    }));
    store_test::check(ran.has_value(), ran ? "" : sql + ": " + ran.error().message());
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
  void event(const EventSpec& e) override {
    // Stored around ingest, so folded into trace_heads as ingest would.
    run(sqlite_->run([&](db::SqliteConnection& c) {
      store_test::insert_event(c, e);
      auto folded = c.execute_batch(store::rebuild_trace_heads_sql(db::SqlDialect::sqlite));
      store_test::check(folded.has_value(), folded ? "" : folded.error().message());
      return 0;
    }));
  }
  void call(const LlmCallSpec& spec) override {
    run(sqlite_->run([&](db::SqliteConnection& c) {
      store_test::insert_llm_call(c, spec);
      return 0;
    }));
  }
  void occurrence(const std::string& identity, const std::string& occurrence) override {
    exec(
        "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
        "asserted_at, daskor_row_hash) VALUES (?1, ?2, 'agent', '2024-01-01T00:00:00.000Z', 'h')",
        {identity, occurrence});
  }
  void occurrence_revoked(const std::string& identity, const std::string& occurrence,
                          const std::string& effective_at) override {
    exec(
        "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
        "effective_at, daskor_row_hash) VALUES (?1, ?2, ?3, ?3, 'h')",
        {identity, occurrence, effective_at});
  }
  void group(const std::string& table, const std::string& key, const std::vector<std::string>& members) override {
    if (table == "families")
      exec(
          "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
          "daskor_row_hash) VALUES (?1, 'f', ?2, '2024-01-01T00:00:00.000Z', 'majority', 'h')",
          {key, members_json(members)});
    else
      exec(
          "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
          "consensus_protocol, daskor_row_hash) VALUES (?1, 'c', ?2, '2024-01-01T00:00:00.000Z', 'majority', 'h')",
          {key, members_json(members)});
  }
  void member_removed(const std::string& table, const std::string& key, const std::string& member,
                      const std::string& effective_at) override {
    const std::string singular = table == "families" ? "family" : "community";
    exec(fmt::format("INSERT INTO federation_{0}_membership_revocations ({0}_key_id, removed_identity_key_id, "
                     "removed_at, effective_at, daskor_row_hash) VALUES (?1, ?2, ?3, ?3, 'h')",
                     singular),
         {key, member, effective_at});
  }

 private:
  store_test::TempDir dir_;
};

class PostgresStore final : public Store {
 public:
  PostgresStore() : db_(pg_test::Database::migrated()), seed_(connect()) {
    auto opened = run(db::open_postgres_backend(runtime(), db_.dsn()));
    if (!opened) throw std::runtime_error(db::postgres_open_failure_text(opened.error()));
    postgres_ = *opened;
  }
  ~PostgresStore() override { postgres_->close(); }

  void exec(const std::string& sql, std::vector<db::PgParam> params) {
    auto ran = seed_.execute(sql, params);
    store_test::check(ran.has_value(), ran ? "" : sql + ": " + ran.error().message());
  }
  void event(const EventSpec& e) override {
    using db::PgParam;
    exec(
        "INSERT INTO vistrel.trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
        "agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, "
        "signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, deployment_domain, "
        "deployment_type, verification_source, cohort_scope, cohort_target_id) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7::timestamptz, $8, $9, $10, $11, $12::jsonb, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, "
        "$25)",
        {PgParam(e.trace_id),
         PgParam(e.thought_id),
         PgParam(e.task_id),
         PgParam(e.step_point),
         PgParam(e.event_type),
         PgParam(static_cast<std::int32_t>(e.attempt_index)),
         PgParam(e.ts),
         PgParam(e.agent_name),
         PgParam(e.agent_id_hash),
         PgParam(e.cognitive_state),
         PgParam(e.trace_level),
         PgParam(e.payload),
         e.cost_llm_calls ? PgParam(static_cast<std::int32_t>(*e.cost_llm_calls)) : PgParam(),
         e.cost_tokens ? PgParam(static_cast<std::int32_t>(*e.cost_tokens)) : PgParam(),
         PgParam(e.cost_usd),
         PgParam(e.signature),
         PgParam(e.signing_key_id),
         PgParam(e.signature_verified != 0),
         PgParam(e.schema_version),
         PgParam(e.pii_scrubbed != 0),
         PgParam(e.deployment_domain),
         PgParam(e.deployment_type),
         PgParam(e.verification_source),
         PgParam(e.cohort_scope),
         PgParam(e.cohort_target_id)});
    auto folded = seed_.execute_batch(store::rebuild_trace_heads_sql(db::SqlDialect::postgres));
    store_test::check(folded.has_value(), folded ? "" : folded.error().message());
  }
  void call(const LlmCallSpec& c) override {
    using db::PgParam;
    exec(
        "INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
        "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
        "completion_tokens, cost_usd, status) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamptz, $9, $10, $11, "
        "$12, $13, $14, $15, $16)",
        {PgParam(c.trace_id), PgParam(c.thought_id), PgParam(c.task_id), PgParam(c.parent_event_id),
         PgParam(c.parent_event_type),
         c.parent_attempt_index ? PgParam(static_cast<std::int32_t>(*c.parent_attempt_index)) : PgParam(),
         PgParam(static_cast<std::int32_t>(c.attempt_index)), PgParam(c.ts), PgParam(c.duration_ms),
         PgParam(c.handler_name), PgParam(c.service_name), PgParam(c.model),
         c.prompt_tokens ? PgParam(static_cast<std::int32_t>(*c.prompt_tokens)) : PgParam(),
         c.completion_tokens ? PgParam(static_cast<std::int32_t>(*c.completion_tokens)) : PgParam(),
         PgParam(c.cost_usd), PgParam(c.status)});
  }
  void occurrence(const std::string& identity, const std::string& occurrence) override {
    exec(
        "INSERT INTO vistrel.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
        "asserted_at, daskor_row_hash) VALUES ($1, $2, 'agent', '2024-01-01T00:00:00Z', 'h')",
        {identity, occurrence});
  }
  void occurrence_revoked(const std::string& identity, const std::string& occurrence,
                          const std::string& effective_at) override {
    exec(
        "INSERT INTO vistrel.federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
        "revoked_at, effective_at, daskor_row_hash) VALUES ($1, $2, $3::timestamptz, $3::timestamptz, 'h')",
        {identity, occurrence, effective_at});
  }
  void group(const std::string& table, const std::string& key, const std::vector<std::string>& members) override {
    if (table == "families")
      exec(
          "INSERT INTO vistrel.federation_families (family_key_id, family_name, members, founded_at, "
          "consensus_protocol, daskor_row_hash) VALUES ($1, 'f', $2::jsonb, '2024-01-01T00:00:00Z', 'majority', "
          "'h')",
          {key, members_json(members)});
    else
      exec(
          "INSERT INTO vistrel.federation_communities (community_key_id, community_name, members, founded_at, "
          "consensus_protocol, daskor_row_hash) VALUES ($1, 'c', $2::jsonb, '2024-01-01T00:00:00Z', 'majority', "
          "'h')",
          {key, members_json(members)});
  }
  void member_removed(const std::string& table, const std::string& key, const std::string& member,
                      const std::string& effective_at) override {
    const std::string singular = table == "families" ? "family" : "community";
    exec(fmt::format("INSERT INTO vistrel.federation_{0}_membership_revocations ({0}_key_id, "
                     "removed_identity_key_id, removed_at, effective_at, daskor_row_hash) VALUES ($1, $2, "
                     "$3::timestamptz, $3::timestamptz, 'h')",
                     singular),
         {key, member, effective_at});
  }

 private:
  db::PgConnection connect() {
    auto c = db::PgConnection::connect(db_.dsn());
    if (!c) throw std::runtime_error(c.error().message());
    // Directory rows without their key rows: foreign keys off for the seeding
    // session only.
    auto off = c->execute_batch("SET session_replication_role = replica");
    if (!off) throw std::runtime_error(off.error().message());
    return std::move(*c);
  }

  pg_test::Database db_;
  db::PgConnection seed_;
};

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
    auto n = db().read([&](auto b) { return b.count_traces(filter, caller); });
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return n ? *n : -1;
  }

  // Every trace id a caller's summary listing walks to, page by page.
  std::vector<std::string> walk(const std::optional<std::string>& caller, std::int64_t limit) {
    std::vector<std::string> seen;
    std::optional<read::TraceCursor> cursor;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = db().read([&](auto b) { return b.list_trace_summaries({}, cursor, limit, caller); });
      EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
      if (!page) break;
      for (const auto& s : page->items) seen.push_back(s.trace_id);
      if (!page->next_cursor) break;
      cursor = page->next_cursor;
    }
    return seen;
  }

  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, TraceReads, ::testing::Values("sqlite", "postgres"),
                         [](const auto& param_info) { return param_info.param; });

// The directory: occurrence "occ" speaks for identity "me"; "old-occ" spoke
// for it until its binding was revoked; "me" is in families F and F-later
// (removal not yet in force) and community C, was removed from family G.
void seed_directory(Store& db) {
  db.occurrence("me", "occ");
  db.occurrence("me", "old-occ");
  db.occurrence_revoked("me", "old-occ", "2020-01-01T00:00:00.000Z");
  db.group("families", "F", {"me", "other"});
  db.group("families", "G", {"me", "other"});
  db.member_removed("families", "G", "me", "2020-01-01T00:00:00.000Z");
  db.group("families", "F-later", {"me"});
  db.member_removed("families", "F-later", "me", "2999-01-01T00:00:00.000Z");
  db.group("communities", "C", {"me"});
  db.group("communities", "D", {"other"});
}

TEST_P(TraceReads, VisibilityFollowsTheCallersIdentityAndGroups) {
  seed_directory(db());
  struct Row {
    std::string trace;
    std::string scope;
    std::optional<std::string> target;
  };
  const Row rows[] = {
      {"public", "federation", std::nullopt},
      {"species", "species", std::nullopt},
      {"self-me", "self", "me"},
      {"self-occ", "self", "occ"},
      {"self-old", "self", "old-occ"},
      {"fam-F", "family", "F"},
      {"fam-G", "family", "G"},
      {"fam-later", "family", "F-later"},
      {"com-C", "community", "C"},
      {"com-D", "community", "D"},
  };
  int second = 0;
  for (const Row& r : rows)
    db().event(event(r.trace, fmt::format("2025-01-01T00:00:{:02}.000Z", second++), r.scope, r.target));

  struct Case {
    std::optional<std::string> caller;
    std::set<std::string> sees;
  };
  const std::set<std::string> open = {"public", "species"};
  auto with = [&](std::set<std::string> more) {
    more.insert(open.begin(), open.end());
    return more;
  };
  const Case cases[] = {
      {std::nullopt, open},
      // Bound, not revoked: the identity's rows, not the key's own.
      {"occ", with({"self-me", "fam-F", "fam-later", "com-C"})},
      // The identity itself, not bound as an occurrence: the same.
      {"me", with({"self-me", "fam-F", "fam-later", "com-C"})},
      // A revoked binding falls back to the key standing for itself.
      {"old-occ", with({"self-old"})},
      {"other", with({"fam-F", "fam-G", "com-D"})},
      {"", open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller.value_or("<none>"));
    const std::vector<std::string> listed = walk(c.caller, 3);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.sees);
    EXPECT_EQ(listed.size(), c.sees.size());
    EXPECT_EQ(count(c.caller), static_cast<std::int64_t>(c.sees.size()));
    for (const Row& r : rows) {
      auto summary = db().read([&](auto b) { return b.get_trace_summary(r.trace, c.caller); });
      ASSERT_TRUE(summary.has_value()) << summary.error().message();
      EXPECT_EQ(summary->has_value(), c.sees.contains(r.trace)) << r.trace;
    }
  }
}

TEST_P(TraceReads, PagingThroughEqualStartTimesLosesAndRepeatsNothing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) {
    ids.push_back(fmt::format("t{:02}", i));
    db().event(event(ids.back(), "2025-03-01T10:00:00.000Z"));
  }
  db().event(event("newest", "2025-03-02T10:00:00.000Z"));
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
  seed_directory(db());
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
      db().event(e);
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
  seed_directory(db());
  EventSpec open = event("mixed", "2025-01-01T00:00:01.000Z");
  open.event_type = "THOUGHT_START";
  open.payload = R"({"b":1,"a":{"d":2,"c":"x"},"thought_depth":3})";
  open.signature = "sig-open";
  db().event(open);
  EventSpec hidden = event("mixed", "2025-01-01T00:00:00.000Z", "family", "F");
  hidden.event_type = "ACTION_RESULT";
  hidden.payload = R"({"secret":"family only"})";
  hidden.signature = "sig-hidden";
  db().event(hidden);
  LlmCallSpec call;
  call.trace_id = "mixed";
  call.ts = "2025-01-01T00:00:02.000Z";
  db().call(call);
  // A trace nobody but its identity may see, with a call carrying a prompt.
  db().event(event("private", "2025-01-01T00:00:00.000Z", "self", "me"));
  LlmCallSpec private_call;
  private_call.trace_id = "private";
  db().call(private_call);

  auto outsider = db().read([](auto b) { return b.get_trace_detail("mixed", std::nullopt); });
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

  auto member = db().read([](auto b) { return b.get_trace_detail("mixed", std::string("occ")); });
  ASSERT_TRUE(member.has_value() && member->has_value());
  ASSERT_EQ((*member)->components.size(), 2u);
  EXPECT_EQ((*member)->components[0].event_type.wire_name(), "ACTION_RESULT");  // earliest first
  EXPECT_EQ((*member)->envelope.signature, "sig-hidden");

  auto none = db().read([](auto b) { return b.get_trace_detail("private", std::nullopt); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = db().read([](auto b) { return b.get_trace_detail("no-such-trace", std::nullopt); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The call listing hides the private trace's call from everyone but "me".
  for (const auto& [caller_name, expected] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
           {std::nullopt, 1}, {"occ", 2}, {"stranger", 1}}) {
    const auto& caller = caller_name;  // clang 14 cannot capture a structured binding
    auto calls = db().read([&](auto b) { return b.list_llm_calls({}, std::nullopt, 10, caller); });
    ASSERT_TRUE(calls.has_value()) << calls.error().message();
    EXPECT_EQ(calls->items.size(), expected) << caller.value_or("<none>");
  }
}

TEST_P(TraceReads, TasksAndCallsPageWithoutLossOrRepeat) {
  for (int i = 0; i < 9; ++i) {
    EventSpec e = event(fmt::format("tr{}", i), "2025-05-05T05:05:05.000Z");
    e.task_id = fmt::format("discord_{}", i % 4);
    e.payload = fmt::format(R"({{"task_description":"task {}"}})", i % 4);
    db().event(e);
    for (int attempt = 0; attempt < 2; ++attempt) {
      LlmCallSpec c;
      c.trace_id = e.trace_id;
      c.attempt_index = attempt;
      c.ts = "2025-05-05T05:05:06.000Z";
      db().call(c);
    }
  }
  std::vector<std::string> tasks;
  std::size_t traces = 0;
  std::optional<read::TaskCursor> task_cursor;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = db().read([&](auto b) { return b.list_tasks({}, task_cursor, 3, std::nullopt); });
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
    auto page = db().read([&](auto b) { return b.list_llm_calls({}, call_cursor, 4, std::nullopt); });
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
    db().event(e);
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
    auto page = db().read([&](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, caller); });
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().kind(), "read_backend");
    EXPECT_TRUE(page.error().message().starts_with("backend: pool: ")) << page.error().message();
  }
}

// A stored row that does not map fails the read with "row map: ..." on
// both backends, the event page and the scoped reads alike.
TEST_P(TraceReads, ARowThatDoesNotMapIsReportedAsRowMap) {
  EventSpec broken = event("broken", "2025-01-01T00:00:00.000Z");
  broken.trace_level = "no-such-level";
  db().event(broken);
  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), "read_backend");
  EXPECT_TRUE(page.error().message().starts_with("backend: row map: ")) << page.error().message();
  EXPECT_NE(page.error().message().find("no-such-level"), std::string::npos) << page.error().message();
  auto detail = db().read([](auto b) { return b.get_trace_detail("broken", std::nullopt); });
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().kind(), "read_backend");
  EXPECT_NE(detail.error().message().find("row"), std::string::npos) << detail.error().message();
}

// A row stored past year 9999 before ingest refused such instants still
// reads: every listing and page holding it would fail otherwise.
TEST_P(TraceReads, ARowStoredPastYear9999StillReads) {
  db().event(event("ordinary", "2025-01-01T00:00:00.000Z"));
  // As each backend wrote the instant: SQLite's text, PostgreSQL's timestamptz.
  db().event(event("far", GetParam() == "sqlite" ? "+10000-01-01T00:00:00.000Z" : "10000-01-01T00:00:00Z"));
  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(common::format_rfc3339((*page)[1].ts), "+10000-01-01T00:00:00Z");
  auto listed = db().read([](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, std::nullopt); });
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->items.size(), 2u);
  auto detail = db().read([](auto b) { return b.get_trace_detail("far", std::nullopt); });
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_TRUE(detail->has_value());
}

// Kinds outside the known list are stored as sent; every read gives them
// back as their text, on both backends, and the rows around them still read.
TEST_P(TraceReads, UnknownEventKindsReadBackAsTheirStoredText) {
  EventSpec start = event("future", "2025-01-01T00:00:00.000Z");
  db().event(start);
  EventSpec odd = event("future", "2025-01-01T00:00:01.000Z");
  odd.event_type = "FUTURE_KIND";
  odd.attempt_index = 1;
  db().event(odd);
  LlmCallSpec call;
  call.trace_id = "future";
  call.parent_event_type = "FUTURE_PARENT";
  call.ts = "2025-01-01T00:00:02.000Z";
  db().call(call);

  auto page = db().read([](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[1].event_type.wire_name(), "FUTURE_KIND");
  EXPECT_EQ((*page)[1].event_type.kind(), trace::ReasoningEventType::Unknown);

  auto detail = db().read([](auto b) { return b.get_trace_detail("future", std::nullopt); });
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  ASSERT_TRUE(detail->has_value());
  ASSERT_EQ((*detail)->components.size(), 2u);
  EXPECT_EQ((*detail)->components[1].event_type.wire_name(), "FUTURE_KIND");
  ASSERT_EQ((*detail)->llm_calls.size(), 1u);
  EXPECT_EQ((*detail)->llm_calls[0].parent_event_type.wire_name(), "FUTURE_PARENT");
  EXPECT_NE(common::json::to_text(**detail).find(R"("event_type":"FUTURE_KIND")"), std::string::npos);

  auto calls = db().read([](auto b) { return b.list_llm_calls({}, std::nullopt, 10, std::nullopt); });
  ASSERT_TRUE(calls.has_value()) << calls.error().message();
  ASSERT_EQ(calls->items.size(), 1u);
  EXPECT_EQ(calls->items[0].parent_event_type.wire_name(), "FUTURE_PARENT");

  auto listed = db().read([](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, std::nullopt); });
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->items.size(), 1u);
}

TEST_P(TraceReads, WrongTypedPayloadMembersReadAsAbsent) {
  EventSpec start = event("odd", "2025-01-01T00:00:00.000Z");
  start.event_type = "THOUGHT_START";
  start.payload = R"({"thought_depth":"deep"})";
  db().event(start);
  EventSpec conscience = event("odd", "2025-01-01T00:00:01.000Z");
  conscience.event_type = "CONSCIENCE_RESULT";
  conscience.payload = R"({"conscience_passed":true,"coherence_passed":false})";
  db().event(conscience);
  if (GetParam() == "postgres") {
    // One stored value of the wrong type does not fail the other members.
    EventSpec wrong = event("odd", "2025-01-01T00:00:02.000Z");
    wrong.event_type = "CONSCIENCE_RESULT";
    wrong.payload = R"({"conscience_passed":"yes"})";
    db().event(wrong);
  }
  EXPECT_EQ(count(std::nullopt), 1);
  auto summary = db().read([](auto b) { return b.get_trace_summary("odd", std::nullopt); });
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
  seed_directory(db);
  db.event(EventSpec{});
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
    (void)db.read([&](auto b) { return b.list_trace_summaries({}, std::nullopt, 10, caller); });
    (void)db.read([&](auto b) { return b.list_trace_summaries({}, cursor, 10, caller); });
    (void)db.read([&](auto b) { return b.list_tasks({}, read::TaskCursor{"v1", common::utc_now(), "x"}, 10, caller); });
    (void)db.read([&](auto b) {
      return b.list_llm_calls({}, read::LlmCallCursor{"v1", common::utc_now(), "x", 0}, 10, caller);
    });
    (void)db.read([&](auto b) { return b.get_trace_detail("trace-1", caller); });
  }
  (void)db.read([&](auto b) { return b.fetch_trace_events_page(0, 10, std::nullopt); });
  read::TraceFilter one_agent;
  one_agent.agent_id_hash = "agent-hash";
  (void)db.read([&](auto b) { return b.list_trace_summaries(one_agent, std::nullopt, 10, std::nullopt); });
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
