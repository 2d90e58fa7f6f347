#include "daskor/store/analytics/trace_statistics.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/analytics/trace_stats_rows.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"

namespace daskor::store {

namespace statistics {
namespace {

// ---------------------------------------------------------------------------
// Shared by both dialects.

// Values in placeholder order and the placeholder of the next one.
struct Values {
  db::SqlDialect dialect;
  std::vector<FilterValue> list;

  std::string add(FilterValue v) {
    list.push_back(std::move(v));
    return fmt::format("{}{}", dialect == db::SqlDialect::sqlite ? '?' : '$', list.size());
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

AnalyticsError stats_backend_failure(std::string_view label, const std::string& text) {
  return AnalyticsError(AnalyticsError::Backend{fmt::format("{}: {}", label, text)});
}

// The repository statistics through the cache: `fetch` reads the per-trace
// rows of a miss with the dialect's statement.
RepositoryStatement repository_statement_of(db::SqlDialect d, const read::RepositoryFilter& filter,
                                            const AdmittedScope& scope);
template <class Fetch>
AnalyticsResult<read::RepositoryStatistics> cached_repository(db::SqlDialect d, RepositoryCache& cache,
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
ShapeWhere shape_where(db::SqlDialect d, const read::CorpusShapeFilter& filter, const AdmittedScope& scope) {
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
std::string class_padding() {
  std::string pad;
  for (std::size_t i = 0; i <= kClassColumns.size(); ++i) pad += ", NULL::bigint";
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
std::string shape_statement(db::SqlDialect d, const ShapeWhere& w, std::string_view ctes, std::string_view branches) {
  const std::string_view wakeup =
      d == db::SqlDialect::postgres ? "position('wakeup' in task_id)" : "instr(task_id, 'wakeup')";
  return fmt::format(
      R"(WITH traces AS MATERIALIZED ( {0} ){1} SELECT 'classes'{2} AS k, NULL{2} AS v, NULL{2} AS m, NULL{2} AS r, NULL{3} AS n, COUNT(*){3} AS total_traces, COUNT(*) FILTER (WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%'){3} AS c_qa, COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\'){3} AS c_rud, COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\'){3} AS c_ruc, COUNT(*) FILTER (WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\'){3} AS c_rua, COUNT(*) FILTER (WHERE {4} > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\'){3} AS c_wakeup, COUNT(*) FILTER (WHERE task_id LIKE 'discord\_%' ESCAPE '\'){3} AS c_discord, COUNT(*) FILTER (WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND {4} = 0){3} AS c_other FROM traces UNION ALL SELECT 'ag', agent_name, agent_template, deployment_region, COUNT(*){3}{5} FROM traces GROUP BY agent_name, agent_template, deployment_region {6})",
      w.traces(
          {TraceValue::task_id, TraceValue::agent_name, TraceValue::agent_template, TraceValue::deployment_region}),
      ctes, "::text", "::bigint", wakeup, class_padding(), branches);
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
CostWhere cost_where(db::SqlDialect d, const read::LlmCallFilter& filter, const AdmittedScope& scope) {
  LlmCallClause clause = llm_call_filter_clause(filter);
  const ScopePredicate p = scope.predicate(d, clause.values.size());
  CostWhere w;
  w.join = "JOIN vistrel.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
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
std::string cost_groups_statement(const CostWhere& w) {
  return fmt::format(
      "SELECT lc.model AS model, e.agent_id_hash AS agent_id_hash, e.deployment_domain AS deployment_domain, "
      "MAX(e.agent_name) AS agent_name, COUNT(*)::bigint AS call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint "
      "AS prompt_tokens, COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, "
      "COALESCE(SUM(lc.cost_usd), 0.0)::float8 AS cost_usd, COUNT(*) FILTER (WHERE lc.status != 'ok')::bigint AS "
      "error_count FROM vistrel.trace_llm_calls lc {} {} GROUP BY e.agent_id_hash, e.deployment_domain, lc.model",
      w.join, w.where);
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

// The scrub counts over the traces of the window the scope shows: $1 and $2
// are the window's bounds. The flag is an integer on SQLite and a boolean on
// PostgreSQL; both compare with true.
std::string scrub_statement(db::SqlDialect d, const std::string& scope_text) {
  const TraceSelection selection{d, TraceWindowMarks{"$1", "$2"}, scope_text};
  const TraceValue wanted[] = {TraceValue::pii_scrubbed, TraceValue::trace_level};
  return fmt::format(
      "WITH traces AS ( {} ) SELECT COUNT(*) FILTER (WHERE pii_scrubbed = true)::bigint AS total_scrubbed, COUNT(*) "
      "FILTER (WHERE pii_scrubbed = true AND trace_level = 'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE "
      "pii_scrubbed = true AND trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER (WHERE pii_scrubbed = "
      "true AND trace_level = 'full_traces')::bigint AS c_full FROM traces",
      per_trace_rows(selection, wanted));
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
}  // namespace statistics

RepositoryStatement repository_statement(db::SqlDialect d, const read::RepositoryFilter& filter,
                                         const AdmittedScope& scope) {
  return statistics::repository_statement_of(d, filter, scope);
}

namespace statistics {
namespace {

RepositoryStatement repository_statement_of(db::SqlDialect d, const read::RepositoryFilter& filter,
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
    having.push_back(fmt::format("{} = {}", merged_value(d, TraceValue::fragility_flag),
                                 d == db::SqlDialect::sqlite ? "1" : "true"));

  RepositoryStatement s;
  const TraceSelection selection{d, std::move(window), fmt::format("{}", fmt::join(where, " AND "))};
  s.sql = per_trace_rows(selection, kRepositoryValues, fmt::format("{}", fmt::join(having, " AND ")));
  s.values = std::move(v.list);
  return s;
}

}  // namespace
}  // namespace statistics

// ---------------------------------------------------------------------------
// The operations, once over the Db of either dialect.

namespace statistics {

namespace {

AnalyticsError stats_failure(std::string_view label, const db::DbError& e) {
  return stats_backend_failure(label, e.message());
}

// The label a failure of one part of a read carries: `part` ("corpus_shape
// qa") and, where SQLite fails stepping through that part's rows, " row"
// after it, as each dialect names its step.
std::string row_label(db::SqlDialect d, std::string_view part) {
  return d == db::SqlDialect::sqlite ? fmt::format("{} row", part) : std::string(part);
}

// The part of the corpus-shape statement a row of kind `k` belongs to: its
// totals, its QA task ids, its agents or its models.
std::string_view shape_part(std::string_view k) {
  if (k == "classes") return "corpus_shape totals";
  if (k == "qa" || k == "ql") return "corpus_shape qa";
  if (k == "ag") return "corpus_shape agent";
  return "corpus_shape model";
}

// The values of a statement as the Db binds them (add_filter_values).
db::SqlValues values_of(const db::Db& db, std::span<const FilterValue> list) {
  db::SqlValues values;
  add_filter_values(values, db.dialect(), list);
  return values;
}

// How each dialect counts the QA traces by language and question number and
// picks a trace's primary model: its named results (each starting ", ") and
// its grouped branches (each starting "UNION ALL"), whose rows the reader
// tells apart by "k".
//
// SQLite counts the QA traces per task id ("qa": v the id) and each trace's
// calls per model along the (trace, model) index ("tm": v the trace, m the
// model); the ids are parsed and the models ranked after reading, since
// ranking those groups in SQL would sort every one of them again.
// PostgreSQL parses and ranks in the statement ("ql": v the language, m the
// question number as text; "pm": v the primary model). A question number
// beyond the 32-bit range is no number, rather than a failed cast.
struct ShapeStrategy {
  std::string ctes;
  std::string branches;
};
const ShapeStrategy& shape_strategy(db::SqlDialect d) {
  static const ShapeStrategy sqlite{
      "",
      fmt::format(
          R"(UNION ALL SELECT 'qa', task_id, NULL, NULL, COUNT(*){0} FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' GROUP BY task_id UNION ALL SELECT 'tm', trace_id, model, NULL, COUNT(*){0} FROM trace_llm_calls WHERE model IS NOT NULL AND trace_id IN (SELECT trace_id FROM traces) GROUP BY trace_id, model)",
          class_padding())};
  static const ShapeStrategy postgres{
      R"(, parsed AS ( SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, NULLIF(substring(task_id from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '') AS digits FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM vistrel.trace_llm_calls lc JOIN traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), primary_model AS ( SELECT DISTINCT ON (trace_id) trace_id, model FROM tm ORDER BY trace_id, n_calls DESC, model ASC ))",
      fmt::format("UNION ALL SELECT 'ql', lang, (CASE WHEN digits::numeric <= 2147483647 THEN digits::int END)::text, "
                  "NULL, COUNT(*)::bigint{0} FROM parsed GROUP BY 2, 3 UNION ALL SELECT 'pm', model, NULL, NULL, "
                  "COUNT(*)::bigint{0} FROM primary_model GROUP BY model",
                  class_padding())};
  return d == db::SqlDialect::sqlite ? sqlite : postgres;
}

// The primary model of each trace from its "tm" rows: most calls, then the
// model that sorts first.
class PrimaryModels {
 public:
  PrimaryModels() { best_.reserve(1024); }
  void add(std::string trace, std::string model, std::int64_t calls) {
    auto [at, fresh] = best_.try_emplace(std::move(trace), Best{calls, model});
    Best& best = at->second;
    if (!fresh && (calls > best.calls || (calls == best.calls && model < best.model))) best = {calls, std::move(model)};
  }
  void count_into(std::map<std::string, std::int64_t>& models) const {
    for (const auto& [trace, best] : best_) ++models[best.model];
  }

 private:
  struct Best {
    std::int64_t calls = 0;
    std::string model;
  };
  std::unordered_map<std::string, Best> best_;
};

// One grouped row of the corpus-shape statement into `parts`.
db::DbResult<void> shape_group(db::DbRow& row, const std::string& k, ShapeParts& parts, PrimaryModels& primary) {
  auto n = row.int64("n");
  if (!n) return common::make_unexpected(std::move(n).error());
  std::optional<std::string> columns[3];
  for (int i = 0; i < 3; ++i) {
    auto value = row.optional_text(std::array<std::string_view, 3>{"v", "m", "r"}[i]);
    if (!value) return common::make_unexpected(std::move(value).error());
    columns[i] = std::move(*value);
  }
  auto& [v, m, r] = columns;
  if (k == "ag") {
    parts.agent_group(std::move(v), std::move(m), std::move(r), *n);
  } else if (k == "qa" && v) {
    if (auto parsed = parse_qa_task_id(*v)) {
      parts.languages[parsed->language] += *n;
      if (parsed->number) parts.numbers[*parsed->number] += *n;
    }
  } else if (k == "ql") {
    if (v) parts.languages[*v] += *n;
    if (m) {
      std::int32_t number = 0;
      const auto [end, ec] = std::from_chars(m->data(), m->data() + m->size(), number);
      if (ec != std::errc() || end != m->data() + m->size())
        return common::make_unexpected(db::DbError(db::DbError::Decode{"m", fmt::format("not a number: {}", *m)}));
      parts.numbers[number] += *n;
    }
  } else if (k == "tm" && v && m) {
    primary.add(std::move(*v), std::move(*m), *n);
  } else if (k == "pm" && v) {
    parts.models.insert_or_assign(std::move(*v), *n);
  }
  return {};
}

}  // namespace

AnalyticsResult<read::RepositoryStatistics> get_repository_statistics(db::Db& db, RepositoryCache& cache,
                                                                      const AdmittedScope& scope,
                                                                      const read::RepositoryFilter& filter) {
  return cached_repository(
      db.dialect(), cache, scope, filter,
      [&](const RepositoryStatement& statement) -> AnalyticsResult<std::vector<read::RepositoryTraceRow>> {
        // The rows go into room reserved up front: a vector of some 60,000
        // rows grown a doubling at a time moves them again and again into
        // fresh memory, which cost more than the statement itself. Reserved
        // room that no row reaches is never touched.
        std::vector<read::RepositoryTraceRow> rows;
        rows.reserve(std::size_t{1} << 16);
        auto read = db.query(statement.sql, values_of(db, statement.values), [&](db::DbRow& row) -> db::DbResult<bool> {
          rows.push_back(row_to_scoring_factors(row));
          return true;
        });
        if (!read)
          return common::make_unexpected(
              stats_failure(row_label(db.dialect(), "get_repository_statistics"), read.error()));
        return rows;
      });
}

// A trace's primary model is the model of most of its calls (all of them,
// whatever the window), the one that sorts first among equals.
AnalyticsResult<read::CorpusShape> corpus_shape(db::Db& db, const AdmittedScope& scope,
                                                const read::CorpusShapeFilter& filter) {
  const db::SqlDialect d = db.dialect();
  const ShapeWhere w = shape_where(d, filter, scope);
  const ShapeStrategy& strategy = shape_strategy(d);
  ShapeParts parts;
  PrimaryModels primary;
  // A failure names the part whose row was read last; before any row, the
  // totals, which the statement reads first.
  std::string_view part = "corpus_shape totals";
  auto rows = db.query(shape_statement(d, w, strategy.ctes, strategy.branches), values_of(db, w.values),
                       [&](db::DbRow& row) -> db::DbResult<bool> {
                         auto k = row.text("k");
                         if (!k) return common::make_unexpected(std::move(k).error());
                         part = shape_part(*k);
                         if (*k == "classes") {
                           auto totals = row_to_task_class_counts(row);
                           if (!totals) return common::make_unexpected(std::move(totals).error());
                           parts.totals = std::move(*totals);
                           return true;
                         }
                         auto grouped = shape_group(row, *k, parts, primary);
                         if (!grouped) return common::make_unexpected(std::move(grouped).error());
                         return true;
                       });
  if (!rows)
    return common::make_unexpected(
        stats_failure(part == "corpus_shape totals" ? std::string(part) : row_label(d, part), rows.error()));
  primary.count_into(parts.models);
  return assemble_shape(filter.time_window, std::move(parts));
}

// An event without an agent hash has no agent entry, rather than failing the
// whole roll-up.
AnalyticsResult<read::LlmCostAggregate> aggregate_llm_costs(db::Db& db, const AdmittedScope& scope,
                                                            const read::LlmCallFilter& filter) {
  const CostWhere w = cost_where(db.dialect(), filter, scope);
  read::LlmCostAggregate a;
  a.time_window = filter.time_window;
  auto groups = db.query(cost_groups_statement(w), values_of(db, w.values), [&](db::DbRow& row) -> db::DbResult<bool> {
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
    return true;
  });
  // Each row is the totals of one group of calls.
  if (!groups) return common::make_unexpected(stats_failure("agg_llm_costs totals", groups.error()));
  return a;
}

AnalyticsResult<read::ScrubAggregate> aggregate_scrub_stats(db::Db& db, const AdmittedScope& scope,
                                                            const read::TimeWindow& window) {
  Values v{db.dialect(), {}};
  v.add(window.since);
  v.add(window.until);
  const std::string scope_text = v.scope(scope);
  auto counts = db.query_one<ScrubLevelCounts>(scrub_statement(db.dialect(), scope_text), values_of(db, v.list),
                                               [](db::DbRow& row) { return row_to_scrub_level_counts(row); });
  if (!counts) return common::make_unexpected(stats_failure("aggregate_scrub_stats query", counts.error()));
  return assemble_scrub(window, *counts);
}

}  // namespace statistics
}  // namespace daskor::store
