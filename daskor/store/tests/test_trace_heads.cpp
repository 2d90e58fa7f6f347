// trace_heads against the event rows it stands for, on both backends: a
// randomised corpus goes in through the ingest writers (traces split over
// batches, a batch delivered twice, traces of two agents, mixed scopes and
// payload members of every JSON type), and every per-trace answer read from
// the table must equal the same answer grouped from the event rows the way
// the statistics grouped them before the table existed, for windows that
// cut traces, filters and caller scopes of every kind, before and after an
// erasure.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "daskor/store/analytics/analytics_scope.hpp"
#include "daskor/store/analytics/trace_statistics.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/store.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "dual_backend_support.hpp"
#include "filter_params_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "trace_test_support.hpp"

namespace trace_heads_test {

using namespace daskor;
using db::SqlDialect;
using store::AdmittedScope;
using store::FilterValue;
using store::TraceValue;

constexpr std::int64_t kBase = 1'735'689'600;  // 2025-01-01T00:00:00Z
// Traces start 600 seconds apart, so 48 of them end before offset 28800: the last one starts at
// 28200 and its events reach at most 263 seconds further. The window that is to cover every trace
// uses kTraces * 600 as its open end and follows this number.
constexpr int kTraces = 48;

// Offsets count from kBase and may be negative. Event times and window bounds both go through
// here, so an offset in a window list can be compared directly with the offsets the corpus gives
// its events.
common::UtcTime at_seconds(std::int64_t s) { return common::UtcTime::from_unix_seconds(kBase + s); }

// ---------------------------------------------------------------------------
// The per-trace folds as the statistics wrote them over trace_events.

std::string old_member(SqlDialect d, std::string_view key, char kind) {
  if (d == SqlDialect::sqlite) {
    if (kind == 'n')
      return fmt::format(
          "(CASE WHEN json_type(payload, '$.{0}') IN ('integer', 'real') THEN json_extract(payload, '$.{0}') END)",
          key);
    if (kind == 't')
      return fmt::format("(CASE WHEN json_type(payload, '$.{0}') = 'text' THEN json_extract(payload, '$.{0}') END)",
                         key);
    // SQLite reads a flag with no type check: true and false come back as 1 and 0, but a number
    // such as 7.3 or a text such as "v1" comes through as it is and takes part in MIN or MAX.
    // PostgreSQL accepts booleans alone, so the two backends can answer differently for the same
    // payload; each is compared only with itself.
    return fmt::format("json_extract(payload, '$.{}')", key);
  }
  // The type check sits in the same CASE as the cast, so a member like "v1" becomes NULL instead
  // of failing the whole statement on ::float8.
  if (kind == 'n')
    return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END)", key);
  if (kind == 't')
    return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'string' THEN payload->>'{0}' END)", key);
  return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'boolean' THEN (payload->>'{0}')::bool END)", key);
}

// fold: 'm'ean, 'a'll, 'y' any, 'g'reatest text.
std::string old_fold(SqlDialect d, char fold, std::string_view type, std::string_view key) {
  // Both flag folds, 'a' and 'y', read their member as kind 'f'; only the mean needs a number and
  // only the greatest text a text.
  const char kind = fold == 'm' ? 'n' : fold == 'g' ? 't' : 'f';
  const std::string value = old_member(d, key, kind);
  if (d == SqlDialect::sqlite) {
    // On 0 and 1, MIN is "all" and MAX is "any", so 'y' and 'g' can share MAX here.
    const std::string_view agg = fold == 'm' ? "AVG" : fold == 'a' ? "MIN" : "MAX";
    return fmt::format("{}(CASE WHEN event_type = '{}' THEN {} END)", agg, type, value);
  }
  // PostgreSQL has no MIN or MAX over booleans, so the flag folds need aggregates of their own.
  const std::string_view agg = fold == 'm' ? "AVG" : fold == 'a' ? "BOOL_AND" : fold == 'y' ? "BOOL_OR" : "MAX";
  return fmt::format("{}({}) FILTER (WHERE event_type = '{}')", agg, value, type);
}

// Pairs a value that trace_heads can deliver with the SQL that computes the same value from
// grouped event rows. The SQL is a plain function pointer, so the lambdas in the table below must
// not capture anything.
struct Column {
  TraceValue value;
  std::string (*old)(SqlDialect);
};

// The order of entries matters. The selection check asks for the values and builds the reference
// columns in this order, and the repository test compares the entries from plausibility onwards
// with a column list written out by hand. A new entry after plausibility has to be added to that
// list at the same position.
const std::vector<Column>& columns() {
  static const std::vector<Column> c = {
      {TraceValue::task_id, [](SqlDialect) { return std::string("MAX(task_id)"); }},
      {TraceValue::agent_name, [](SqlDialect) { return std::string("MAX(agent_name)"); }},
      {TraceValue::agent_id_hash, [](SqlDialect) { return std::string("MAX(agent_id_hash)"); }},
      {TraceValue::agent_template, [](SqlDialect) { return std::string("MAX(agent_template)"); }},
      {TraceValue::deployment_domain, [](SqlDialect) { return std::string("MAX(deployment_domain)"); }},
      {TraceValue::deployment_region, [](SqlDialect) { return std::string("MAX(deployment_region)"); }},
      {TraceValue::trace_level, [](SqlDialect) { return std::string("MAX(trace_level)"); }},
      {TraceValue::pii_scrubbed,
       [](SqlDialect d) {
         // SQLite keeps the flag as 0 or 1, where MAX is true as soon as one row is true; BOOL_OR
         // says the same for PostgreSQL's boolean column.
         return std::string(d == SqlDialect::sqlite ? "MAX(pii_scrubbed)" : "BOOL_OR(pii_scrubbed)");
       }},
      {TraceValue::plausibility,
       [](SqlDialect d) { return old_fold(d, 'm', "DMA_RESULTS", "csdma_plausibility_score"); }},
      {TraceValue::alignment, [](SqlDialect d) { return old_fold(d, 'm', "DMA_RESULTS", "dsdma_domain_alignment"); }},
      {TraceValue::conscience_passed,
       [](SqlDialect d) { return old_fold(d, 'a', "CONSCIENCE_RESULT", "conscience_passed"); }},
      {TraceValue::action_was_overridden,
       [](SqlDialect d) { return old_fold(d, 'y', "CONSCIENCE_RESULT", "action_was_overridden"); }},
      {TraceValue::entropy_passed,
       [](SqlDialect d) { return old_fold(d, 'a', "CONSCIENCE_RESULT", "entropy_passed"); }},
      {TraceValue::coherence_passed,
       [](SqlDialect d) { return old_fold(d, 'a', "CONSCIENCE_RESULT", "coherence_passed"); }},
      {TraceValue::optimization_veto_passed,
       [](SqlDialect d) { return old_fold(d, 'a', "CONSCIENCE_RESULT", "optimization_veto_passed"); }},
      {TraceValue::epistemic_humility_passed,
       [](SqlDialect d) { return old_fold(d, 'a', "CONSCIENCE_RESULT", "epistemic_humility_passed"); }},
      {TraceValue::selected_action, [](SqlDialect d) { return old_fold(d, 'g', "ACTION_RESULT", "action_executed"); }},
      {TraceValue::action_success, [](SqlDialect d) { return old_fold(d, 'a', "ACTION_RESULT", "success"); }},
      {TraceValue::fragility_flag, [](SqlDialect d) { return old_fold(d, 'y', "IDMA_RESULT", "idma_fragility_flag"); }},
      {TraceValue::fragility_phase, [](SqlDialect d) { return old_fold(d, 'g', "IDMA_RESULT", "idma_phase"); }},
  };
  return c;
}

// ---------------------------------------------------------------------------
// The corpus.

common::json::Object object_of(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->if_object()) throw std::runtime_error("bad payload " + text);
  return std::move(*parsed->if_object());
}

// A payload member of a random JSON type: a number, a flag, a text, or none.
std::string random_member(std::mt19937& rng, std::string_view key) {
  // Each call draws a type anew, so the same key can be a flag in one event of a trace and a text
  // in the next. An empty result means that the member is left out.
  switch (rng() % 6) {
    case 0: return "";
    case 1: return fmt::format(R"("{}":true)", key);
    case 2: return fmt::format(R"("{}":false)", key);
    // Draws 0 to 99 and divides by ten, so 73 gives 7.3. Such fractions make means whose last bits
    // can depend on the order of summing.
    case 3: return fmt::format(R"("{}":{})", key, static_cast<int>(rng() % 100) / 10.0);
    case 4: return fmt::format(R"("{}":"v{}")", key, rng() % 3);
    // A JSON number 0 or 1 is the awkward case for flags: it looks like a boolean to SQLite's
    // unchecked read but is no boolean to jsonb_typeof.
    default: return fmt::format(R"("{}":{})", key, rng() % 2);
  }
}

// Fills in only the members that are folded for this event type. THOUGHT_START and LLM_CALL have
// none and get {}, as does any other type when every draw comes out empty.
std::string payload_of(std::mt19937& rng, std::string_view type) {
  std::vector<std::string_view> keys;
  if (type == "DMA_RESULTS") keys = {"csdma_plausibility_score", "dsdma_domain_alignment"};
  if (type == "CONSCIENCE_RESULT")
    keys = {"conscience_passed", "action_was_overridden",    "entropy_passed",
            "coherence_passed",  "optimization_veto_passed", "epistemic_humility_passed"};
  if (type == "ACTION_RESULT") keys = {"action_executed", "success"};
  if (type == "IDMA_RESULT") keys = {"idma_fragility_flag", "idma_phase"};
  std::vector<std::string> members;
  for (auto key : keys)
    if (auto m = random_member(rng, key); !m.empty()) members.push_back(m);
  // The doubled braces print one literal brace each and the inner pair takes the joined members,
  // so no members give {}.
  return fmt::format("{{{}}}", fmt::join(members, ","));
}

// A cohort scope as a row carries it. Scopes without a particular addressee, federation and
// species, leave target empty.
struct Scope {
  std::string label;
  std::optional<std::string> target;
};

// Spreads the events of 48 traces over three batches. The whole corpus follows from the seed: the
// numbers come straight from mt19937 with %, with no library distribution in between, so a failing
// seed can be run again. Adding or moving a draw changes all the rows after it.
std::vector<std::vector<trace::TraceEventRow>> corpus_batches(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> agents = {"hash-a", "hash-b", "hash-c"};
  const std::vector<Scope> scopes = {{"federation", {}},    {"species", {}},     {"self", "hash-a"},
                                     {"self", "hash-b"},    {"family", "fam-1"}, {"family", "fam-2"},
                                     {"community", "com-1"}};
  const std::vector<std::optional<std::string>> tasks = {"qa_en_3",  "qa-eval-fr-12", "real_user_cli_7", "discord_2",
                                                         "wakeup_x", "task-9",        std::nullopt};
  const std::vector<std::string> types = {"THOUGHT_START",     "DMA_RESULTS",   "IDMA_RESULT",
                                          "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL"};
  const std::vector<trace::TraceLevel> levels = {trace::TraceLevel::Generic, trace::TraceLevel::Detailed,
                                                 trace::TraceLevel::FullTraces};
  std::vector<std::vector<trace::TraceEventRow>> batches(3);
  for (int t = 0; t < kTraces; ++t) {
    const std::string owner = agents[t % agents.size()];
    // The next agent in the cycle, so it differs from the owner: trace 2 belongs to hash-c and its
    // second agent is hash-a.
    const std::string second = agents[(t + 1) % agents.size()];
    // True for about one trace in six. It shows only in traces of two or more events, because the
    // second agent gets the odd positions.
    const bool two_agents = rng() % 6 == 0;
    const Scope scope = scopes[rng() % scopes.size()];
    const auto task = tasks[rng() % tasks.size()];
    const auto level = levels[rng() % levels.size()];
    const std::optional<std::string> domain =
        rng() % 3 == 0 ? std::nullopt : std::optional<std::string>(rng() % 2 ? "legal" : "medical");
    const int events = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < events; ++e) {
      trace::TraceEventRow row;
      row.trace_id = fmt::format("trace-{:03}", t);
      row.thought_id = row.trace_id;
      // Odd events go to the second agent, so filtering by agent or erasing one agent splits such
      // a trace instead of taking or leaving it whole.
      row.agent_id_hash = two_agents && e % 2 == 1 ? second : owner;
      // Rows of hash-c carry no name, which gives the condition agent_name IS NULL something to
      // match.
      row.agent_name =
          row.agent_id_hash == "hash-c" ? std::nullopt : std::optional<std::string>("name-" + row.agent_id_hash);
      // The erasure tests pass this same form, such as key-hash-a, together with the agent hash.
      row.signing_key_id = "key-" + row.agent_id_hash;
      row.signature = "sig";
      row.schema_version = "2.7.0";
      const std::string type = types[rng() % types.size()];
      row.event_type = trace::EventKind::from_wire_name(type);
      // The position in the trace tells two events of the same type in one trace apart.
      row.attempt_index = static_cast<std::uint32_t>(e);
      // Events lie 37 seconds apart with a jitter of 0 to 4, so time rises with e and the eighth
      // event falls at most 263 seconds after its trace began. Traces therefore never overlap in
      // time, and the window offsets further down can be chosen to hit one particular trace.
      row.ts = at_seconds(t * 600 + e * 37 + static_cast<int>(rng() % 5));
      // One row in ten draws its own task, and the next line does the same for the level. Without
      // such rows all the events of a trace would agree and MAX over them would prove nothing.
      row.task_id = rng() % 10 == 0 ? tasks[rng() % tasks.size()] : task;
      row.trace_level = rng() % 10 == 0 ? levels[rng() % levels.size()] : level;
      row.payload = object_of(payload_of(rng, type));
      row.pii_scrubbed = rng() % 3 == 0;
      row.signature_verified = rng() % 4 != 0;
      row.cognitive_state = rng() % 3 == 0 ? std::optional<std::string>("WORK") : std::nullopt;
      row.deployment_domain = domain;
      row.deployment_region = rng() % 2 ? std::optional<std::string>("eu") : std::nullopt;
      row.agent_template = rng() % 2 ? std::optional<std::string>(fmt::format("template-{}", rng() % 3)) : std::nullopt;
      // One row in five draws a scope of its own, so a caller may be admitted to some events of a
      // trace and not to others. Its answer must then come from the visible events alone.
      const Scope own = rng() % 5 == 0 ? scopes[rng() % scopes.size()] : scope;
      row.cohort_scope = own.label;
      row.cohort_target_id = own.target;
      // The batch is drawn per event, so most longer traces arrive in pieces and the writer has to
      // fold new events into heads that already exist.
      batches[rng() % batches.size()].push_back(std::move(row));
    }
  }
  return batches;
}

// ---------------------------------------------------------------------------
// The fixture: a database of either dialect, the corpus stored through its
// ingest writer.

class TraceHeads : public ::testing::TestWithParam<SqlDialect> {
 protected:
  // Opens the database for the dialect under test and puts the ingest writer on it. When no
  // database comes back the skip returns at once, writes_ stays empty and the test body does not
  // run.
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    if (db_->is_sqlite())
      writes_ = std::make_shared<store::TraceWrites>(db::make_sqlite_lane(db_->sqlite()));
    else
      writes_ = std::make_shared<store::TraceWrites>(db::make_postgres_lane(db_->postgres()));
  }

  SqlDialect d() const { return GetParam(); }

  // Stores one batch through the writer and waits for it. A failed ASSERT leaves only this helper:
  // the failure is recorded, but the calling test carries on.
  void store(const std::vector<trace::TraceEventRow>& events) {
    ingest::TraceRows rows;
    rows.events = events;
    auto stored = db_->wait(writes_->store_trace_batch(rows));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  void store_corpus(unsigned seed) {
    const auto batches = corpus_batches(seed);
    for (const auto& batch : batches) store(batch);
    // A batch delivered twice adds nothing.
    store(batches[1]);
  }

  // Rows of `sql` as texts, one "a|b|c" per row, sorted; numbers of a real
  // type to 12 significant digits (a sum folded in parts may differ from the
  // whole in its last bits).
  std::vector<std::string> rows(const std::string& sql, const std::vector<FilterValue>& values) {
    // One function is given for each kind of connection. The two need not print a value alike,
    // since both sides of every comparison come from the same backend.
    auto lines = db_->on_connection<std::vector<std::string>>(
        [&](db::SqliteConnection& c) {
          const auto params = filter_params::sqlite(values);
          // A reference statement may carry a portable filter clause.
          auto got = c.query_list(db::sqlite_statement_text(sql), params,
                                  [](const db::SqliteRow& r) -> db::SqliteResult<std::string> {
                                    std::vector<std::string> cells;
                                    for (int i = 0; i < r.column_count(); ++i) {
                                      const auto type = r.type_word(i);
                                      if (type == "Null")
                                        cells.emplace_back("NULL");
                                      else if (type == "Integer")
                                        cells.push_back(std::to_string(*r.int64(i)));
                                      else if (type == "Real")
                                        cells.push_back(fmt::format("{:.12g}", *r.real(i)));
                                      else
                                        cells.push_back(*r.text(i));
                                    }
                                    return fmt::format("{}", fmt::join(cells, "|"));
                                  });
          // Throws with the statement in the message, because most statements here are generated
          // and the error alone would not show which one failed.
          if (!got) throw std::runtime_error(sql + ": " + got.error().message());
          return *got;
        },
        [&](db::PgConnection& c) {
          auto result = c.query(sql, filter_params::postgres(values));
          if (!result) throw std::runtime_error(sql + ": " + result.error().message());
          std::vector<std::string> out;
          for (const db::PgRow r : result->rows()) {
            std::vector<std::string> cells;
            for (int i = 0; i < r.column_count(); ++i) {
              // Null has to be tested first: the reads below dereference their result and have no
              // value to give for a null cell.
              if (r.is_null(i))
                cells.emplace_back("NULL");
              else if (r.column_type(i) == 701)
                cells.push_back(fmt::format("{:.12g}", *r.float64(i)));
              else
                cells.push_back(**r.optional_text(i));
            }
            out.push_back(fmt::format("{}", fmt::join(cells, "|")));
          }
          return out;
        });
    // The statements give no ORDER BY, so row order is up to the backend. Sorting removes that
    // difference but keeps duplicates, so a row returned twice still shows as a mismatch.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Takes all columns of the table, so two equal snapshots agree in stored state and not only in
  // the values the statistics read.
  std::vector<std::string> snapshot() {
    return rows(fmt::format("SELECT * FROM {}", d() == SqlDialect::sqlite ? "trace_heads" : "vistrel.trace_heads"), {});
  }
  void rebuild() {
    // Two results are nested here: done tells whether the lane ran the function, *done whether the
    // rebuild itself succeeded. Both must hold.
    auto done = db_->wait(db_->lane().run([](db::Db& db) { return store::rebuild_trace_heads(db).has_value(); }));
    ASSERT_TRUE(done && *done);
  }

  // Placeholder number n, counted from 1: ?3 on SQLite and $3 on PostgreSQL. Because the marks are
  // numbered, two statements can share one list of values even if they mention them in a different
  // order.
  std::string mark(std::size_t n) const { return fmt::format("{}{}", d() == SqlDialect::sqlite ? '?' : '$', n); }

  // Every window, column condition and caller scope: the per-trace rows of
  // trace_heads against the events grouped as the statistics grouped them.
  void expect_every_selection_equals_the_events() {
    // Half open: since is inside and until is not. That makes 7200..7200 empty even if trace 12,
    // which starts at 7200, has an event in that very second.
    struct Window {
      std::int64_t since, until;
    };
    // Worked offsets: trace 5 starts at 3000 and its fourth event falls at 3111 to 3115, so 3100
    // cuts it before that event. Trace 15 starts at 9000 and 9100 cuts it after its third event.
    // The window 6050..6100 can hold only the third event of trace 10, at 6074 to 6078.
    const std::vector<std::optional<Window>> windows = {
        std::nullopt,
        Window{-10, kTraces * 600},  // every trace
        Window{3100, 9100},          // cuts traces at both edges
        Window{6050, 6100},          // inside a single trace
        Window{7200, 7200},          // empty
        Window{-100000, 1000000},
    };
    // Each text is pasted unchanged into both statements, so it may use only column names that
    // mean the same in the event table and in trace_heads.
    const std::vector<std::string> conditions = {
        "",
        "agent_id_hash = 'hash-a'",
        "agent_name = 'name-b'",
        "agent_name IS NULL",
        "deployment_domain IN ('legal')",
        d() == SqlDialect::sqlite ? "signature_verified = 1" : "signature_verified = true",
        "cognitive_state = 'WORK'",
        "cohort_scope IN ('family', 'self')",
        "trace_level = 'detailed'",
    };
    // The callers range from one who is not authenticated to members of no, one or two families.
    // hash-a alone also belongs to a community.
    const std::vector<AdmittedScope> scopes = {
        AdmittedScope::unauthenticated(),
        AdmittedScope{true, "hash-a", {"fam-1"}, {"com-1"}},
        AdmittedScope{true, "hash-b", {}, {}},
        AdmittedScope{true, "hash-c", {"fam-1", "fam-2"}, {}},
    };
    // values and old are filled in one loop and stay parallel: position i asks trace_heads for the
    // value that the reference SQL computes at position i.
    std::vector<TraceValue> values;
    std::vector<std::string> old;
    for (const Column& c : columns()) {
      values.push_back(c.value);
      old.push_back(c.old(d()));
    }
    const std::string events = d() == SqlDialect::sqlite ? "trace_events" : "vistrel.trace_events";
    for (const auto& window : windows)
      for (const auto& condition : conditions)
        for (const auto& scope : scopes) {
          // The values for both statements, in the order of their marks: the window bounds first,
          // if there are any, then those of the scope predicate.
          std::vector<FilterValue> bound;
          store::TraceSelection selection{d(), std::nullopt, {}};
          std::vector<std::string> old_where;
          if (window) {
            bound = {at_seconds(window->since), at_seconds(window->until)};
            selection.window = store::TraceWindowMarks{mark(1), mark(2)};
            old_where.push_back(fmt::format("ts >= {} AND ts < {}", mark(1), mark(2)));
          }
          // The second argument is the number of marks already in use. With a window it is 2 and
          // the predicate starts at mark 3; without one it starts at mark 1. The values may be
          // appended only after this call, or the numbering would be off.
          const store::ScopePredicate p = scope.predicate(d(), bound.size());
          for (const auto& v : p.values) bound.emplace_back(v);
          // The predicate text must not be empty: with no window and no condition it is all that
          // stands behind WHERE in the reference statement.
          selection.condition = condition.empty() ? p.text : condition + " AND " + p.text;
          old_where.push_back(selection.condition);
          // trace_id leads the row, so answers are compared trace by trace and two traces with
          // swapped values do not pass as equal.
          const std::string expected_sql = fmt::format("SELECT trace_id, {} FROM {} WHERE {} GROUP BY trace_id",
                                                       fmt::join(old, ", "), events, fmt::join(old_where, " AND "));
          const auto expected = rows(expected_sql, bound);
          const auto got = rows(store::per_trace_rows(selection, values), bound);
          EXPECT_EQ(got, expected) << "window "
                                   << (window ? fmt::format("{}..{}", window->since, window->until) : "none")
                                   << " condition '" << condition << "' scope " << p.text;
        }
  }

  std::unique_ptr<dual_test::Database> db_;
  // Declared after db_ and so destroyed before it, which keeps the connection alive for as long as
  // the writer on it.
  std::shared_ptr<store::TraceWrites> writes_;
};

TEST_P(TraceHeads, EveryPerTraceAnswerEqualsGroupingTheEventRows) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // Opens the database again for each seed. The trace ids run from trace-000 to trace-047 for
    // every seed, so without this the events of one seed would mix with the traces of the one
    // before.
    SetUp();
    store_corpus(seed);
    expect_every_selection_equals_the_events();
  }
}

TEST_P(TraceHeads, BatchByBatchFoldsEqualOneFoldOfEverything) {
  store_corpus(7);
  const auto incremental = snapshot();
  // Two empty tables would be equal as well, so the comparison counts only when there are heads.
  ASSERT_FALSE(incremental.empty());
  rebuild();
  // The rebuild folds all the event rows at once, whereas the first snapshot grew over four
  // deliveries. Equality shows that the split into batches leaves no mark on the heads.
  EXPECT_EQ(snapshot(), incremental);
}

TEST_P(TraceHeads, AnErasureLeavesTheHeadsOfTheRowsLeft) {
  store_corpus(11);
  auto report = db_->wait(writes_->delete_traces_for_agent("hash-a", "key-hash-a", false));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Guards against an erasure that matched nothing, after which the checks below would pass
  // without testing anything.
  ASSERT_GT(report->trace_events_deleted, 0u);
  const auto after = snapshot();
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM {} WHERE agent_id_hash = 'hash-a'",
                             d() == SqlDialect::sqlite ? "trace_heads" : "vistrel.trace_heads"),
                 {}),
            std::vector<std::string>{"0"});
  // The snapshot was taken before this call. If the erasure had left a stale head or dropped one
  // too many, the rebuild would correct it and the two would differ.
  rebuild();
  EXPECT_EQ(snapshot(), after);
  expect_every_selection_equals_the_events();
}

// After every path that writes, changes or deletes event rows, trace_heads
// equals a fold of trace_events made from scratch.
TEST_P(TraceHeads, EveryWritePathLeavesTheHeadsOfTheEventRows) {
  // Compares the table as the write path left it with a fresh fold. The rebuild also resets the
  // table, so each later path starts from correct heads and a failure is reported under the path
  // that caused it.
  const auto expect_heads_of_the_events = [&](std::string_view path) {
    SCOPED_TRACE(path);
    const auto kept = snapshot();
    rebuild();
    EXPECT_EQ(kept, snapshot());
  };
  const auto batches = corpus_batches(13);
  store(batches[0]);
  expect_heads_of_the_events("store_trace_batch");
  store(batches[0]);
  expect_heads_of_the_events("store_trace_batch again");

  ingest::TraceRows rows;
  rows.events = batches[1];
  std::vector<ingest::ExtractedFeatures> features;
  // Features for the first event of the batch only, so the writer gets a batch in which most rows
  // have none.
  features.push_back({rows.events[0].agent_id_hash, rows.events[0].trace_id, rows.events[0].thought_id, {}});
  auto with_features = db_->wait(writes_->store_trace_batch_with_features(rows, features));
  ASSERT_TRUE(with_features.has_value()) << with_features.error().message();
  expect_heads_of_the_events("store_trace_batch_with_features");

  auto updated = db_->wait(writes_->update_features_batch(features));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  // Comes from batch 0, which is already stored, so the two writes below name a thought that
  // exists.
  const trace::TraceEventRow& first = batches[0][0];
  ASSERT_TRUE(db_->wait(writes_->write_features(first.trace_id, first.thought_id, {})).has_value());
  ASSERT_TRUE(db_->wait(writes_->write_classifications(first.trace_id, first.thought_id, {})).has_value());
  expect_heads_of_the_events("feature and classification writes");

  // The last batch goes in before the erasure, so the erasure runs over the full corpus, with
  // traces that arrived in several pieces.
  store(batches[2]);
  auto erased = db_->wait(writes_->delete_traces_for_agent("hash-b", "key-hash-b", false));
  ASSERT_TRUE(erased.has_value()) << erased.error().message();
  ASSERT_GT(erased->trace_events_deleted, 0u);
  expect_heads_of_the_events("delete_traces_for_agent");

  // Retention and upkeep touch no event row and leave the heads as they are.
  const auto window = store::ArchiveWindow::custom(1);
  const store::MaintenanceStore maintenance =
      db_->is_sqlite() ? store::Store(db_->sqlite()).maintenance() : store::Store(db_->postgres()).maintenance();
  ASSERT_TRUE(db_->wait(maintenance.archive_expired(window)).has_value());
  ASSERT_TRUE(db_->wait(maintenance.vacuum()).has_value());
  expect_heads_of_the_events("archive_expired and vacuum");
  expect_every_selection_equals_the_events();
}

TEST_P(TraceHeads, RepositoryStatementGivesTheOldRowsForEveryFilter) {
  store_corpus(5);
  const std::string events = d() == SqlDialect::sqlite ? "trace_events" : "vistrel.trace_events";
  const bool lite = d() == SqlDialect::sqlite;
  // One combination of repository filters. An empty list means no restriction on that column.
  struct Case {
    std::vector<std::string> agents, domains, scopes;
    std::vector<read::TaskClass> classes;
    bool fragile = false;
  };
  // One case without a filter, then agents, domains with scopes, task classes and fragility by
  // themselves, so a mismatch points to the filter at fault.
  const std::vector<Case> cases = {
      {},
      {{"hash-a", "hash-c"}, {}, {}, {}, false},
      {{}, {"legal"}, {"federation", "family"}, {}, false},
      {{}, {}, {}, {read::TaskClass::qa_eval, read::TaskClass::other}, false},
      {{}, {}, {}, {}, true},
  };
  for (const auto& scope : {AdmittedScope::unauthenticated(), AdmittedScope{true, "hash-a", {"fam-1"}, {"com-1"}}})
    for (const Case& c : cases)
      for (auto [since, until] : {std::pair{-10, kTraces * 600}, std::pair{3100, 9100}}) {
        read::RepositoryFilter f;
        f.window = {at_seconds(since), at_seconds(until)};
        f.agent_id_hashes = c.agents;
        f.deployment_domains = c.domains;
        f.cohort_scope_in = c.scopes;
        f.task_classes = c.classes;
        f.fragility_only = c.fragile;
        const auto statement = store::repository_statement(d(), f, scope);

        // The statement as it was: the same values, over trace_events.
        std::vector<std::string> where = {fmt::format("ts >= {} AND ts < {}", mark(1), mark(2))};
        // The last mark in use; the window has taken 1 and 2. Both statements run with
        // statement.values, so the clauses below must number their marks in the order
        // repository_statement binds them: window, agents, domains, scopes, caller.
        std::size_t n = 2;
        // Adds an IN clause with one new mark per item and moves n along. In the case with one
        // domain and two scopes, legal gets mark 3, the scopes get 4 and 5, and the caller's
        // predicate follows from 6.
        auto in_list = [&](std::string_view column, const std::vector<std::string>& items) {
          std::vector<std::string> marks;
          for (std::size_t i = 0; i < items.size(); ++i) marks.push_back(mark(++n));
          where.push_back(fmt::format("{} IN ({})", column, fmt::join(marks, ",")));
        };
        if (!c.agents.empty()) in_list("agent_id_hash", c.agents);
        if (!c.domains.empty()) in_list("deployment_domain", c.domains);
        if (!c.scopes.empty()) in_list("cohort_scope", c.scopes);
        where.push_back(scope.predicate(d(), n).text);
        // Task class and fragility are judged on the whole trace, after its events are folded, so
        // they belong in HAVING. In WHERE they would drop single events and change the means and
        // flags of the traces that remain.
        std::vector<std::string> having;
        if (!c.classes.empty()) having.push_back(store::or_join(c.classes, d()));
        if (c.fragile)
          having.push_back(
              fmt::format("{} = {}", old_fold(d(), 'y', "IDMA_RESULT", "idma_fragility_flag"), lite ? "1" : "true"));
        std::vector<std::string> select = {"MAX(deployment_domain)", "MAX(agent_id_hash)"};
        // Takes the folded payload values and leaves out the plain columns, relying on TraceValue
        // placing plausibility before all the values wanted here. The result is twelve columns in
        // the order the outer SELECT below names them.
        for (const Column& col : columns())
          if (col.value >= TraceValue::plausibility) select.push_back(col.old(d()));
        const std::string old_sql =
            fmt::format("SELECT {} FROM {} WHERE {} GROUP BY trace_id {}", fmt::join(select, ", "), events,
                        fmt::join(where, " AND "),
                        having.empty() ? std::string() : fmt::format("HAVING {}", fmt::join(having, " AND ")));
        const auto expected = rows(old_sql, statement.values);
        // Naming the columns in an outer SELECT makes the comparison independent of the order and
        // number of columns the statement returns. There is no trace_id here, so the rows are
        // compared as a sorted list with duplicates kept.
        EXPECT_EQ(rows(fmt::format("SELECT {} FROM ({}) s",
                                   "deployment_domain, agent_id_hash, plausibility, alignment, conscience_passed, "
                                   "action_was_overridden, entropy_passed, coherence_passed, optimization_veto_passed, "
                                   "epistemic_humility_passed, selected_action, action_success, fragility_flag, "
                                   "fragility_phase",
                                   statement.sql),
                       statement.values),
                  expected)
            << old_sql;
      }
}

TEST_P(TraceHeads, CountTracesEqualsTheDistinctTracesOfTheEventRows) {
  store_corpus(3);
  // The caller occ-a speaks for identity hash-a, a member of fam-1.
  const std::string off = db_->is_sqlite() ? "PRAGMA foreign_keys = OFF;" : "SET session_replication_role = replica;";
  db_->exec(off + fmt::format(
                      "INSERT INTO vistrel.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
                      "device_class, asserted_at, daskor_row_hash) VALUES ('hash-a', 'occ-a', 'agent', {0}, 'h'); "
                      "INSERT INTO vistrel.federation_families (family_key_id, family_name, members, founded_at, "
                      "consensus_protocol, daskor_row_hash) VALUES ('fam-1', 'f', '[{{\"key_id\":\"hash-a\"}}]', {0}, "
                      "'majority', 'h');",
                      db_->time_literal("2024-01-01T00:00:00Z")));
  // Each caller is paired with the scope it should resolve to. The reference count uses the scope
  // directly, while count_traces is given the caller and a reader built from that scope.
  const std::vector<std::pair<std::optional<std::string>, AdmittedScope>> callers = {
      {std::nullopt, AdmittedScope::unauthenticated()},
      {std::string("occ-a"), AdmittedScope{true, "hash-a", {"fam-1"}, {}}},
  };
  std::vector<read::TraceFilter> filters(5);
  filters[1].time_window = read::TimeWindow{at_seconds(3100), at_seconds(9100)};
  filters[2].agent_id_hash = "hash-b";
  // The end is offset 12100. Trace 20 starts at 12000 and its fourth event comes at 12111 or
  // later, so the window cuts through this trace.
  filters[2].time_window = read::TimeWindow{at_seconds(0), at_seconds(600 * 20 + 100)};
  filters[3].signature_verified = false;
  filters[3].cognitive_state = "WORK";
  filters[4].trace_level = trace::TraceLevel::Detailed;
  filters[4].deployment_domain = "medical";
  const std::string events = d() == SqlDialect::sqlite ? "trace_events" : "vistrel.trace_events";
  for (const auto& [caller, scope] : callers)
    for (const auto& filter : filters) {
      store::SqlClause clause = store::trace_filter_clause(filter);
      const store::ScopePredicate p = scope.predicate(d(), clause.values.size());
      for (const auto& v : p.values) clause.values.emplace_back(v);
      // A filter without conditions gives an empty clause, and WHERE has to be supplied here;
      // otherwise the clause brings its own. DISTINCT is needed because a trace has one row per
      // event.
      const std::string old_sql = fmt::format("SELECT COUNT(DISTINCT trace_id) FROM {} {} {}", events,
                                              clause.text.empty() ? "WHERE" : clause.text + " AND", p.text);
      const auto expected = rows(old_sql, clause.values);
      const store::TraceReadStore reads(db_->is_sqlite() ? db::make_sqlite_lane(db_->sqlite())
                                                         : db::make_postgres_lane(db_->postgres()));
      // The caller reads as the scope the old statement was given.
      store::ReaderScope reader;
      // Only an authenticated pair has a caller set, so *caller is read inside this branch.
      // Otherwise reader keeps its default value.
      if (scope.authenticated)
        reader = store::AuthenticatedReader{*caller,
                                            scope.key_id,
                                            {scope.families.begin(), scope.families.end()},
                                            {scope.communities.begin(), scope.communities.end()}};
      auto admission = store_test::reading_as(caller, reader);
      auto counted = db_->wait(reads.count_traces(filter, std::move(admission)));
      ASSERT_TRUE(counted.has_value()) << counted.error().message();
      // The reference returns a single row with a single number, so the count is turned into the
      // same one-line text form.
      EXPECT_EQ(std::vector<std::string>{std::to_string(*counted)}, expected) << old_sql;
    }
}

// Scope and filter values are the agent's own text: each may be as long as the
// event table's own indexes take (about 2.7 kB on PostgreSQL), and together
// they must not make the per-trace key refuse a batch.
TEST_P(TraceHeads, LongKeyColumnValuesStillStoreOneHeadEach) {
  // Random letters: a repeated one would compress below any size limit.
  std::mt19937 rng(7);
  const auto letters = [&rng](std::size_t n) {
    std::string text(n, 'a');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    return text;
  };
  // Shared by both events, while each draws its own agent name. Domain and name together make 3000
  // letters per event: each value fits under the index limit alone, but the two side by side do
  // not.
  const std::string domain = letters(1500);
  std::vector<trace::TraceEventRow> batch;
  for (int e = 0; e < 2; ++e) {
    trace::TraceEventRow row;
    row.trace_id = "trace-long";
    row.thought_id = row.trace_id;
    row.agent_id_hash = "hash-a";
    row.agent_name = letters(1500);
    row.deployment_domain = domain;
    row.signing_key_id = "key-hash-a";
    row.signature = "sig";
    row.schema_version = "2.7.0";
    row.event_type = trace::EventKind::from_wire_name("THOUGHT_START");
    row.attempt_index = static_cast<std::uint32_t>(e);
    row.ts = at_seconds(e);
    row.payload = object_of("{}");
    row.cohort_scope = "federation";
    batch.push_back(std::move(row));
  }
  store(batch);
  // length() stands in for the name itself, which keeps a failure readable and still shows that
  // all 1500 letters were stored.
  const auto heads = rows(fmt::format("SELECT trace_id, event_count, length(agent_name) FROM {}",
                                      d() == SqlDialect::sqlite ? "trace_heads" : "vistrel.trace_heads"),
                          {});
  // The two events share a trace id but not a name, so they must stay two heads with one event
  // each. A single row with a count of 2 would mean that different names had been merged.
  EXPECT_EQ(heads, (std::vector<std::string>{"trace-long|1|1500", "trace-long|1|1500"}));
}

// Each test runs once per backend, and the PostgreSQL runs are skipped where no database is
// configured.
INSTANTIATE_TEST_SUITE_P(Backends, TraceHeads, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace trace_heads_test
