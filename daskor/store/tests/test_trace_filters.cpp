/*
 * Checks the SQL conditions built from trace and call filters, reader scopes and task classes,
 * first as text with values and then by the rows they select. A filter becomes a clause with
 * numbered placeholders plus a list of values, which are turned into the dialect's form only when
 * they are bound. The filter's values must be bound before the reader's scope is added, because
 * the scope continues the numbering. The later tests run the clauses on SQLite, and one shared set
 * of cases runs on both SQLite and PostgreSQL and must give the same trace ids. Small tests in
 * between cover the rounding of time bounds and the revocation of occurrences.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "pg_test_support.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "trace_test_support.hpp"

namespace trace_filters_test {

using daskor::db::SqlDialect;
using daskor::read::LlmCallFilter;
using daskor::read::TaskClass;
using daskor::read::TimeWindow;
using daskor::read::TraceFilter;
using daskor::store::AuthenticatedReader;
using daskor::store::FilterValue;
using daskor::store::ReaderScope;
using daskor::store::SqlClause;
using store_test::EventSpec;
using store_test::insert_event;
using store_test::TraceDb;

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 instant.
common::UtcTime at(std::string_view text) { return *common::parse_rfc3339_utc(text); }

// One whole day: since belongs to the window, until does not.
const TimeWindow kWindow{at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};

// Nine fields are set but ten values result, since the time window takes two placeholders.
TraceFilter every_trace_field() {
  TraceFilter f;
  f.time_window = kWindow;
  f.agent_id_hash = "hash-a";
  f.agent_name = "agent";
  f.deployment_domain = "health";
  f.deployment_type = "cloud";
  f.trace_level = daskor::trace::TraceLevel::Detailed;
  f.signature_verified = true;
  f.schema_version = "2.0";
  f.cognitive_state = "work";
  return f;
}

// The values stand in placeholder order, $1 to $10, with the trace level as its lower-case text.
// The list reads kWindow during static initialization, so it has to stay below kWindow in this
// file.
const std::vector<FilterValue> kEveryTraceValue = {
    kWindow.since,         kWindow.until,        std::string("hash-a"),   std::string("agent"),
    std::string("health"), std::string("cloud"), std::string("detailed"), true,
    std::string("2.0"),    std::string("work")};

struct TraceClauseCase {
  std::string name;
  TraceFilter filter;
  SqlClause want;
};

// Placeholders are numbered by the conditions present, not by field. With only a name and a level
// set, the level is $2, while with every field set it is $7.
TEST(TraceFilterClause, ConditionsInFieldOrderNumberedByValue) {
  TraceFilter window_only;
  window_only.time_window = kWindow;
  // A flag set to false is still a condition. Only an unset flag leaves signature_verified out of
  // the clause.
  TraceFilter unverified;
  unverified.signature_verified = false;
  TraceFilter name_and_level;
  name_and_level.agent_name = "a";
  name_and_level.trace_level = daskor::trace::TraceLevel::FullTraces;

  const std::vector<TraceClauseCase> cases = {
      {"no field", {}, {"", {}}},
      {"a window", window_only, {"WHERE ts >= $1 AND ts < $2", {kWindow.since, kWindow.until}}},
      {"unverified only", unverified, {"WHERE signature_verified = $1", {false}}},
      {"a name and a level",
       name_and_level,
       {"WHERE agent_name = $1 AND trace_level = $2", {std::string("a"), std::string("full_traces")}}},
      {"every field",
       every_trace_field(),
       {"WHERE ts >= $1 AND ts < $2 AND agent_id_hash = $3 AND agent_name = $4 AND deployment_domain = $5 AND "
        "deployment_type = $6 AND trace_level = $7 AND signature_verified = $8 AND schema_version = $9 AND "
        "cognitive_state = $10",
        kEveryTraceValue}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daskor::store::trace_filter_clause(c.filter), c.want);
  }
}

// The scopes open to every reader, including an anonymous one. Each expected scope clause below
// starts with this text.
const std::string kOpen = "cohort_scope IN ('affiliations','species','biosphere','federation')";

// The filter's clause AND the reader's scope clause numbered on after it,
// with their values as a Db on `dialect` binds them; with no filter
// condition, "WHERE " and the scope alone.
struct ScopedWhere {
  std::string text;
  daskor::db::SqlValues values;
};
ScopedWhere scoped_filter(const TraceFilter& filter, const ReaderScope& reader,
                          SqlDialect dialect = SqlDialect::sqlite) {
  const SqlClause where = daskor::store::trace_filter_clause(filter);
  ScopedWhere scoped;
  // The filter's values go in first, because the scope clause numbers its placeholders from what
  // is already bound. After a name and a level, the self key becomes $3. Swapping the two calls
  // would leave the filter's $1 pointing at the self key.
  daskor::store::add_filter_values(scoped.values, dialect, where.values);
  const std::string scope = daskor::store::reader_scope_clause(scoped.values, dialect, reader);
  scoped.text = where.text.empty() ? fmt::format("WHERE {}", scope) : fmt::format("{} AND {}", where.text, scope);
  return scoped;
}

// want_values counts all bound values, the filter's and the scope's together, while
// want_scope_values lists only those at the end.
struct ScopeFilterCase {
  std::string name;
  TraceFilter filter;
  ReaderScope reader;
  std::string want_text;
  std::size_t want_values;
  std::vector<std::string> want_scope_values;  // the last values, in this order
};

// The anonymous reader gets the open scopes alone and binds nothing. An identified reader adds its
// self key and its group ids. A group list with no ids becomes 1=0, which matches no row and
// avoids an empty IN list, a syntax error in PostgreSQL.
TEST(CohortScopeFilter, ScopeAlwaysRestrictsAndNumbersOnAfterTheFilter) {
  TraceFilter name_and_level;
  name_and_level.agent_name = "a";
  name_and_level.trace_level = daskor::trace::TraceLevel::Detailed;
  const ReaderScope one_family = AuthenticatedReader{"occ", "self-key", {"fam-1"}, {}};
  // Given as f3, f1, f2 and expected as f1, f2, f3, so the same set of families gives the same
  // text and values in whatever order it is listed.
  const ReaderScope three_families = AuthenticatedReader{"occ", "self-key", {"f3", "f1", "f2"}, {}};
  // A hostile id is a value like any other, never a part of the text.
  const ReaderScope hostile = AuthenticatedReader{"occ", "self-key", {}, {"x') OR 1=1 --"}};

  const std::vector<ScopeFilterCase> cases = {
      {"no filter, anonymous", {}, std::nullopt, "WHERE (" + kOpen + ")", 0, {}},
      {"a name and a level, one family",
       name_and_level,
       one_family,
       "WHERE agent_name = $1 AND trace_level = $2 AND (" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $3) OR (cohort_scope = 'family' AND cohort_target_id "
           "IN ($4)) OR (cohort_scope = 'community' AND 1=0))",
       4,
       {"self-key", "fam-1"}},
      {"every field, three families",
       every_trace_field(),
       three_families,
       "WHERE ts >= $1 AND ts < $2 AND agent_id_hash = $3 AND agent_name = $4 AND deployment_domain = $5 AND "
       "deployment_type = $6 AND trace_level = $7 AND signature_verified = $8 AND schema_version = $9 AND "
       "cognitive_state = $10 AND (" +
           kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $11) OR (cohort_scope = 'family' AND cohort_target_id "
           "IN ($12, $13, $14)) OR (cohort_scope = 'community' AND 1=0))",
       14,
       {"self-key", "f1", "f2", "f3"}},
      {"no filter, a hostile community id",
       {},
       hostile,
       "WHERE (" + kOpen +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND cohort_target_id IN ($2)))",
       2,
       {"self-key", "x') OR 1=1 --"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedWhere where = scoped_filter(c.filter, c.reader);
    EXPECT_EQ(where.text, c.want_text);
    // A fatal check, because the index below is computed from the expected count and would read
    // past the end if fewer values were bound.
    ASSERT_EQ(where.values.size(), c.want_values);
    // The scope's values follow the filter's: the self key, then the group ids ascending.
    const std::span<const daskor::db::SqlValues::Value> bound = where.values.values();
    for (std::size_t i = 0; i < c.want_scope_values.size(); ++i) {
      // Counts back from the end: with 14 values, 4 of them the scope's, i = 0 reads index 10,
      // which is $11.
      const auto* text = std::get_if<std::string>(&bound[c.want_values - c.want_scope_values.size() + i]);
      ASSERT_NE(text, nullptr) << i;
      EXPECT_EQ(*text, c.want_scope_values[i]);
    }
  }
}

struct LlmClauseCase {
  std::string name;
  LlmCallFilter filter;
  daskor::store::LlmCallClause want;
};

// The agent and deployment columns are read from the event, and the other conditions use the
// call's own columns. The inner join drops calls that have no matching event, so adding it when it
// is not needed, as for a trace id and a thought id, would lose rows.
TEST(LlmCallFilterClause, JoinsTheEventOnlyForEventConditions) {
  const std::string join =
      "JOIN vistrel.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  LlmCallFilter model_only;
  model_only.model = "m";
  LlmCallFilter every;
  every.time_window = kWindow;
  every.agent_id_hash = "h";
  every.agent_name = "n";
  every.deployment_domain = "d";
  every.model = "m";
  every.status = daskor::derived::LlmCallStatus::other_error;
  every.trace_id = "t";
  every.thought_id = "th";
  LlmCallFilter ids_only;
  ids_only.trace_id = "t";
  ids_only.thought_id = "th";
  LlmCallFilter domain_only;
  domain_only.deployment_domain = "d";

  const std::vector<LlmClauseCase> cases = {
      {"no field", {}, {"", "", {}}},
      {"a model", model_only, {"", "WHERE lc.model = $1", {std::string("m")}}},
      {"every field",
       every,
       {join,
        "WHERE lc.ts >= $1 AND lc.ts < $2 AND e.agent_id_hash = $3 AND e.agent_name = $4 AND e.deployment_domain = $5 "
        "AND lc.model = $6 AND lc.status = $7 AND lc.trace_id = $8 AND lc.thought_id = $9",
        {kWindow.since, kWindow.until, std::string("h"), std::string("n"), std::string("d"), std::string("m"),
         std::string("other_error"), std::string("t"), std::string("th")}}},
      {"trace and thought need no join",
       ids_only,
       {"", "WHERE lc.trace_id = $1 AND lc.thought_id = $2", {std::string("t"), std::string("th")}}},
      {"a domain", domain_only, {join, "WHERE e.deployment_domain = $1", {std::string("d")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daskor::store::llm_call_filter_clause(c.filter), c.want);
  }
}

// An underscore is a wildcard in LIKE, so the patterns escape it. SQLite has no default escape
// character and needs the ESCAPE clause, while PostgreSQL already uses the backslash. Substring
// search differs too: instr on one, POSITION on the other. The task id stands inside MAX because
// the predicate is used in HAVING, over a group of events.
TEST(OrJoin, PredicatesInListOrderInTwoPairsOfParentheses) {
  const std::vector<TaskClass> qa = {TaskClass::qa_eval};
  const std::vector<TaskClass> cli_api = {TaskClass::real_user_cli, TaskClass::real_user_api};
  EXPECT_EQ(daskor::store::or_join(qa, SqlDialect::sqlite),
            R"(((MAX(task_id) LIKE 'qa\_%' ESCAPE '\' OR MAX(task_id) LIKE 'qa-eval%')))");
  EXPECT_EQ(daskor::store::or_join(cli_api, SqlDialect::postgres),
            R"(((MAX(task_id) LIKE 'real\_user\_cli\_%') OR (MAX(task_id) LIKE 'real\_user\_api\_%')))");
  const std::vector<TaskClass> wakeup_discord = {TaskClass::wakeup_ritual, TaskClass::discord};
  EXPECT_EQ(daskor::store::or_join(wakeup_discord, SqlDialect::sqlite),
            R"(((instr(MAX(task_id), 'wakeup') > 0 AND MAX(task_id) NOT LIKE 'real\_user\_%' ESCAPE '\') OR )"
            R"((MAX(task_id) LIKE 'discord\_%' ESCAPE '\' AND instr(MAX(task_id), 'wakeup') = 0)))");
  EXPECT_EQ(daskor::store::or_join(wakeup_discord, SqlDialect::postgres),
            R"(((POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE 'real\_user\_%') OR )"
            R"((MAX(task_id) LIKE 'discord\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0)))");
}

// Stored times are compared as text. For a time stored in whole milliseconds, rounding the bound
// up changes neither ts >= bound nor ts < bound. Leaving off the Z makes the bound a prefix of the
// equal stored time, which therefore sorts after it: since keeps that row and until drops it.
TEST(SqliteBoundText, TheNextWholeMillisecondWithoutItsZone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.000"},
      {"2025-01-01T00:00:00.120Z", "2025-01-01T00:00:00.120"},
      {"2025-01-01T00:00:00.120000001Z", "2025-01-01T00:00:00.121"},
      {"2025-01-01T00:00:00.9995Z", "2025-01-01T00:00:01.000"},
      {"2025-01-01T01:00:00+01:00", "2025-01-01T00:00:00.000"},
  };
  for (const auto& [instant, want] : cases) {
    SCOPED_TRACE(instant);
    EXPECT_EQ(daskor::store::sqlite_bound_text(at(instant)), want);
  }
}

// An occurrence counts as revoked once the effective time of one of its revocations has been
// reached, the exact instant included. An empty list means not revoked.
TEST(OccurrenceRevokedAsOf, RevocationsOfThisOccurrenceInEffectByThen) {
  // Each revocation has the same revoked_at, which lies before the instant asked about. The case
  // that takes effect a second later is still false, so effective_at decides.
  const auto revocation = [](std::string occurrence, std::string effective_at) {
    daskor::groups::IdentityOccurrenceRevocation r;
    r.identity_key_id = "identity";
    r.occurrence_key_id = std::move(occurrence);
    r.effective_at = at(effective_at);
    r.revoked_at = at("2025-01-01T00:00:00Z");
    return r;
  };
  const common::UtcTime now = at("2025-06-01T12:00:00Z");
  struct Case {
    std::string name;
    std::vector<daskor::groups::IdentityOccurrenceRevocation> revocations;
    bool want;
  };
  // Times are compared as instants, so 14:00+02:00 equals 12:00Z. Keys are compared exactly, so
  // OCC-1 is not occ-1, and a match may stand anywhere in the list.
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"in effect a second later", {revocation("occ-1", "2025-06-01T12:00:01Z")}, false},
      {"in effect at that instant", {revocation("occ-1", "2025-06-01T12:00:00Z")}, true},
      {"in effect at that instant, written with an offset", {revocation("occ-1", "2025-06-01T14:00:00+02:00")}, true},
      {"another occurrence of the identity", {revocation("occ-2", "2025-01-01T00:00:00Z")}, false},
      {"the key in another case", {revocation("OCC-1", "2025-01-01T00:00:00Z")}, false},
      {"one of several",
       {revocation("occ-2", "2025-01-01T00:00:00Z"), revocation("occ-1", "2025-05-01T00:00:00Z")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daskor::store::occurrence_revoked_as_of(c.revocations, "occ-1", now), c.want);
  }
}

// ---------------------------------------------------------------------------
// The clauses on a real database.

// The first column of each row of the portable `sql`, run through a Db with
// the clause values in the dialect's form.
std::vector<std::string> bound_ids(daskor::db::Db& db, const std::string& sql, const daskor::db::SqlValues& values) {
  // The column is read by name, so each query has to alias its result as id.
  auto rows = db.query_list<std::string>(sql, values, [](daskor::db::DbRow& row) { return row.text("id"); });
  // This check does not stop the test, and a failed query returns an empty list. For a case that
  // expects no rows, this line is what tells an error from a correct answer.
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows.value_or(std::vector<std::string>{});
}
// Takes the dialect from the connection, so the same filter values serve both databases.
std::vector<std::string> first_texts(daskor::db::Db& db, const std::string& sql,
                                     const std::vector<FilterValue>& filter_values) {
  daskor::db::SqlValues values;
  daskor::store::add_filter_values(values, db.dialect(), filter_values);
  return bound_ids(db, sql, values);
}

std::vector<std::string> trace_ids(daskor::db::SqliteConnection& conn, const std::string& sql,
                                   const std::vector<FilterValue>& values) {
  return first_texts(*daskor::db::borrow_db(conn), sql, values);
}

// Rows are placed on and just beside the window's edges, so an off-by-one in a bound changes the
// expected list. Ids are selected distinct and sorted, which makes the comparison exact.
TEST(TraceFilterClause, SelectsTheRowsItSaysOnSqlite) {
  TraceDb db;
  auto& conn = db.conn();
  // The callback runs after the trace id and time are set and just before the insert, so it can
  // override any field of the event.
  const auto add = [&](std::string trace, std::string ts, auto&& more) {
    EventSpec e;
    e.trace_id = std::move(trace);
    e.ts = std::move(ts);
    more(e);
    insert_event(conn, e);
  };
  const auto same = [](EventSpec&) {};
  add("t-early", "2024-12-31T23:59:59.999Z", same);
  add("t-since", "2025-01-01T00:00:00.000Z", same);
  add("t-mid", "2025-01-01T12:00:00.000Z", [](EventSpec& e) { e.signature_verified = 0; });
  add("t-sub", "2025-01-01T23:59:59.999Z", [](EventSpec& e) { e.agent_name = "x' OR '1'='1"; });
  add("t-until", "2025-01-02T00:00:00.000Z", same);
  add("t-fine", "2025-01-02T00:00:00.000500Z", same);  // finer than a millisecond, after until
  // Half a millisecond before since, so the plain window leaves it out.
  add("t-fine-early", "2024-12-31T23:59:59.999500Z", same);
  add("t-self", "2025-01-01T06:00:00.000Z", [](EventSpec& e) {
    e.cohort_scope = "self";
    e.cohort_target_id = "self-key";
  });
  add("t-other-self", "2025-01-01T06:00:00.000Z", [](EventSpec& e) {
    e.cohort_scope = "self";
    e.cohort_target_id = "someone-else";
  });
  add("t-family", "2025-01-01T07:00:00.000Z", [](EventSpec& e) {
    e.cohort_scope = "family";
    e.cohort_target_id = "fam-2";
  });

  const std::string select = "SELECT DISTINCT trace_id AS id FROM vistrel.trace_events ";
  const std::string order = " ORDER BY trace_id";

  struct Case {
    std::string name;
    TraceFilter filter;
    std::vector<std::string> want;
  };
  TraceFilter window;
  window.time_window = kWindow;
  // This until rounds up to 2025-01-02T00:00:00.000, so t-sub at 23:59:59.999 is still before it.
  // Rounding down would give 23:59:59.999 and lose that row.
  TraceFilter sub_ms_until = window;
  sub_ms_until.time_window->until = at("2025-01-01T23:59:59.9990001Z");
  // The since bound ends in .999 without a zone. Both .999Z and .999500Z sort after it as text, so
  // t-early and t-fine-early are selected.
  TraceFilter around_midnight;
  around_midnight.time_window = TimeWindow{at("2024-12-31T23:59:59.999Z"), at("2025-01-02T00:00:00Z")};
  TraceFilter unverified_in_window = window;
  unverified_in_window.signature_verified = false;
  // The value equals the agent name stored for t-sub. Bound as a value it finds that one row;
  // pasted into the SQL it would make the condition true for others too.
  TraceFilter injected;
  injected.agent_name = "x' OR '1'='1";
  TraceFilter quote_only;
  quote_only.agent_name = "'";
  // The filter alone does not look at the cohort, so t-self, t-other-self and t-family appear
  // here. Only the scoped queries after the loop remove them.
  const std::vector<Case> cases = {
      {"half-open window", window, {"t-family", "t-mid", "t-other-self", "t-self", "t-since", "t-sub"}},
      {"an until just past a stored millisecond keeps it",
       sub_ms_until,
       {"t-family", "t-mid", "t-other-self", "t-self", "t-since", "t-sub"}},
      {"bounds of whole milliseconds take finer stored instants of that millisecond",
       around_midnight,
       {"t-early", "t-family", "t-fine-early", "t-mid", "t-other-self", "t-self", "t-since", "t-sub"}},
      {"window and verification combine", unverified_in_window, {"t-mid"}},
      {"a quote in a value is a value", injected, {"t-sub"}},
      {"a lone quote matches nothing", quote_only, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SqlClause where = daskor::store::trace_filter_clause(c.filter);
    EXPECT_EQ(trace_ids(conn, select + where.text + order, where.values), c.want);
  }

  // Family fam-2 is the second id in the list, so its row is found only if each id is bound.
  // t-other-self drops out because its target is another key.
  const ReaderScope identified = AuthenticatedReader{"occ", "self-key", {"fam-1", "fam-2"}, {}};
  const ScopedWhere scoped = scoped_filter(window, identified);
  EXPECT_EQ(bound_ids(*daskor::db::borrow_db(conn), select + scoped.text + order, scoped.values),
            (std::vector<std::string>{"t-family", "t-mid", "t-self", "t-since", "t-sub"}));
  // Without an identity, the self and family rows are gone and only the rows with an open scope
  // remain.
  const ScopedWhere anonymous = scoped_filter(window, std::nullopt);
  EXPECT_EQ(bound_ids(*daskor::db::borrow_db(conn), select + anonymous.text + order, anonymous.values),
            (std::vector<std::string>{"t-mid", "t-since", "t-sub"}));
}

// Each trace has a single event, so MAX(task_id) is that event's task. The two-digit prefix makes
// the trace ids sort in the order of the list.
TEST(OrJoin, ClassesTheGroupsOnSqlite) {
  TraceDb db;
  int n = 0;
  for (const char* task :
       {"qa_en_1", "qa-eval-fr-2", "qa_wakeup_1", "discord_1", "discord_wakeup", "real_user_cli_1", "real_user_api_1",
        "real_user_discord_1", "real_user_wakeup", "wakeup_42", "other-task", "qaXen"}) {
    EventSpec e;
    e.trace_id = fmt::format("{:02}-{}", n++, task);
    e.task_id = task;
    insert_event(db.conn(), e);
  }
  // The classes go into HAVING, after the rows are grouped by trace, and have no placeholders, so
  // no values are bound.
  const auto matching = [&](std::vector<TaskClass> classes) {
    return trace_ids(db.conn(),
                     "SELECT trace_id AS id FROM vistrel.trace_events GROUP BY trace_id HAVING " +
                         daskor::store::or_join(classes, SqlDialect::sqlite) + " ORDER BY trace_id",
                     {});
  };
  // qa_wakeup_1 is found here and again under wakeup_ritual, so classes may overlap. qaXen is not
  // found, which shows that the underscore in the pattern is taken literally.
  EXPECT_EQ(matching({TaskClass::qa_eval}),
            (std::vector<std::string>{"00-qa_en_1", "01-qa-eval-fr-2", "02-qa_wakeup_1"}));
  EXPECT_EQ(matching({TaskClass::wakeup_ritual}),
            (std::vector<std::string>{"02-qa_wakeup_1", "04-discord_wakeup", "09-wakeup_42"}));
  // discord_wakeup is left to the wakeup class, and real_user_discord_1 does not match because the
  // pattern is anchored at the start.
  EXPECT_EQ(matching({TaskClass::discord}), (std::vector<std::string>{"03-discord_1"}));
  EXPECT_EQ(matching({TaskClass::real_user_cli, TaskClass::real_user_api}),
            (std::vector<std::string>{"05-real_user_cli_1", "06-real_user_api_1"}));
  // real_user_wakeup is in no class: "wakeup" keeps it out of other, "real_user_" out of wakeup_ritual.
  EXPECT_EQ(matching({TaskClass::other}), (std::vector<std::string>{"10-other-task", "11-qaXen"}));
}

// The three calls differ in how they relate to one event: m1 matches it, m2 has no parent, and m3
// points to it from another trace. The join compares both trace id and event id, so only m1 takes
// on the event's domain.
TEST(LlmCallFilterClause, SelectsTheCallsItSaysOnSqlite) {
  TraceDb db;
  auto& conn = db.conn();
  EventSpec parent;
  parent.deployment_domain = "health";
  const std::int64_t parent_id = insert_event(conn, parent);
  store_test::insert_llm_call(conn, {.trace_id = "trace-1", .parent_event_id = parent_id, .model = "m1"});
  store_test::insert_llm_call(conn, {.trace_id = "trace-1", .model = "m2", .status = "timeout"});  // no parent
  store_test::insert_llm_call(conn, {.trace_id = "trace-2", .parent_event_id = parent_id, .model = "m3"});

  // Join and where may both be empty, which leaves just extra spaces in the SQL and selects every
  // call.
  const auto models = [&](const LlmCallFilter& f) {
    const auto clause = daskor::store::llm_call_filter_clause(f);
    return trace_ids(conn,
                     "SELECT lc.model AS id FROM vistrel.trace_llm_calls lc " + clause.join + " " + clause.where +
                         " ORDER BY lc.model",
                     clause.values);
  };
  LlmCallFilter domain;
  domain.deployment_domain = "health";
  LlmCallFilter timeouts;
  timeouts.status = daskor::derived::LlmCallStatus::timeout;
  LlmCallFilter trace_one;
  trace_one.trace_id = "trace-1";
  EXPECT_EQ(models({}), (std::vector<std::string>{"m1", "m2", "m3"}));
  // A call without its event, or whose event is another trace's, has no domain.
  EXPECT_EQ(models(domain), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(models(timeouts), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(models(trace_one), (std::vector<std::string>{"m1", "m2"}));
}

// ---------------------------------------------------------------------------
// One builder, two dialects: the same filters select the same rows.

struct DialectRow {
  std::string trace_id;
  std::string task_id;
  std::string ts;  // the store's text form
  std::string agent_name;
  bool verified;
  std::string level;
};

// t-early lies one millisecond before the window and t-until exactly on its end, so both edges are
// tested on each database.
const std::vector<DialectRow> kDialectRows = {
    {"t-early", "qa_en_1", "2024-12-31T23:59:59.999Z", "a", true, "generic"},
    {"t-since", "qa-eval-fr-2", "2025-01-01T00:00:00.000Z", "a", true, "detailed"},
    {"t-fine", "discord_1", "2025-01-01T00:00:00.001Z", "b", false, "detailed"},
    {"t-mid", "real_user_cli_1", "2025-01-01T12:00:00.000Z", "b", true, "generic"},
    {"t-until", "wakeup_9", "2025-01-02T00:00:00.000Z", "a", false, "full_traces"},
};

struct DialectCase {
  std::string name;
  TraceFilter filter;
  std::vector<TaskClass> classes;  // HAVING or_join when not empty
  std::vector<std::string> want;
};

// The expected ids are written once for both dialects, so a difference between the two SQL forms
// fails on one of them.
std::vector<DialectCase> dialect_cases() {
  TraceFilter window;
  window.time_window = kWindow;
  // SQLite rounds this bound of 0.4 ms up to .001, which drops t-since at .000 and keeps t-fine at
  // .001. Comparing the exact instants selects the same rows.
  TraceFilter fine_since;
  fine_since.time_window = TimeWindow{at("2025-01-01T00:00:00.000400Z"), at("2025-01-03T00:00:00Z")};
  TraceFilter b_verified;
  b_verified.agent_name = "b";
  b_verified.signature_verified = true;
  TraceFilter detailed_in_window = window;
  detailed_in_window.trace_level = daskor::trace::TraceLevel::Detailed;
  return {
      {"everything", {}, {}, {"t-early", "t-fine", "t-mid", "t-since", "t-until"}},
      {"a half-open window", window, {}, {"t-fine", "t-mid", "t-since"}},
      {"a window from a sub-millisecond bound", fine_since, {}, {"t-fine", "t-mid", "t-until"}},
      {"a name and a flag", b_verified, {}, {"t-mid"}},
      {"a level within a window", detailed_in_window, {}, {"t-fine", "t-since"}},
      {"task classes", {}, {TaskClass::qa_eval, TaskClass::wakeup_ritual}, {"t-early", "t-since", "t-until"}},
      {"task classes within a window", window, {TaskClass::discord, TaskClass::real_user_cli}, {"t-fine", "t-mid"}},
  };
}

// Each case's trace ids through a Db of either dialect.
void expect_each_case(daskor::db::Db& db) {
  for (const DialectCase& c : dialect_cases()) {
    SCOPED_TRACE(c.name);
    const SqlClause where = daskor::store::trace_filter_clause(c.filter);
    // WHERE removes events before they are grouped, and HAVING then classes the groups that are
    // left. With no classes the keyword has to go as well, since an empty HAVING is a syntax
    // error.
    const std::string sql =
        fmt::format("SELECT trace_id AS id FROM vistrel.trace_events {} GROUP BY trace_id {}{} ORDER BY trace_id",
                    where.text, c.classes.empty() ? "" : "HAVING ",
                    c.classes.empty() ? "" : daskor::store::or_join(c.classes, db.dialect()));
    EXPECT_EQ(first_texts(db, sql, where.values), c.want);
  }
}

// The rows are inserted through the event helper, which takes the verified flag as 0 or 1.
TEST(TraceFilterDialects, SqliteSelectsTheRowsOfEachCase) {
  TraceDb db;
  for (const DialectRow& r : kDialectRows) {
    EventSpec e;
    e.trace_id = r.trace_id;
    e.task_id = r.task_id;
    e.ts = r.ts;
    e.agent_name = r.agent_name;
    e.signature_verified = r.verified ? 1 : 0;
    e.trace_level = r.level;
    insert_event(db.conn(), e);
  }
  expect_each_case(*daskor::db::borrow_db(db.conn()));
}

TEST(TraceFilterDialects, PostgresSelectsTheRowsOfEachCase) {
  // Comes first, so that nothing is opened when no PostgreSQL is configured.
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::migrated();
  // Declared after the database object, so the connection is destroyed first.
  auto conn = pg_test::detail::connect_or_throw(db.dsn());
  for (const DialectRow& r : kDialectRows) {
    // The order of the array is the placeholder order, $1 to $6. The columns that no case filters
    // on get fixed values in the statement itself.
    const daskor::db::PgParam params[] = {daskor::db::PgParam::text(r.trace_id),
                                          daskor::db::PgParam::text(r.task_id),
                                          daskor::db::PgParam::timestamptz(*daskor::db::parse_sqlite_timestamp(r.ts)),
                                          daskor::db::PgParam::text(r.agent_name),
                                          daskor::db::PgParam(r.verified),
                                          daskor::db::PgParam::text(r.level)};
    auto inserted = conn.execute(
        "INSERT INTO vistrel.trace_events (trace_id, thought_id, task_id, event_type, ts, agent_name, agent_id_hash, "
        "signature_verified, trace_level, payload) VALUES ($1, 'thought-1', $2, 'THOUGHT_START', $3, $4, 'hash-a', $5, "
        "$6, '{}'::jsonb)",
        params);
    // A fatal check: a missing row would otherwise show up later as a wrong selection in several
    // cases.
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }
  expect_each_case(*daskor::db::borrow_db(conn));
}

}  // namespace trace_filters_test
