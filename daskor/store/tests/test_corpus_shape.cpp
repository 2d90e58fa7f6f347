// The corpus shape against the four statements it was answered with before
// it became one, on both backends: a seeded corpus goes in through the
// ingest writer (traces of several agents and scopes, task ids of every
// class and of two at once, agent columns left NULL) and LLM calls straight
// into their table (ties between models, NULL models, calls outside the
// window, calls of traces the caller may not see and of traces with no
// events), and every window, filter and caller scope must give the same
// figures both ways.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "daskor/store/analytics/analytics_scope.hpp"
#include "daskor/store/analytics/trace_statistics.hpp"
#include "daskor/store/analytics/trace_stats_rows.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "dual_backend_support.hpp"
#include "filter_params_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace corpus_shape_test {

using namespace daskor;
using db::SqlDialect;
using store::AdmittedScope;
using store::FilterValue;
using store::TraceValue;

// Every time in the seeded corpus is an offset in seconds from this instant, so windows, events
// and calls can be compared as small numbers.
constexpr std::int64_t kBase = 1'735'689'600;  // 2025-01-01T00:00:00Z
// Traces start 600 seconds apart, so 40 of them cover offsets 0 to 23,800: the last starts at 39 *
// 600 = 23,400 and can have a fifth event 400 seconds later. The widest window in the seeded test
// is computed from this count and grows with it.
constexpr int kTraces = 40;

common::UtcTime at_seconds(std::int64_t s) { return common::UtcTime::from_unix_seconds(kBase + s); }

// ---------------------------------------------------------------------------
// The four statements as they were, each over the selected traces.

const char* kOldTotalsSqlite =
    R"(WITH traces AS ( {} ) SELECT COUNT(*) AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%') AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\') AS c_rud, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\') AS c_ruc, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\') AS c_rua, COUNT(*) FILTER ( WHERE instr(task_id, 'wakeup') > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\') AS c_wakeup, COUNT(*) FILTER ( WHERE task_id LIKE 'discord\_%' ESCAPE '\') AS c_discord, COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND instr(task_id, 'wakeup') = 0) AS c_other FROM traces)";
// The columns must keep the order of the SQLite text, because old_shape reads both by position:
// the total first, then seven class counts. The counts overlap, since an id such as "qa_wakeup_1"
// satisfies both the QA and the wakeup filter, so their sum can exceed the total. The single {}
// takes the per-trace selection; any literal brace added to the SQL would have to be doubled for
// fmt.
const char* kOldTotalsPostgres =
    R"(WITH traces AS ( {} ) SELECT COUNT(*)::bigint AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' )::bigint AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\' )::bigint AS c_rud, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\' )::bigint AS c_ruc, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\' )::bigint AS c_rua, COUNT(*) FILTER ( WHERE position('wakeup' in task_id) > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\' )::bigint AS c_wakeup, COUNT(*) FILTER ( WHERE task_id LIKE 'discord\_%' ESCAPE '\' )::bigint AS c_discord, COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND position('wakeup' in task_id) = 0 )::bigint AS c_other FROM traces)";
// SQLite: the QA task ids, parsed by the reader; PostgreSQL: language, number, count.
const char* kOldQaSqlite =
    R"(WITH traces AS ( {} ) SELECT task_id FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%')";
// The language is the run of letters between separators after "qa" and an optional "eval":
// "qa-eval-fr-12" gives fr and 12, while "qa_de" has no separator after its letters and gives NULL
// for both. The digits are compared as numeric before the cast to int, so "qa_en_99999999999"
// yields a NULL number instead of failing the query, and its language still counts.
const char* kOldQaPostgres =
    R"(WITH traces AS ( {} ), parsed AS ( SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, NULLIF(substring(task_id from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '') AS digits FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' ) SELECT lang, CASE WHEN digits::numeric <= 2147483647 THEN digits::int END AS qnum, COUNT(*)::bigint AS n FROM parsed GROUP BY 1, 2)";
// One text serves both backends. It returns three lists as one result, and the key in the first
// column (an, av or dr) tells the reader which map a row belongs to. NULL values are left out, so
// a trace without a name adds nothing to the name figures.
const char* kOldAgents =
    "WITH traces AS ( {} ) SELECT 'an' AS k, agent_name AS v, COUNT(*) AS n FROM traces WHERE agent_name IS NOT NULL "
    "GROUP BY agent_name UNION ALL SELECT 'av', agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT NULL "
    "GROUP BY agent_template UNION ALL SELECT 'dr', deployment_region, COUNT(*) FROM traces WHERE deployment_region "
    "IS NOT NULL GROUP BY deployment_region";
// Calls are counted per trace and model, then ranked within the trace by count, with the
// alphabetically first model winning a tie, and rank 1 is kept. The join goes by trace_id without
// looking at the time of the call, so a call outside the window still counts when its trace is
// selected. A trace whose calls all have a NULL model gets no rank and appears under no model.
const char* kOldModelsSqlite =
    "WITH traces AS ( {} ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM trace_llm_calls lc JOIN "
    "traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), ranked AS ( "
    "SELECT trace_id, model, ROW_NUMBER() OVER ( PARTITION BY trace_id ORDER BY n_calls DESC, model ASC) AS rn FROM "
    "tm ) SELECT model AS k, COUNT(*) AS n FROM ranked WHERE rn = 1 GROUP BY model";
// DISTINCT ON keeps the first row of each trace_id in the ORDER BY order, which gives the same
// choice as rank 1 in the SQLite text. The ORDER BY has to begin with trace_id for PostgreSQL to
// accept it.
const char* kOldModelsPostgres =
    "WITH traces AS ( {} ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM vistrel.trace_llm_calls lc "
    "JOIN traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), "
    "primary_model AS ( SELECT DISTINCT ON (trace_id) trace_id, model FROM tm ORDER BY trace_id, n_calls DESC, model "
    "ASC ) SELECT model AS k, COUNT(*)::bigint AS n FROM primary_model GROUP BY model";

// ---------------------------------------------------------------------------
// The corpus.

common::json::Object empty_payload() { return *common::json::parse("{}")->if_object(); }

// Who a trace is shared with, as stored in cohort_scope and cohort_target_id. The target is an
// agent hash for "self", a family id for "family" and absent for "federation".
struct Scope {
  std::string label;
  std::optional<std::string> target;
};

// Draws come from the caller's generator, which corpus_calls then continues with. Adding, removing
// or reordering a draw here therefore changes the calls as well as the events for a given seed.
std::vector<trace::TraceEventRow> corpus_events(std::mt19937& rng) {
  const std::vector<std::string> agents = {"hash-a", "hash-b", "hash-c"};
  const std::vector<Scope> scopes = {{"federation", {}}, {"self", "hash-a"}, {"self", "hash-b"}, {"family", "fam-1"}};
  // Every class, one id of two classes at once ("qa_wakeup_1"), numbers out
  // of range or absent, and no task at all.
  const std::vector<std::optional<std::string>> tasks = {
      "qa_en_3",           "qa-eval-fr-12",   "qa_wakeup_1",     "qa_de",
      "qa_en_99999999999", "real_user_cli_7", "real_user_api_2", "real_user_discord_4",
      "discord_2",         "wakeup_x",        "task-9",          std::nullopt};
  std::vector<trace::TraceEventRow> events;
  for (int t = 0; t < kTraces; ++t) {
    // Agents rotate by trace number rather than by chance, so each of the three is certain to own
    // traces.
    const std::string agent = agents[t % agents.size()];
    // The scope is drawn independently of the agent, so a trace written by hash-a may be shared as
    // "self" with target hash-b. Scope, task and the columns below are drawn once per trace, so
    // all events of a trace agree on them.
    const Scope scope = scopes[rng() % scopes.size()];
    const auto task = tasks[rng() % tasks.size()];
    const std::optional<std::string> domain = rng() % 3 == 0 ? "medical" : "legal";
    // hash-c never has a name, which makes sure the corpus holds traces with a NULL agent_name for
    // the statements to skip.
    const std::optional<std::string> name =
        agent == "hash-c" ? std::nullopt : std::optional<std::string>("name-" + agent);
    const std::optional<std::string> region = rng() % 3 == 0 ? std::nullopt : std::optional<std::string>("eu");
    const std::optional<std::string> templ =
        rng() % 2 ? std::optional<std::string>(fmt::format("template-{}", rng() % 3)) : std::nullopt;
    // One to five events, so no trace in this corpus is without any; corpus_calls adds a call for
    // one that is.
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < count; ++e) {
      trace::TraceEventRow row;
      row.trace_id = fmt::format("trace-{:03}", t);
      row.thought_id = row.trace_id;
      row.agent_id_hash = agent;
      row.agent_name = name;
      row.signing_key_id = "key-" + agent;
      row.signature = "sig";
      row.schema_version = "2.7.0";
      row.event_type = trace::EventKind::from_wire_name("THOUGHT_START");
      // The events of one trace are alike except for this index and the timestamp.
      row.attempt_index = static_cast<std::uint32_t>(e);
      // Events stand 100 seconds apart and a trace lasts at most 400 seconds, so it ends before
      // the next one starts at 600.
      row.ts = at_seconds(t * 600 + e * 100);
      row.task_id = task;
      row.trace_level = trace::TraceLevel::Generic;
      row.payload = empty_payload();
      row.deployment_domain = domain;
      row.deployment_region = region;
      row.agent_template = templ;
      row.cohort_scope = scope.label;
      row.cohort_target_id = scope.target;
      events.push_back(std::move(row));
    }
  }
  return events;
}

// Zero to five calls per trace over three models and none, often tied; and
// calls of a trace with no events.
std::vector<std::string> corpus_calls(std::mt19937& rng, SqlDialect d) {
  // One entry in four is a missing model. The names are not in alphabetical order, so a tie
  // settled by list position would differ from one settled by name.
  const std::vector<std::optional<std::string>> models = {"m-b", "m-a", "m-c", std::nullopt};
  std::vector<std::string> values;
  // Appends one SQL row tuple. The trace id doubles as thought id, and the number of tuples so far
  // becomes attempt_index, so no two calls in the table share one.
  auto call = [&](const std::string& trace, const std::optional<std::string>& model, std::int64_t at) {
    const std::string ts = fmt::format("{}", at_seconds(at));
    // PostgreSQL gets the time with an explicit timestamptz cast and SQLite as plain text. A
    // missing model is written as a bare NULL, because in quotes it would become a model of that
    // name.
    values.push_back(
        fmt::format("('{0}', '{0}', {1}, {2}, {3})", trace, values.size(),
                    d == SqlDialect::sqlite ? fmt::format("'{}'", ts) : fmt::format("'{}'::timestamptz", ts),
                    model ? fmt::format("'{}'", *model) : "NULL"));
  };
  for (int t = 0; t < kTraces; ++t) {
    // Up to five calls over four choices make equal counts common, and a trace drawn with zero
    // calls has no primary model.
    const int count = static_cast<int>(rng() % 6);
    // Some calls lie far outside every window that holds their trace.
    for (int c = 0; c < count; ++c)
      call(fmt::format("trace-{:03}", t), models[rng() % models.size()], t * 600 + (rng() % 4 == 0 ? 90000 : 50));
  }
  // No event carries this trace id, so the join has to drop the call. It also keeps the list from
  // being empty, which would leave the INSERT without any row.
  call("trace-none", "m-a", 100);
  return values;
}

// ---------------------------------------------------------------------------

class CorpusShape : public ::testing::TestWithParam<SqlDialect> {
 protected:
  // A skip here also keeps gtest from running the test body, so the bodies can use db_ without
  // testing it for null. The seeded test calls this again itself for every seed.
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    if (db_->is_sqlite())
      writes_ = std::make_shared<store::TraceWrites>(db::make_sqlite_lane(db_->sqlite()));
    else
      writes_ = std::make_shared<store::TraceWrites>(db::make_postgres_lane(db_->postgres()));
  }

  SqlDialect d() const { return GetParam(); }
  bool lite() const { return d() == SqlDialect::sqlite; }
  // The placeholder for the n-th bound value, counted from one: ?3 on SQLite, $3 on PostgreSQL.
  // Numbered marks let the SQL name the same value more than once and in any order.
  std::string mark(std::size_t n) const { return fmt::format("{}{}", lite() ? '?' : '$', n); }

  // Stores events through the writer and then the calls as raw SQL, both drawn from one generator.
  // It returns void because ASSERT_TRUE needs that; when the events fail to store it returns
  // there, and no calls are inserted.
  void store_corpus(unsigned seed) {
    std::mt19937 rng(seed);
    ingest::TraceRows rows;
    rows.events = corpus_events(rng);
    auto stored = db_->wait(writes_->store_trace_batch(rows));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    db_->exec(
        fmt::format("INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, attempt_index, ts, model) VALUES {}",
                    fmt::join(corpus_calls(rng, d()), ", ")));
  }

  // Rows of `sql` as text cells, NULL as nullopt.
  using Row = std::vector<std::optional<std::string>>;
  // Brings both backends to one form so that old_shape can read them alike. A failed query is
  // thrown with its SQL in the message, which gtest reports as a test failure.
  std::vector<Row> rows(const std::string& sql, const std::vector<FilterValue>& values) {
    return db_->on_connection<std::vector<Row>>(
        [&](db::SqliteConnection& c) {
          const auto params = filter_params::sqlite(values);
          auto got = c.query_list(sql, params, [](const db::SqliteRow& r) -> db::SqliteResult<Row> {
            Row cells;
            for (int i = 0; i < r.column_count(); ++i) {
              // SQLite returns counts as integers, so they are turned into text here to match the
              // text cells read from PostgreSQL; old_shape parses them back.
              if (r.type_word(i) == "Integer")
                cells.emplace_back(std::to_string(*r.int64(i)));
              else
                cells.push_back(*r.optional_text(i));
            }
            return cells;
          });
          if (!got) throw std::runtime_error(sql + ": " + got.error().message());
          return *got;
        },
        [&](db::PgConnection& c) {
          auto result = c.query(sql, filter_params::postgres(values));
          if (!result) throw std::runtime_error(sql + ": " + result.error().message());
          std::vector<Row> out;
          for (const db::PgRow r : result->rows()) {
            Row cells;
            for (int i = 0; i < r.column_count(); ++i) cells.push_back(*r.optional_text(i));
            out.push_back(std::move(cells));
          }
          return out;
        });
  }

  // The shape as the four statements gave it, with the selection the answer
  // is asked with.
  read::CorpusShape old_shape(const read::CorpusShapeFilter& f, const AdmittedScope& scope) {
    // The order of this list fixes the placeholder numbers. The window takes 1 and 2, and each
    // filter appends its value before taking the new size as its mark: with an agent hash and a
    // domain but no name, they become 3 and 4.
    std::vector<FilterValue> values = {f.time_window.since, f.time_window.until};
    std::vector<std::string> conditions;
    if (f.agent_id_hash) {
      values.emplace_back(*f.agent_id_hash);
      conditions.push_back("agent_id_hash = " + mark(values.size()));
    }
    if (f.agent_name) {
      values.emplace_back(*f.agent_name);
      conditions.push_back("agent_name = " + mark(values.size()));
    }
    if (f.deployment_domain) {
      values.emplace_back(*f.deployment_domain);
      conditions.push_back("deployment_domain = " + mark(values.size()));
    }
    // The scope predicate is told how many values are already bound, so its marks can follow them,
    // and its values must be appended in the order it gives them before any statement runs.
    const store::ScopePredicate p = scope.predicate(d(), values.size());
    for (const auto& v : p.values) values.emplace_back(v);
    // Added whatever the filter holds, so the joined condition list has at least one entry even
    // when no filter is set.
    conditions.push_back(p.text);
    const store::TraceSelection selection{d(), store::TraceWindowMarks{mark(1), mark(2)},
                                          fmt::format("{}", fmt::join(conditions, " AND "))};
    // Builds the inner selection with just the per-trace columns a statement reads. The span
    // points into the caller's braced list, which lives until the call ends, so it must not be
    // kept beyond that.
    auto traces = [&](std::initializer_list<TraceValue> wanted) {
      return store::per_trace_rows(selection, std::span<const TraceValue>(wanted.begin(), wanted.size()));
    };
    // A NULL cell throws here instead of passing as zero.
    auto number = [](const std::optional<std::string>& cell) { return std::stoll(cell.value()); };

    read::CorpusShape s;
    s.window = f.time_window;
    const auto totals =
        rows(fmt::format(fmt::runtime(lite() ? kOldTotalsSqlite : kOldTotalsPostgres), traces({TraceValue::task_id})),
             values);
    // The names stand in the order of the class columns in the totals statements; entry i belongs
    // to column i + 1, since column 0 is the total.
    const char* classes[] = {"qa_eval",       "real_user_discord", "real_user_cli", "real_user_api",
                             "wakeup_ritual", "discord",           "other"};
    // An aggregate without GROUP BY returns one row even over no traces, so row 0 exists for the
    // empty window too.
    s.total_traces = number(totals.at(0).at(0));
    // A class with no traces is left out of the map rather than stored as zero. The maps are
    // compared whole, so an entry of zero on one side would be a difference.
    for (std::size_t i = 0; i < std::size(classes); ++i)
      if (auto n = number(totals.at(0).at(i + 1)); n > 0) s.by_task_class[classes[i]] = n;

    const std::string qa =
        fmt::format(fmt::runtime(lite() ? kOldQaSqlite : kOldQaPostgres), traces({TraceValue::task_id}));
    for (const Row& r : rows(qa, values)) {
      // SQLite hands back one row per trace and the ids are parsed here, so each row counts as
      // one. An id the parser rejects adds nothing.
      if (lite()) {
        if (auto parsed = store::parse_qa_task_id(r.at(0).value())) {
          ++s.by_qa_language[parsed->language];
          if (parsed->number) ++s.by_qa_question_num[std::to_string(*parsed->number)];
        }
        continue;
      }
      // PostgreSQL groups by language and number together, so a language can come back in several
      // rows and must be summed: "qa_en_3" and "qa_en_99999999999" arrive as (en, 3) and (en,
      // NULL), and both add to en.
      if (r.at(0)) s.by_qa_language[*r.at(0)] += number(r.at(2));
      if (r.at(1)) s.by_qa_question_num[*r.at(1)] += number(r.at(2));
    }

    const std::string agents =
        fmt::format(fmt::runtime(kOldAgents),
                    traces({TraceValue::agent_name, TraceValue::agent_template, TraceValue::deployment_region}));
    for (const Row& r : rows(agents, values)) {
      // Rows keyed "av" hold agent_template and go to by_agent_version. Plain assignment is enough
      // because the grouping returns each key and value pair once.
      auto& into = r.at(0) == "an" ? s.by_agent_name : r.at(0) == "av" ? s.by_agent_version : s.by_deployment_region;
      into[r.at(1).value()] = number(r.at(2));
    }

    // No per-trace values are requested, as the models statements use the selection for its
    // trace_id alone.
    for (const Row& r :
         rows(fmt::format(fmt::runtime(lite() ? kOldModelsSqlite : kOldModelsPostgres), traces({})), values))
      s.by_primary_model[r.at(0).value()] = number(r.at(1));
    return s;
  }

  // Runs the shape under test on the same connection type, filter and scope as old_shape. An error
  // is thrown, so it cannot be mistaken for an empty shape.
  read::CorpusShape new_shape(const read::CorpusShapeFilter& f, const AdmittedScope& scope) {
    auto shape = db_->on_connection<daskor::AnalyticsResult<read::CorpusShape>>(
        [&](db::SqliteConnection& c) { return store::statistics::corpus_shape(*db::borrow_db(c), scope, f); },
        [&](db::PgConnection& c) { return store::statistics::corpus_shape(*db::borrow_db(c), scope, f); });
    if (!shape) throw std::runtime_error(shape.error().message());
    return *shape;
  }

  // Declared before writes_ and so destroyed after it, because the writer works on a lane made
  // from this database. It is null when the test is skipped.
  std::unique_ptr<dual_test::Database> db_;
  std::shared_ptr<store::TraceWrites> writes_;
};

// EXPECT rather than ASSERT, so one run shows every figure that differs. The window is not
// compared.
void expect_same(const read::CorpusShape& got, const read::CorpusShape& want) {
  EXPECT_EQ(got.total_traces, want.total_traces);
  EXPECT_EQ(got.by_task_class, want.by_task_class);
  EXPECT_EQ(got.by_qa_language, want.by_qa_language);
  EXPECT_EQ(got.by_qa_question_num, want.by_qa_question_num);
  EXPECT_EQ(got.by_agent_name, want.by_agent_name);
  EXPECT_EQ(got.by_agent_version, want.by_agent_version);
  EXPECT_EQ(got.by_primary_model, want.by_primary_model);
  EXPECT_EQ(got.by_deployment_region, want.by_deployment_region);
}

// Two seeds, three windows, four filters and two callers make 48 comparisons on each backend.
TEST_P(CorpusShape, OneStatementGivesWhatTheFourGave) {
  struct Window {
    std::int64_t since, until;
  };
  // The middle window starts inside trace 5, whose events begin at 3000, and ends inside trace 15,
  // whose events begin at 9000. A trace there with enough events has some inside and some outside,
  // which shows whether both sides select and summarise it alike.
  const std::vector<Window> windows = {
      {-10, kTraces * 600},  // every trace
      {3150, 9150},          // cuts traces at both edges
      {7000, 7000},          // empty
  };
  struct Filter {
    std::optional<std::string> agent, name, domain;
  };
  // The last filter picks the agent that has no name, so its name figures stay empty while the
  // other figures are still compared.
  const std::vector<Filter> filters = {{}, {"hash-a", {}, {}}, {{}, "name-b", "legal"}, {"hash-c", {}, "medical"}};
  // The second caller carries hash-a and fam-1, two of the targets used in the corpus. The third
  // target, hash-b, is carried by neither caller.
  const std::vector<AdmittedScope> scopes = {AdmittedScope::unauthenticated(),
                                             AdmittedScope{true, "hash-a", {"fam-1"}, {}}};
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    // Both seeds produce the same trace ids, trace-000 to trace-039, so the database is opened
    // again and a new writer built on it before each corpus is stored.
    SetUp();
    store_corpus(seed);
    bool some_model = false;
    for (const Window& w : windows)
      for (const Filter& f : filters)
        for (const AdmittedScope& scope : scopes) {
          read::CorpusShapeFilter filter;
          filter.time_window = {at_seconds(w.since), at_seconds(w.until)};
          filter.agent_id_hash = f.agent;
          filter.agent_name = f.name;
          filter.deployment_domain = f.domain;
          // Names the combination in any failure below, since the same expectations run for all of
          // them.
          SCOPED_TRACE(fmt::format("window {}..{} agent {} name {} domain {} scope {}", w.since, w.until,
                                   f.agent.value_or("-"), f.name.value_or("-"), f.domain.value_or("-"),
                                   scope.authenticated ? scope.key_id : "public"));
          const read::CorpusShape want = old_shape(filter, scope);
          // More than one primary model in at least one combination is required, so that choosing
          // between models is really exercised for each seed.
          some_model = some_model || want.by_primary_model.size() > 1;
          expect_same(new_shape(filter, scope), want);
        }
    // The seeds must reach the model figures, or the comparison proves little.
    EXPECT_TRUE(some_model);
  }
}

// The figures themselves on a corpus small enough to count by hand.
TEST_P(CorpusShape, PrimaryModelTiesNullsAndScope) {
  ingest::TraceRows rows;
  // Adds one single-event trace. Domain, region and template are left unset, which is why the
  // version and region maps are expected empty below.
  auto event = [&](const std::string& trace, std::optional<std::string> task, const Scope& scope) {
    trace::TraceEventRow row;
    row.trace_id = trace;
    row.thought_id = trace;
    row.agent_id_hash = "hash-a";
    row.agent_name = "name-a";
    row.signing_key_id = "key-hash-a";
    row.signature = "sig";
    row.schema_version = "2.7.0";
    row.event_type = trace::EventKind::from_wire_name("THOUGHT_START");
    // The number of events stored so far sets the time, giving offsets 0, 10, 20 and 30, all
    // inside the window of 0 to 3600.
    row.ts = at_seconds(static_cast<std::int64_t>(rows.events.size()) * 10);
    row.task_id = std::move(task);
    row.trace_level = trace::TraceLevel::Generic;
    row.payload = empty_payload();
    row.cohort_scope = scope.label;
    row.cohort_target_id = scope.target;
    rows.events.push_back(std::move(row));
  };
  const Scope open{"federation", {}};
  event("tie", "qa_wakeup_1", open);               // two calls each of m-b and m-a: m-a
  event("nulls", "qa-eval-fr-7", open);            // only calls without a model: none
  event("most", "qa_en_99999999999", open);        // m-c three times, m-a twice: m-c
  event("hidden", "qa_en_3", {"self", "hash-b"});  // not the public's: none of its calls
  auto stored = db_->wait(writes_->store_trace_batch(rows));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  std::vector<std::string> calls;
  const std::string ts = db_->time_literal("2025-03-01T00:00:00Z");  // after every window
  // Runs on across all traces, so every call has its own attempt_index.
  int n = 0;
  // The models are SQL literals with their quotes included, so that NULL can stand bare. In "tie"
  // m-b is inserted first and still loses to m-a by name; in "most" m-c wins three to two although
  // m-a sorts before it.
  const std::vector<std::pair<const char*, const char*>> trace_models = {
      {"tie", "'m-b'"},  {"tie", "'m-a'"},    {"tie", "'m-b'"},      {"tie", "'m-a'"},  {"nulls", "NULL"},
      {"nulls", "NULL"}, {"most", "'m-a'"},   {"most", "'m-c'"},     {"most", "'m-c'"}, {"most", "'m-a'"},
      {"most", "'m-c'"}, {"hidden", "'m-z'"}, {"no-events", "'m-y'"}};
  for (auto [trace, model] : trace_models)
    calls.push_back(fmt::format("('{0}', '{0}', {1}, {2}, {3})", trace, n++, ts, model));
  db_->exec(
      fmt::format("INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, attempt_index, ts, model) VALUES {}",
                  fmt::join(calls, ", ")));

  read::CorpusShapeFilter filter;
  filter.time_window = {at_seconds(0), at_seconds(3600)};
  const read::CorpusShape s = new_shape(filter, AdmittedScope::unauthenticated());
  // Four traces are stored, and the one shared with hash-b alone is not counted for the public
  // caller.
  EXPECT_EQ(s.total_traces, 3);
  // Two entries for three traces: "nulls" has no primary model, and m-y and m-z belong to traces
  // outside the selection.
  EXPECT_EQ(s.by_primary_model, (std::map<std::string, std::int64_t>{{"m-a", 1}, {"m-c", 1}}));
  // These add up to four over three traces because "qa_wakeup_1" counts in both classes.
  EXPECT_EQ(s.by_task_class, (std::map<std::string, std::int64_t>{{"qa_eval", 3}, {"wakeup_ritual", 1}}));
  // "wakeup" is listed as a language because the parser takes the letters after "qa_" as they
  // stand. "en" counts even though the number of its id is dropped.
  EXPECT_EQ(s.by_qa_language, (std::map<std::string, std::int64_t>{{"en", 1}, {"fr", 1}, {"wakeup", 1}}));
  // A number beyond 32 bits is no number.
  EXPECT_EQ(s.by_qa_question_num, (std::map<std::string, std::int64_t>{{"1", 1}, {"7", 1}}));
  EXPECT_EQ(s.by_agent_name, (std::map<std::string, std::int64_t>{{"name-a", 3}}));
  EXPECT_TRUE(s.by_agent_version.empty());
  EXPECT_TRUE(s.by_deployment_region.empty());
  // Holds the four statements to the same hand count, so they are shown to be a sound reference on
  // this corpus and not merely equal to the new shape.
  expect_same(s, old_shape(filter, AdmittedScope::unauthenticated()));
}

// Runs both tests once per backend, with the dialect as the parameter that SetUp and the helpers
// read.
INSTANTIATE_TEST_SUITE_P(Backends, CorpusShape, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace corpus_shape_test
