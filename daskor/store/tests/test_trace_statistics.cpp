/*
 * Checks the trace statistics layer from three sides: the identity of a filter, the SQL built from
 * it, and the text of a failed read. The cache key and digest tests change a one-day filter
 * through small lambdas and compare the results pairwise, so two filters that collide show up by
 * index or name. The statement test matches fragments of generated SQL and counts bound values,
 * without a database. The failure test runs real reads over a small SQLite trace, drops a table,
 * and reads again.
 */
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/store/analytics/trace_statistics.hpp"
#include "sql/sqlite_db.hpp"
#include "trace_test_support.hpp"

namespace trace_statistics_test {

using namespace daskor;
using db::SqlDialect;
using store::AdmittedScope;

// The shared starting point: a one-day window and otherwise default fields, so a difference
// between two results comes from the change a test makes. The parse results are dereferenced
// unchecked, which relies on both literals being valid.
read::RepositoryFilter day_filter() {
  read::RepositoryFilter f;
  f.window = {*common::parse_rfc3339_utc("2025-01-01T00:00:00Z"), *common::parse_rfc3339_utc("2025-01-02T00:00:00Z")};
  return f;
}

TEST(RepositoryCacheKey, EveryDifferentFilterOrScopeIsAnotherKey) {
  const auto bucket = store::RepositoryCache::kWindowBucket;
  const AdmittedScope anyone = AdmittedScope::unauthenticated();
  // The bucket is the same for each key, which leaves the filter and the scope as the sole inputs
  // that vary.
  auto key = [&](auto change, const AdmittedScope& scope) {
    read::RepositoryFilter f = day_filter();
    change(f);
    return store::repository_statistics_cache_key(f, scope, bucket);
  };
  const auto same = [](read::RepositoryFilter&) {};
  const auto base = key(same, anyone);
  // Guards the inequalities below: a key that differed on each call would pass all of them, yet
  // never match itself.
  EXPECT_EQ(base, key(same, anyone));
  // {"ab","c"} and {"a","bc"} both join to "abc", so plain concatenation would give them one key.
  // The third list holds the entries of the first in reverse, and order counts as a difference.
  const auto ab_c = key([](auto& f) { f.agent_id_hashes = {"ab", "c"}; }, anyone);
  const auto a_bc = key([](auto& f) { f.agent_id_hashes = {"a", "bc"}; }, anyone);
  const auto c_ab = key([](auto& f) { f.agent_id_hashes = {"c", "ab"}; }, anyone);
  // A member moved from one list to the next is another filter, too.
  const auto in_domains = key([](auto& f) { f.deployment_domains = {"x"}; }, anyone);
  const auto in_scopes = key([](auto& f) { f.cohort_scope_in = {"x"}; }, anyone);
  const auto fragile = key([](auto& f) { f.fragility_only = true; }, anyone);
  const auto classes = key([](auto& f) { f.task_classes = {read::TaskClass::other}; }, anyone);
  // Same filter as the base, other scope: sharing a key here would hand one caller's cached result
  // to another.
  const auto mine = key(same, AdmittedScope{true, "key-1", {}, {}});
  const std::vector<store::CacheKey> keys{base, ab_c, a_bc, c_ab, in_domains, in_scopes, fragile, classes, mine};
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

// Every entry is written with its length and every list with its count:
// with entries that only ended in a NUL, an entry equal to the next list's
// tag, or one holding a NUL, would make two different filters one cached
// result.
TEST(RepositoryFilterDigest, ListBoundariesAndEntriesAreUnambiguous) {
  auto digest = [](auto change) {
    read::RepositoryFilter f = day_filter();
    change(f);
    return store::repository_filter_digest(f);
  };
  using namespace std::string_literals;
  // The unchanged filter must stay first, since the window checks below compare against
  // digests.front(). The s suffix on "a\0b" keeps all three bytes; as a plain C string it would
  // end at the NUL and become "a".
  const std::vector<std::pair<const char*, store::Digest32>> digests{
      {"nothing", digest([](auto&) {})},
      {"agent |d", digest([](auto& f) { f.agent_id_hashes = {"|d"}; })},
      {"domain |d", digest([](auto& f) { f.deployment_domains = {"|d"}; })},
      {"domain |s", digest([](auto& f) { f.deployment_domains = {"|s"}; })},
      {"scope |s", digest([](auto& f) { f.cohort_scope_in = {"|s"}; })},
      {"scope |tc", digest([](auto& f) { f.cohort_scope_in = {"|tc"}; })},
      {"agents a, b", digest([](auto& f) {
         f.agent_id_hashes = {"a", "b"};
       })},
      {"agent a NUL b", digest([](auto& f) { f.agent_id_hashes = {"a\0b"s}; })},
      {"agents b, a", digest([](auto& f) {
         f.agent_id_hashes = {"b", "a"};
       })},
      {"agent a, domain b", digest([](auto& f) {
         f.agent_id_hashes = {"a"};
         f.deployment_domains = {"b"};
       })},
      {"fragile", digest([](auto& f) { f.fragility_only = true; })},
      {"class other", digest([](auto& f) { f.task_classes = {read::TaskClass::other}; })},
      {"class discord", digest([](auto& f) { f.task_classes = {read::TaskClass::discord}; })},
  };
  for (std::size_t i = 0; i < digests.size(); ++i)
    for (std::size_t j = i + 1; j < digests.size(); ++j)
      EXPECT_NE(digests[i].second, digests[j].second) << digests[i].first << " / " << digests[j].first;

  // The window counts in whole milliseconds.
  const auto sub_milli = digest([](auto& f) {
    // 999 microseconds is nearly a whole millisecond, so this also shows that the digest
    // truncates: rounding to the nearest would move the start by one and change the digest.
    f.window.since = *f.window.since.plus(std::chrono::microseconds(999));
    f.window.until = *f.window.until.plus(std::chrono::nanoseconds(1));
  });
  EXPECT_EQ(sub_milli, digests.front().second);
  EXPECT_NE(digest([](auto& f) { f.window.until = *f.window.until.plus(std::chrono::milliseconds(1)); }),
            digests.front().second);
}

TEST(RepositoryStatement, ConditionsNumberedInBindingOrder) {
  read::RepositoryFilter f = day_filter();
  f.agent_id_hashes = {"h1", "h2"};
  f.task_classes = {read::TaskClass::other};
  const std::string scope = "(cohort_scope IN ('affiliations','species','biosphere','federation'))";

  // Expected numbering: ?1 and ?2 are the window's start and end, ?3 and ?4 the two agent hashes.
  // The task class and this scope are written into the text and bind nothing, hence four values.
  const auto lite = store::repository_statement(SqlDialect::sqlite, f, AdmittedScope::unauthenticated());
  // Traces inside the window from trace_heads, those an edge cuts from
  // their events; the filter, the scope and the HAVING apply to both.
  const std::string where = " WHERE agent_id_hash IN (?3,?4) AND " + scope;
  // WHERE takes rows that overlap the window, then HAVING keeps traces lying wholly inside it. A
  // trace from 23:59 to 00:01 across the window's end passes the first test and fails the second,
  // so it is left to the events branch.
  EXPECT_NE(lite.sql.find(" FROM trace_heads" + where +
                          " AND first_ts < ?2 AND last_ts >= ?1 GROUP BY trace_id HAVING MIN(first_ts) >= ?1 AND "
                          "MAX(last_ts) < ?2 AND ((MAX(task_id) IS NOT NULL"),
            std::string::npos)
      << lite.sql;
  EXPECT_NE(lite.sql.find(" FROM trace_events" + where + " AND ts >= ?1 AND ts < ?2 AND trace_id IN (SELECT"),
            std::string::npos)
      << lite.sql;
  // Here HAVING opens directly with the task class condition: the events branch has already
  // limited its rows by ts, and the text cannot match the heads branch, whose HAVING opens with
  // MIN(first_ts).
  EXPECT_NE(lite.sql.find(" GROUP BY trace_id HAVING ((MAX(task_id) IS NOT NULL"), std::string::npos) << lite.sql;
  EXPECT_EQ(lite.values.size(), 4u);

  // The filter keeps its hashes and task class from above. The scope now binds two more values, $5
  // for the self target and $6 for the one family, which makes six; the fragility condition adds
  // none.
  f.fragility_only = true;
  const auto pg = store::repository_statement(SqlDialect::postgres, f, AdmittedScope{true, "me", {"fam"}, {}});
  EXPECT_NE(pg.sql.find(" FROM vistrel.trace_heads WHERE agent_id_hash IN ($3,$4) AND "
                        "(cohort_scope IN ('affiliations','species','biosphere','federation') OR (cohort_scope = "
                        "'self' AND cohort_target_id = $5) OR (cohort_scope = 'family' AND cohort_target_id IN ($6))) "
                        "AND first_ts < $2 AND last_ts >= $1 GROUP BY trace_id"),
            std::string::npos)
      << pg.sql;
  EXPECT_NE(pg.sql.find("AND BOOL_OR(fragility_flag) = true"), std::string::npos) << pg.sql;
  EXPECT_EQ(pg.values.size(), 6u);
}

// A read that fails names the part of its statement it was reading, as the
// statement's label: the repository's rows, the corpus shape's totals (read
// first), each group of the LLM-cost totals. A table gone fails each.
TEST(StatisticsFailures, EachNamesThePartItWasReading) {
  const read::TimeWindow window{*common::parse_rfc3339_utc("2025-01-01T00:00:00Z"),
                                *common::parse_rfc3339_utc("2025-01-02T00:00:00Z")};
  const AdmittedScope anyone = AdmittedScope::unauthenticated();
  struct Case {
    const char* name;
    const char* fault;  // run over one trace of a QA task with one call
    const char* label;  // the start of the failure's text
    // Returns nullopt when the read succeeds, otherwise the error's message.
    std::function<std::optional<std::string>(db::Db&)> read;
  };
  auto failure_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message();
  };
  const std::vector<Case> cases{
      {"repository statistics", "DROP TABLE trace_events", "get_repository_statistics row: no such table",
       [&](db::Db& db) {
         // A new cache for each call: one kept across both calls could answer the second from the
         // first's result, and the dropped table would go unnoticed.
         store::RepositoryCache cache;
         read::RepositoryFilter f;
         f.window = window;
         return failure_of(store::statistics::get_repository_statistics(db, cache, anyone, f));
       }},
      {"corpus shape", "DROP TABLE trace_llm_calls", "corpus_shape totals: no such table",
       [&](db::Db& db) {
         read::CorpusShapeFilter f;
         f.time_window = window;
         return failure_of(store::statistics::corpus_shape(db, anyone, f));
       }},
      {"LLM costs", "DROP TABLE trace_llm_calls", "agg_llm_costs totals: no such table",
       [&](db::Db& db) {
         read::LlmCallFilter f;
         f.time_window = window;
         return failure_of(store::statistics::aggregate_llm_costs(db, anyone, f));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database because the fault is permanent. The last two cases both
    // drop trace_llm_calls, so with a shared one the last would already fail its read before the
    // fault.
    store_test::TraceDb trace;
    for (const char* type : {"THOUGHT_START", "DMA_RESULTS", "LLM_CALL"}) {
      store_test::EventSpec e;
      e.task_id = "qa_en_1";
      e.event_type = type;
      e.payload = R"({"csdma_plausibility_score":0.5})";
      e.ts = "2025-01-01T10:00:00.000Z";
      store_test::insert_event(trace.conn(), e);
    }
    store_test::LlmCallSpec call;
    // Points at the LLM_CALL event, the third one inserted, given that ids in a new database count
    // from 1.
    call.parent_event_id = 3;
    call.ts = "2025-01-01T10:00:00.000Z";
    store_test::insert_llm_call(trace.conn(), call);
    auto db = db::borrow_db(trace.conn());
    // Proves that the data and the query work, so the later failure can be put down to the dropped
    // table. The fault runs on the same connection the reads use.
    ASSERT_EQ(c.read(*db), std::nullopt) << "reads before the fault";
    auto faulted = trace.conn().execute_batch(c.fault);
    ASSERT_TRUE(faulted.has_value()) << faulted.error().message();
    const auto failed = c.read(*db);
    // Must be an ASSERT, as the next line dereferences the message.
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->starts_with(c.label)) << *failed;
  }
}

}  // namespace trace_statistics_test
