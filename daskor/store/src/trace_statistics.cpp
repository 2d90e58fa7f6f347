#include "daskor/store/trace_statistics.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/trace_heads.hpp"
#include "daskor/store/trace_stats_rows.hpp"

namespace daskor::store {

namespace {

// ---------------------------------------------------------------------------
// Shared by both dialects.

std::string_view table_of(SqlDialect d) { return d == SqlDialect::sqlite ? "trace_events" : "vistrel.trace_events"; }

// Values in placeholder order and the placeholder of the next one.
struct Values {
  SqlDialect dialect;
  std::vector<FilterValue> list;

  std::string add(FilterValue v) {
    list.push_back(std::move(v));
    return fmt::format("{}{}", dialect == SqlDialect::sqlite ? '?' : '$', list.size());
  }
  // "column IN (?3,?4)": one value per element, in the order given.
  std::string in_list(std::string_view column, const std::vector<std::string>& items) {
    std::vector<std::string> marks;
    for (const auto& item : items) marks.push_back(add(item));
    return fmt::format("{} IN ({})", column, fmt::join(marks, ","));
  }
  // The caller's scope, numbered after every value so far.
  std::string scope(const AdmittedScope& scope) {
    ScopePredicate p = scope.predicate(dialect, list.size());
    for (auto& v : p.values) list.emplace_back(std::move(v));
    return std::move(p.text);
  }
};

// What a repository-statistics row holds for one trace, in the row
// readers' column names.
constexpr TraceValue kRepositoryValues[] = {
    TraceValue::deployment_domain,
    TraceValue::agent_id_hash,
    TraceValue::plausibility,
    TraceValue::alignment,
    TraceValue::conscience_passed,
    TraceValue::action_was_overridden,
    TraceValue::entropy_passed,
    TraceValue::coherence_passed,
    TraceValue::optimization_veto_passed,
    TraceValue::epistemic_humility_passed,
    TraceValue::selected_action,
    TraceValue::action_success,
    TraceValue::fragility_flag,
    TraceValue::fragility_phase,
};

AnalyticsError backend_failure(std::string_view label, const std::string& text) {
  return AnalyticsError(AnalyticsError::Backend{fmt::format("{}: {}", label, text)});
}

// The repository statistics through the cache: `fetch` reads the per-trace
// rows of a miss with the dialect's statement.
RepositoryStatement repository_statement_of(SqlDialect d, const read::RepositoryFilter& filter,
                                            const AdmittedScope& scope);
template <class Fetch>
AnalyticsResult<read::RepositoryStatistics> cached_repository(SqlDialect d, RepositoryCache& cache,
                                                              const AdmittedScope& scope,
                                                              const read::RepositoryFilter& filter, Fetch fetch) {
  const CacheKey key = repository_statistics_cache_key(filter, scope, cache.window_bucket());
  if (auto hit = cache.get(key)) {
    read::RepositoryStatistics copy = *hit;
    copy.cache_hit = true;
    return copy;
  }
  AnalyticsResult<std::vector<read::RepositoryTraceRow>> rows = fetch(repository_statement_of(d, filter, scope));
  if (!rows) return common::make_unexpected(std::move(rows).error());
  read::RepositoryStatistics stats =
      read::aggregate_repository(filter.window, *rows, common::utc_now().unix_millis(), false);
  cache.insert(key, stats, read::repository_statistics_weight(stats));
  return stats;
}

// The corpus-shape selection every statement of one call shares.
struct ShapeWhere {
  TraceSelection selection;
  std::vector<FilterValue> values;

  // One row per selected trace with `wanted` (a statement's "traces").
  std::string traces(std::initializer_list<TraceValue> wanted) const {
    return per_trace_rows(selection, std::span<const TraceValue>(wanted.begin(), wanted.size()));
  }
};
ShapeWhere shape_where(SqlDialect d, const read::CorpusShapeFilter& filter, const AdmittedScope& scope) {
  Values v{d, {}};
  TraceWindowMarks window{v.add(filter.time_window.since), v.add(filter.time_window.until)};
  std::vector<std::string> conditions;
  if (filter.agent_id_hash) conditions.push_back("agent_id_hash = " + v.add(*filter.agent_id_hash));
  if (filter.agent_name) conditions.push_back("agent_name = " + v.add(*filter.agent_name));
  if (filter.deployment_domain) conditions.push_back("deployment_domain = " + v.add(*filter.deployment_domain));
  conditions.push_back(v.scope(scope));
  return {TraceSelection{d, std::move(window), fmt::format("{}", fmt::join(conditions, " AND "))}, std::move(v.list)};
}

// What the corpus-shape statement gives, gathered before assembly.
struct ShapeParts {
  TaskClassCounts totals;
  std::map<std::string, std::int64_t> languages;
  std::map<std::int32_t, std::int64_t> numbers;
  std::map<std::string, std::int64_t> names;
  std::map<std::string, std::int64_t> versions;
  std::map<std::string, std::int64_t> regions;
  std::map<std::string, std::int64_t> models;

  // One "ag" group: its count goes to each of its agent columns that is set.
  void agent_group(std::optional<std::string> name, std::optional<std::string> version,
                   std::optional<std::string> region, std::int64_t n) {
    if (name) names[*name] += n;
    if (version) versions[*version] += n;
    if (region) regions[*region] += n;
  }
};

// The task-class columns of the first row, in the row readers' names.
constexpr std::array<std::pair<std::string_view, read::TaskClass>, 7> kClassColumns{{
    {"c_qa", read::TaskClass::qa_eval},
    {"c_rud", read::TaskClass::real_user_discord},
    {"c_ruc", read::TaskClass::real_user_cli},
    {"c_rua", read::TaskClass::real_user_api},
    {"c_wakeup", read::TaskClass::wakeup_ritual},
    {"c_discord", read::TaskClass::discord},
    {"c_other", read::TaskClass::other},
}};

// The NULLs a grouped row of the corpus-shape statement holds after its own
// columns, one per class column of its first row and its total.
std::string class_padding(SqlDialect d) {
  std::string pad;
  for (std::size_t i = 0; i <= kClassColumns.size(); ++i)
    pad += d == SqlDialect::postgres ? ", NULL::bigint" : ", NULL";
  return pad;
}

// The whole corpus shape as one statement, so that the selected traces are
// derived once (a materialised CTE) instead of once per figure. Its rows are
// told apart by "k": one "classes" row holding total_traces and the
// task-class columns, then grouped rows that leave those NULL, each counting
// its group in "n": "ag" per combination of agent name ("v"), template ("m")
// and region ("r"), which the reader sums per column (one grouping of the
// traces instead of one per column), then the dialect's own `branches`
// (each starting "UNION ALL" and ending in class_padding), over the
// dialect's own named results `ctes` (each starting ", ").
std::string shape_statement(SqlDialect d, const ShapeWhere& w, std::string_view ctes, std::string_view branches) {
  const bool pg = d == SqlDialect::postgres;
  const std::string_view text = pg ? "::text" : "";
  const std::string_view big = pg ? "::bigint" : "";
  const std::string_view wakeup = pg ? "position('wakeup' in task_id)" : "instr(task_id, 'wakeup')";
  return fmt::format(
      R"(WITH traces AS MATERIALIZED ( {0} ){1} SELECT 'classes'{2} AS k, NULL{2} AS v, NULL{2} AS m, NULL{2} AS r, NULL{3} AS n, COUNT(*){3} AS total_traces, COUNT(*) FILTER (WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'){3} AS c_qa, COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\'){3} AS c_rud, COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\'){3} AS c_ruc, COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\'){3} AS c_rua, COUNT(*) FILTER (WHERE {4} > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\'){3} AS c_wakeup, COUNT(*) FILTER (WHERE task_id LIKE 'discord\_%' ESCAPE '\'){3} AS c_discord, COUNT(*) FILTER (WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND {4} = 0){3} AS c_other FROM traces UNION ALL SELECT 'ag', agent_name, agent_template, deployment_region, COUNT(*){3}{5} FROM traces GROUP BY agent_name, agent_template, deployment_region {6})",
      w.traces(
          {TraceValue::task_id, TraceValue::agent_name, TraceValue::agent_template, TraceValue::deployment_region}),
      ctes, text, big, wakeup, class_padding(d), branches);
}

read::CorpusShape assemble_shape(const read::TimeWindow& window, ShapeParts parts) {
  read::CorpusShape s;
  s.window = window;
  s.total_traces = parts.totals.total_traces;
  for (const auto& [c, n] : parts.totals.by_class) s.by_task_class.emplace(common::json::enum_name(c), n);
  s.by_qa_language = std::move(parts.languages);
  for (const auto& [q, n] : parts.numbers) s.by_qa_question_num.emplace(std::to_string(q), n);
  s.by_agent_name = std::move(parts.names);
  s.by_agent_version = std::move(parts.versions);
  s.by_primary_model = std::move(parts.models);
  s.by_deployment_region = std::move(parts.regions);
  return s;
}

// The LLM-call selection: every call joined to its calling event, narrowed by
// the filter and by the event's cohort scope.
struct CostWhere {
  std::string join;
  std::string where;
  std::vector<FilterValue> values;
};
CostWhere cost_where(SqlDialect d, const read::LlmCallFilter& filter, const AdmittedScope& scope) {
  LlmCallClause clause = llm_call_filter_clause(filter, d);
  const ScopePredicate p = scope.predicate(d, clause.values.size());
  CostWhere w;
  w.join = fmt::format("JOIN {} e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id", table_of(d));
  w.where = clause.where.empty() ? fmt::format("WHERE {}", p.text) : fmt::format("{} AND {}", clause.where, p.text);
  w.values = std::move(clause.values);
  for (const auto& v : p.values) w.values.emplace_back(v);
  return w;
}

// The selection rolled up once, by (agent, domain, model): every figure of
// the answer is a sum over these groups, so one pass over the joined calls
// serves the three roll-ups and the totals, where a statement per roll-up
// would join every call to its event four times. The casts fix
// PostgreSQL's result types (SUM over integers is numeric there).
std::string cost_groups_statement(SqlDialect d, const CostWhere& w) {
  const bool pg = d == SqlDialect::postgres;
  const std::string_view big = pg ? "::bigint" : "";
  return fmt::format(
      "SELECT lc.model AS model, e.agent_id_hash AS agent_id_hash, e.deployment_domain AS deployment_domain, "
      "MAX(e.agent_name) AS agent_name, COUNT(*){0} AS call_count, COALESCE(SUM(lc.prompt_tokens), 0){0} AS "
      "prompt_tokens, COALESCE(SUM(lc.completion_tokens), 0){0} AS completion_tokens, {1} AS cost_usd, COUNT(*) "
      "FILTER (WHERE lc.status != 'ok'){0} AS error_count FROM {2} lc {3} {4} GROUP BY e.agent_id_hash, "
      "e.deployment_domain, lc.model",
      big, pg ? "COALESCE(SUM(lc.cost_usd), 0)::float8" : "COALESCE(SUM(lc.cost_usd), 0.0)",
      pg ? "vistrel.trace_llm_calls" : "trace_llm_calls", w.join, w.where);
}

// One group of the roll-up as read; NULL keys stay absent.
struct CostGroup {
  std::optional<std::string> model;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_name;  // the greatest of the group's events
  LlmCostTotals sums;
};

// Adds one group to the answer: a NULL model or domain counts under
// "<unknown>" (with a model of that very name), a NULL agent in no agent
// entry; an agent's name is the greatest of its events' names.
void fold_cost_group(read::LlmCostAggregate& a, CostGroup g) {
  const LlmCostTotals& n = g.sums;
  std::string model = g.model.value_or("<unknown>");
  read::LlmModelCost& m = a.by_model[model];
  m.model = std::move(model);
  m.call_count += n.call_count;
  m.prompt_tokens += n.prompt_tokens;
  m.completion_tokens += n.completion_tokens;
  m.cost_usd += n.cost_usd;
  m.error_count += n.error_count;

  if (g.agent_id_hash) {
    read::LlmAgentCost& c = a.by_agent[*g.agent_id_hash];
    c.agent_id_hash = *g.agent_id_hash;
    if (g.agent_name && (!c.agent_name || *c.agent_name < *g.agent_name)) c.agent_name = std::move(g.agent_name);
    c.call_count += n.call_count;
    c.prompt_tokens += n.prompt_tokens;
    c.completion_tokens += n.completion_tokens;
    c.cost_usd += n.cost_usd;
  }

  std::string domain = g.deployment_domain.value_or("<unknown>");
  read::LlmDomainCost& dc = a.by_domain[domain];
  dc.deployment_domain = std::move(domain);
  dc.call_count += n.call_count;
  dc.cost_usd += n.cost_usd;

  a.totals.call_count += n.call_count;
  a.totals.prompt_tokens += n.prompt_tokens;
  a.totals.completion_tokens += n.completion_tokens;
  a.totals.cost_usd += n.cost_usd;
  a.totals.error_count += n.error_count;
}

// The scrub counts over the traces of the window the scope shows: ?1 / $1
// and ?2 / $2 are the window's bounds.
std::string scrub_statement(SqlDialect d, const std::string& scope_text) {
  const bool sqlite = d == SqlDialect::sqlite;
  const TraceSelection selection{d, TraceWindowMarks{sqlite ? "?1" : "$1", sqlite ? "?2" : "$2"}, scope_text};
  const TraceValue wanted[] = {TraceValue::pii_scrubbed, TraceValue::trace_level};
  const std::string traces = per_trace_rows(selection, wanted);
  if (sqlite)
    return fmt::format(
        "WITH traces AS ( {} ) SELECT COUNT(*) FILTER (WHERE pii_scrubbed = 1) AS total_scrubbed, COUNT(*) FILTER ( "
        "WHERE pii_scrubbed = 1 AND trace_level = 'generic') AS c_generic, COUNT(*) FILTER ( WHERE pii_scrubbed = 1 "
        "AND trace_level = 'detailed') AS c_detailed, COUNT(*) FILTER ( WHERE pii_scrubbed = 1 AND trace_level = "
        "'full_traces') AS c_full FROM traces",
        traces);
  return fmt::format(
      "WITH traces AS ( {} ) SELECT COUNT(*) FILTER (WHERE pii_scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER "
      "(WHERE pii_scrubbed AND trace_level = 'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE pii_scrubbed AND "
      "trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER (WHERE pii_scrubbed AND trace_level = "
      "'full_traces')::bigint AS c_full FROM traces",
      traces);
}

read::ScrubAggregate assemble_scrub(const read::TimeWindow& window, const ScrubLevelCounts& counts) {
  read::ScrubAggregate a;
  a.window = window;
  a.envelopes_scrubbed = counts.total_scrubbed;
  for (const auto& [level, n] : counts.by_level)
    if (n > 0) a.by_trace_level.emplace(trace::as_str(level), n);
  return a;
}

}  // namespace

RepositoryStatement repository_statement(SqlDialect d, const read::RepositoryFilter& filter,
                                         const AdmittedScope& scope) {
  return repository_statement_of(d, filter, scope);
}

namespace {

RepositoryStatement repository_statement_of(SqlDialect d, const read::RepositoryFilter& filter,
                                            const AdmittedScope& scope) {
  Values v{d, {}};
  TraceWindowMarks window{v.add(filter.window.since), v.add(filter.window.until)};
  std::vector<std::string> where;
  if (!filter.agent_id_hashes.empty()) where.push_back(v.in_list("agent_id_hash", filter.agent_id_hashes));
  if (!filter.deployment_domains.empty()) where.push_back(v.in_list("deployment_domain", filter.deployment_domains));
  if (!filter.cohort_scope_in.empty()) where.push_back(v.in_list("cohort_scope", filter.cohort_scope_in));
  where.push_back(v.scope(scope));

  std::vector<std::string> having;
  if (!filter.task_classes.empty()) having.push_back(or_join(filter.task_classes, d));
  if (filter.fragility_only)
    having.push_back(
        fmt::format("{} = {}", merged_value(d, TraceValue::fragility_flag), d == SqlDialect::sqlite ? "1" : "true"));

  RepositoryStatement s;
  const TraceSelection selection{d, std::move(window), fmt::format("{}", fmt::join(where, " AND "))};
  s.sql = per_trace_rows(selection, kRepositoryValues, fmt::format("{}", fmt::join(having, " AND ")));
  s.values = std::move(v.list);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// SQLite.

namespace sqlite_statistics {

namespace {

AnalyticsError failure(std::string_view label, const SqliteError& e) { return backend_failure(label, e.message()); }

}  // namespace

AnalyticsResult<read::RepositoryStatistics> get_repository_statistics(SqliteConnection& conn, RepositoryCache& cache,
                                                                      const AdmittedScope& scope,
                                                                      const read::RepositoryFilter& filter) {
  return cached_repository(
      SqlDialect::sqlite, cache, scope, filter,
      [&](const RepositoryStatement& statement) -> AnalyticsResult<std::vector<read::RepositoryTraceRow>> {
        const auto params = sqlite_params(statement.values);
        // The rows go into room reserved up front: a vector of some 60,000
        // rows grown a doubling at a time moves them again and again into
        // fresh memory, which cost more than the statement itself. Reserved
        // room that no row reaches is never touched.
        ScoringFactorReader read_row;
        std::vector<read::RepositoryTraceRow> rows;
        rows.reserve(std::size_t{1} << 16);
        auto read = conn.query_list(statement.sql, params, [&](const SqliteRow& row) -> SqliteResult<bool> {
          rows.push_back(read_row(row));
          return true;
        });
        if (!read) return common::make_unexpected(failure("get_repository_statistics query", read.error()));
        return rows;
      });
}

// A trace's primary model is the model of most of its calls (all of them,
// whatever the window), the one that sorts first among equals. The statement
// counts each trace's calls per model along the (trace, model) index; the
// choice per trace is made here, since ranking those groups in SQL would
// sort every one of them again.
AnalyticsResult<read::CorpusShape> corpus_shape(SqliteConnection& conn, const AdmittedScope& scope,
                                                const read::CorpusShapeFilter& filter) {
  const ShapeWhere w = shape_where(SqlDialect::sqlite, filter, scope);
  const auto params = sqlite_params(w.values);
  static const std::string branches = fmt::format(
      R"(UNION ALL SELECT 'qa', task_id, NULL, NULL, COUNT(*){0} FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' GROUP BY task_id UNION ALL SELECT 'tm', trace_id, model, NULL, COUNT(*){0} FROM trace_llm_calls WHERE model IS NOT NULL AND trace_id IN (SELECT trace_id FROM traces) GROUP BY trace_id, model)",
      class_padding(SqlDialect::sqlite));
  struct Primary {
    std::int64_t calls = 0;
    std::string model;
  };
  std::unordered_map<std::string, Primary> primary;
  primary.reserve(1024);
  ShapeParts parts;
  auto rows = conn.query_list(shape_statement(SqlDialect::sqlite, w, "", branches), params,
                              [&](const SqliteRow& row) -> SqliteResult<int> {
                                // By position: a row of the model branch is read for each trace and
                                // model, and a lookup by name would cost more than the read.
                                auto k = row.text(0);
                                if (!k) return common::make_unexpected(std::move(k).error());
                                if (*k == "classes") {
                                  auto totals = row_to_task_class_counts(row);
                                  if (!totals) return common::make_unexpected(std::move(totals).error());
                                  parts.totals = std::move(*totals);
                                  return 0;
                                }
                                auto n = row.int64(4);
                                if (!n) return common::make_unexpected(std::move(n).error());
                                std::optional<std::string> columns[3];
                                for (int i = 0; i < 3; ++i) {
                                  auto value = row.optional_text(i + 1);
                                  if (!value) return common::make_unexpected(std::move(value).error());
                                  columns[i] = std::move(*value);
                                }
                                auto& [v, m, r] = columns;
                                if (*k == "ag") {
                                  parts.agent_group(std::move(v), std::move(m), std::move(r), *n);
                                } else if (*k == "qa" && v) {
                                  if (auto parsed = parse_qa_task_id(*v)) {
                                    parts.languages[parsed->language] += *n;
                                    if (parsed->number) parts.numbers[*parsed->number] += *n;
                                  }
                                } else if (*k == "tm" && v && m) {
                                  auto [at, fresh] = primary.try_emplace(std::move(*v), Primary{*n, *m});
                                  Primary& best = at->second;
                                  if (!fresh && (*n > best.calls || (*n == best.calls && *m < best.model)))
                                    best = {*n, std::move(*m)};
                                }
                                return 0;
                              });
  if (!rows) return common::make_unexpected(failure("corpus_shape row", rows.error()));
  for (const auto& [trace, best] : primary) ++parts.models[best.model];
  return assemble_shape(filter.time_window, std::move(parts));
}

AnalyticsResult<read::LlmCostAggregate> aggregate_llm_costs(SqliteConnection& conn, const AdmittedScope& scope,
                                                            const read::LlmCallFilter& filter) {
  const CostWhere w = cost_where(SqlDialect::sqlite, filter, scope);
  const auto params = sqlite_params(w.values);
  read::LlmCostAggregate a;
  a.time_window = filter.time_window;
  auto groups = conn.query_list(
      cost_groups_statement(SqlDialect::sqlite, w), params, [&](const SqliteRow& row) -> SqliteResult<int> {
        CostGroup g;
        for (auto [column, out] :
             {std::pair{"model", &g.model}, std::pair{"agent_id_hash", &g.agent_id_hash},
              std::pair{"deployment_domain", &g.deployment_domain}, std::pair{"agent_name", &g.agent_name}}) {
          auto v = row.optional_text(column);
          if (!v) return common::make_unexpected(std::move(v).error());
          *out = std::move(*v);
        }
        auto sums = row_to_llm_cost_totals(row);
        if (!sums) return common::make_unexpected(std::move(sums).error());
        g.sums = *sums;
        fold_cost_group(a, std::move(g));
        return 0;
      });
  if (!groups) return common::make_unexpected(failure("agg_llm_costs row", groups.error()));
  return a;
}

AnalyticsResult<read::ScrubAggregate> aggregate_scrub_stats(SqliteConnection& conn, const AdmittedScope& scope,
                                                            const read::TimeWindow& window) {
  Values v{SqlDialect::sqlite, {}};
  v.add(window.since);
  v.add(window.until);
  const std::string scope_text = v.scope(scope);
  const auto params = sqlite_params(v.list);
  auto counts = conn.query_one(scrub_statement(SqlDialect::sqlite, scope_text), params, row_to_scrub_level_counts);
  if (!counts) return common::make_unexpected(failure("aggregate_scrub_stats query", counts.error()));
  return assemble_scrub(window, *counts);
}

}  // namespace sqlite_statistics

// ---------------------------------------------------------------------------
// PostgreSQL.

namespace postgres_statistics {

namespace {

AnalyticsError failure(std::string_view label, const PgError& e) { return backend_failure(label, e.message()); }

// Reads named columns off one row; the first failure is kept as "decode
// column {}: {}" and later reads do nothing.
class Columns {
 public:
  explicit Columns(PgRow row) : row_(std::move(row)) {}

  template <class T>
  void read(std::string_view column, T& out) {
    if (error_) return;
    auto v = get<T>(column);
    if (!v) {
      error_ =
          AnalyticsError(AnalyticsError::Backend{fmt::format("decode column {}: {}", column, v.error().message())});
      return;
    }
    out = std::move(*v);
  }
  template <class T>
  AnalyticsResult<T> finish(T value) {
    if (error_) return common::make_unexpected(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  PgResultOr<T> get(std::string_view column) {
    if constexpr (std::is_same_v<T, std::string>) return row_.text(PgColumn(column));
    if constexpr (std::is_same_v<T, std::optional<std::string>>) return row_.optional_text(PgColumn(column));
    if constexpr (std::is_same_v<T, std::int64_t>) return row_.int64(PgColumn(column));
    if constexpr (std::is_same_v<T, double>) return row_.float64(PgColumn(column));
    if constexpr (std::is_same_v<T, std::optional<double>>) {
      if (row_.is_null(PgColumn(column))) return std::optional<double>();
      auto v = row_.float64(PgColumn(column));
      if (!v) return common::make_unexpected(std::move(v).error());
      return std::optional<double>(*v);
    }
    if constexpr (std::is_same_v<T, std::optional<bool>>) {
      if (row_.is_null(PgColumn(column))) return std::optional<bool>();
      auto v = row_.boolean(PgColumn(column));
      if (!v) return common::make_unexpected(std::move(v).error());
      return std::optional<bool>(*v);
    }
  }

  PgRow row_;  // a handle into its result, which the caller keeps
  std::optional<AnalyticsError> error_;
};

// Runs `sql` and hands each row to `each` (which returns AnalyticsResult<void>).
template <class Each>
AnalyticsResult<void> for_rows(PgConnection& conn, std::string_view label, const std::string& sql,
                               const std::vector<PgParam>& params, Each each) {
  auto result = conn.query(sql, params);
  if (!result) return common::make_unexpected(failure(label, result.error()));
  for (const PgRow row : result->rows())
    if (auto done = each(row); !done) return common::make_unexpected(std::move(done).error());
  return {};
}

AnalyticsResult<read::RepositoryTraceRow> repository_row(const PgRow& row) {
  read::RepositoryTraceRow r;
  Columns c(row);
  c.read("deployment_domain", r.deployment_domain);
  c.read("agent_id_hash", r.agent_id_hash);
  c.read("plausibility", r.plausibility);
  c.read("alignment", r.alignment);
  c.read("conscience_passed", r.conscience_passed);
  c.read("action_was_overridden", r.action_was_overridden);
  c.read("entropy_passed", r.entropy_passed);
  c.read("coherence_passed", r.coherence_passed);
  c.read("optimization_veto_passed", r.optimization_veto_passed);
  c.read("epistemic_humility_passed", r.epistemic_humility_passed);
  c.read("selected_action", r.selected_action);
  c.read("action_success", r.action_success);
  c.read("fragility_flag", r.fragility_flag);
  c.read("fragility_phase", r.fragility_phase);
  return c.finish(std::move(r));
}

AnalyticsResult<LlmCostTotals> cost_totals(const PgRow& row) {
  LlmCostTotals t;
  Columns c(row);
  c.read("call_count", t.call_count);
  c.read("prompt_tokens", t.prompt_tokens);
  c.read("completion_tokens", t.completion_tokens);
  c.read("cost_usd", t.cost_usd);
  c.read("error_count", t.error_count);
  return c.finish(t);
}

}  // namespace

AnalyticsResult<read::RepositoryStatistics> get_repository_statistics(PgConnection& conn, RepositoryCache& cache,
                                                                      const AdmittedScope& scope,
                                                                      const read::RepositoryFilter& filter) {
  return cached_repository(
      SqlDialect::postgres, cache, scope, filter,
      [&](const RepositoryStatement& statement) -> AnalyticsResult<std::vector<read::RepositoryTraceRow>> {
        std::vector<read::RepositoryTraceRow> rows;
        rows.reserve(std::size_t{1} << 16);  // as on SQLite
        auto read = for_rows(conn, "get_repository_statistics", statement.sql, postgres_params(statement.values),
                             [&](const PgRow& row) -> AnalyticsResult<void> {
                               auto r = repository_row(row);
                               if (!r) return common::make_unexpected(std::move(r).error());
                               rows.push_back(std::move(*r));
                               return {};
                             });
        if (!read) return common::make_unexpected(std::move(read).error());
        return rows;
      });
}

// A question number beyond the 32-bit range is no number (as on SQLite),
// rather than a failed cast that would fail the whole answer. A trace's
// primary model is the model of most of its calls (all of them, whatever the
// window), the one that sorts first among equals.
AnalyticsResult<read::CorpusShape> corpus_shape(PgConnection& conn, const AdmittedScope& scope,
                                                const read::CorpusShapeFilter& filter) {
  const ShapeWhere w = shape_where(SqlDialect::postgres, filter, scope);
  static const std::string ctes =
      R"(, parsed AS ( SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, NULLIF(substring(task_id from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '') AS digits FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM vistrel.trace_llm_calls lc JOIN traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), primary_model AS ( SELECT DISTINCT ON (trace_id) trace_id, model FROM tm ORDER BY trace_id, n_calls DESC, model ASC ))";
  static const std::string branches = fmt::format(
      "UNION ALL SELECT 'qa', lang, (CASE WHEN digits::numeric <= 2147483647 THEN digits::int END)::text, NULL, "
      "COUNT(*)::bigint{0} FROM parsed GROUP BY 2, 3 UNION ALL SELECT 'pm', model, NULL, NULL, COUNT(*)::bigint{0} "
      "FROM "
      "primary_model GROUP BY model",
      class_padding(SqlDialect::postgres));
  ShapeParts parts;
  auto rows = for_rows(conn, "corpus_shape", shape_statement(SqlDialect::postgres, w, ctes, branches),
                       postgres_params(w.values), [&](const PgRow& row) -> AnalyticsResult<void> {
                         Columns c(row);
                         std::string k;
                         std::optional<std::string> v, m, r;
                         std::int64_t n = 0;
                         c.read("k", k);
                         if (k == "classes") {
                           c.read("total_traces", parts.totals.total_traces);
                           for (const auto& [column, cls] : kClassColumns) {
                             std::int64_t count = 0;
                             c.read(column, count);
                             if (count > 0) parts.totals.by_class[cls] = count;
                           }
                           auto done = c.finish(0);
                           if (!done) return common::make_unexpected(std::move(done).error());
                           return {};
                         }
                         c.read("v", v);
                         c.read("m", m);
                         c.read("r", r);
                         c.read("n", n);
                         auto done = c.finish(0);
                         if (!done) return common::make_unexpected(std::move(done).error());
                         if (k == "qa") {
                           // "m" holds the question number as text, if any.
                           if (v) parts.languages[*v] += n;
                           if (m) {
                             std::int32_t number = 0;
                             const auto [end, ec] = std::from_chars(m->data(), m->data() + m->size(), number);
                             if (ec != std::errc() || end != m->data() + m->size())
                               return common::make_unexpected(AnalyticsError(
                                   AnalyticsError::Backend{fmt::format("decode column m: not a number: {}", *m)}));
                             parts.numbers[number] += n;
                           }
                         } else if (k == "pm") {
                           if (v) parts.models.insert_or_assign(std::move(*v), n);
                         } else if (k == "ag") {
                           parts.agent_group(std::move(v), std::move(m), std::move(r), n);
                         }
                         return {};
                       });
  if (!rows) return common::make_unexpected(std::move(rows).error());
  return assemble_shape(filter.time_window, std::move(parts));
}

// An event without an agent hash has no agent entry (as on SQLite), rather
// than failing the whole roll-up.
AnalyticsResult<read::LlmCostAggregate> aggregate_llm_costs(PgConnection& conn, const AdmittedScope& scope,
                                                            const read::LlmCallFilter& filter) {
  const CostWhere w = cost_where(SqlDialect::postgres, filter, scope);
  read::LlmCostAggregate a;
  a.time_window = filter.time_window;
  auto groups = for_rows(conn, "agg_llm_costs", cost_groups_statement(SqlDialect::postgres, w),
                         postgres_params(w.values), [&](const PgRow& row) -> AnalyticsResult<void> {
                           auto sums = cost_totals(row);
                           if (!sums) return common::make_unexpected(std::move(sums).error());
                           CostGroup g;
                           g.sums = *sums;
                           Columns c(row);
                           c.read("model", g.model);
                           c.read("agent_id_hash", g.agent_id_hash);
                           c.read("deployment_domain", g.deployment_domain);
                           c.read("agent_name", g.agent_name);
                           auto done = c.finish(0);
                           if (!done) return common::make_unexpected(std::move(done).error());
                           fold_cost_group(a, std::move(g));
                           return {};
                         });
  if (!groups) return common::make_unexpected(std::move(groups).error());
  return a;
}

AnalyticsResult<read::ScrubAggregate> aggregate_scrub_stats(PgConnection& conn, const AdmittedScope& scope,
                                                            const read::TimeWindow& window) {
  Values v{SqlDialect::postgres, {}};
  v.add(window.since);
  v.add(window.until);
  const std::string scope_text = v.scope(scope);
  auto result = conn.query_one(scrub_statement(SqlDialect::postgres, scope_text), postgres_params(v.list));
  if (!result) return common::make_unexpected(failure("aggregate_scrub_stats", result.error()));
  ScrubLevelCounts counts;
  Columns c(result->row(0));
  c.read("total_scrubbed", counts.total_scrubbed);
  for (const auto& [column, level] :
       {std::pair{"c_generic", trace::TraceLevel::Generic}, std::pair{"c_detailed", trace::TraceLevel::Detailed},
        std::pair{"c_full", trace::TraceLevel::FullTraces}}) {
    std::int64_t n = 0;
    c.read(column, n);
    if (n > 0) counts.by_level[level] = n;
  }
  auto done = c.finish(0);
  if (!done) return common::make_unexpected(std::move(done).error());
  return assemble_scrub(window, counts);
}

}  // namespace postgres_statistics
}  // namespace daskor::store
