#include "daskor/store/trace_heads/trace_heads.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace daskor::store {

namespace {

bool lite(db::SqlDialect d) { return d == db::SqlDialect::sqlite; }
std::string_view heads_table(db::SqlDialect d) { return lite(d) ? "trace_heads" : "vistrel.trace_heads"; }
std::string_view events_table(db::SqlDialect d) { return lite(d) ? "trace_events" : "vistrel.trace_events"; }

// The event columns a scope or a filter reads: a head row holds events that
// agree on all of them.
constexpr std::array<std::string_view, 10> kKeyColumns = {
    "agent_id_hash",      "agent_name",     "deployment_domain", "deployment_type", "trace_level",
    "signature_verified", "schema_version", "cognitive_state",   "cohort_scope",    "cohort_target_id"};

// How partial folds of one value combine. `all` and `any` are flags: 0 / 1
// (and whatever else json_extract gives) on SQLite, booleans on PostgreSQL.
enum class Merge { max, min, sum, all, any };

std::string_view aggregate(db::SqlDialect d, Merge m) {
  switch (m) {
    case Merge::max: return "MAX";
    case Merge::min: return "MIN";
    case Merge::sum: return "SUM";
    case Merge::all: return lite(d) ? "MIN" : "BOOL_AND";
    case Merge::any: return lite(d) ? "MAX" : "BOOL_OR";
  }
  return "MAX";
}

// The stored value merged with an incoming one; a NULL side is no value.
std::string merged_on_conflict(db::SqlDialect d, Merge m, std::string_view column) {
  const std::string a = fmt::format("h.{}", column);
  const std::string b = fmt::format("excluded.{}", column);
  if (m == Merge::sum) return fmt::format("COALESCE({0} + {1}, {0}, {1})", a, b);
  const bool greater = m == Merge::max || m == Merge::any;
  if (lite(d)) return fmt::format("COALESCE({0}({1}, {2}), {1}, {2})", greater ? "max" : "min", a, b);
  return fmt::format("{}({}, {})", greater ? "GREATEST" : "LEAST", a, b);
}

// A payload member as the statistic that reads it needs it; any other JSON
// type is NULL. SQLite flags keep json_extract's 1 / 0 (a JSON integer counts
// as a flag there, as the rest of the SQLite reads take it).
enum class Member { number, flag, text };
std::string member(db::SqlDialect d, std::string_view key, Member kind) {
  if (lite(d)) {
    switch (kind) {
      case Member::number:
        return fmt::format(
            "(CASE WHEN json_type(payload, '$.{0}') IN ('integer', 'real') THEN "
            "json_extract(payload, '$.{0}') END)",
            key);
      case Member::flag: return fmt::format("json_extract(payload, '$.{}')", key);
      case Member::text:
        return fmt::format("(CASE WHEN json_type(payload, '$.{0}') = 'text' THEN json_extract(payload, '$.{0}') END)",
                           key);
    }
  }
  switch (kind) {
    case Member::number:
      return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END)", key);
    case Member::flag:
      return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'boolean' THEN (payload->>'{0}')::bool END)", key);
    case Member::text:
      return fmt::format("(CASE WHEN jsonb_typeof(payload->'{0}') = 'string' THEN payload->>'{0}' END)", key);
  }
  return {};
}

// `agg` over one member of the events of one type.
std::string over_type(db::SqlDialect d, std::string_view agg, std::string_view event_type, const std::string& value) {
  if (lite(d)) return fmt::format("{}(CASE WHEN event_type = '{}' THEN {} END)", agg, event_type, value);
  return fmt::format("{}({}) FILTER (WHERE event_type = '{}')", agg, value, event_type);
}

// One partial fold a head row keeps (or, for a key column, holds as is).
struct Part {
  std::string_view column;
  Merge merge;
  bool key = false;               // a key column: the head row's own value
  std::string_view event_type{};  // payload members: of events of this type
  std::string_view member_key{};
  Member member_kind = Member::flag;
  bool count = false;  // a mean's count of numbers (else its sum)

  // The fold over a group of event rows.
  std::string over_events(db::SqlDialect d) const {
    if (member_key.empty()) {
      if (column == "pii_scrubbed" && !lite(d)) return "BOOL_OR(pii_scrubbed)";
      return fmt::format("{}({})", aggregate(d, merge), column);
    }
    const std::string value = member(d, member_key, member_kind);
    if (member_kind == Member::number)
      return over_type(d, count ? "COUNT" : (lite(d) ? "TOTAL" : "SUM"), event_type, value);
    return over_type(d, aggregate(d, merge), event_type, value);
  }
};

enum class PartId : std::uint8_t {
  task_id,
  agent_name,
  agent_id_hash,
  agent_template,
  deployment_domain,
  deployment_region,
  trace_level,
  pii_scrubbed,
  plausibility_sum,
  plausibility_n,
  alignment_sum,
  alignment_n,
  conscience_passed,
  action_was_overridden,
  entropy_passed,
  coherence_passed,
  optimization_veto_passed,
  epistemic_humility_passed,
  selected_action,
  action_success,
  fragility_flag,
  fragility_phase,
};

const std::array<Part, 22> kParts = {{
    {"task_id", Merge::max},
    {"agent_name", Merge::max, true},
    {"agent_id_hash", Merge::max, true},
    {"agent_template", Merge::max},
    {"deployment_domain", Merge::max, true},
    {"deployment_region", Merge::max},
    {"trace_level", Merge::max, true},
    {"pii_scrubbed", Merge::any},
    {"plausibility_sum", Merge::sum, false, "DMA_RESULTS", "csdma_plausibility_score", Member::number},
    {"plausibility_n", Merge::sum, false, "DMA_RESULTS", "csdma_plausibility_score", Member::number, true},
    {"alignment_sum", Merge::sum, false, "DMA_RESULTS", "dsdma_domain_alignment", Member::number},
    {"alignment_n", Merge::sum, false, "DMA_RESULTS", "dsdma_domain_alignment", Member::number, true},
    {"conscience_passed", Merge::all, false, "CONSCIENCE_RESULT", "conscience_passed"},
    {"action_was_overridden", Merge::any, false, "CONSCIENCE_RESULT", "action_was_overridden"},
    {"entropy_passed", Merge::all, false, "CONSCIENCE_RESULT", "entropy_passed"},
    {"coherence_passed", Merge::all, false, "CONSCIENCE_RESULT", "coherence_passed"},
    {"optimization_veto_passed", Merge::all, false, "CONSCIENCE_RESULT", "optimization_veto_passed"},
    {"epistemic_humility_passed", Merge::all, false, "CONSCIENCE_RESULT", "epistemic_humility_passed"},
    {"selected_action", Merge::max, false, "ACTION_RESULT", "action_executed", Member::text},
    {"action_success", Merge::all, false, "ACTION_RESULT", "success"},
    {"fragility_flag", Merge::any, false, "IDMA_RESULT", "idma_fragility_flag"},
    {"fragility_phase", Merge::max, false, "IDMA_RESULT", "idma_phase", Member::text},
}};

const Part& part(PartId id) { return kParts[static_cast<std::size_t>(id)]; }

// A value's name and the parts it is folded from (a mean: sum, then count).
struct ValueParts {
  std::string_view name;
  PartId first;
  std::optional<PartId> count;
};

ValueParts parts_of(TraceValue v) {
  switch (v) {
    case TraceValue::task_id: return {"task_id", PartId::task_id, {}};
    case TraceValue::agent_name: return {"agent_name", PartId::agent_name, {}};
    case TraceValue::agent_id_hash: return {"agent_id_hash", PartId::agent_id_hash, {}};
    case TraceValue::agent_template: return {"agent_template", PartId::agent_template, {}};
    case TraceValue::deployment_domain: return {"deployment_domain", PartId::deployment_domain, {}};
    case TraceValue::deployment_region: return {"deployment_region", PartId::deployment_region, {}};
    case TraceValue::trace_level: return {"trace_level", PartId::trace_level, {}};
    case TraceValue::pii_scrubbed: return {"pii_scrubbed", PartId::pii_scrubbed, {}};
    case TraceValue::plausibility: return {"plausibility", PartId::plausibility_sum, PartId::plausibility_n};
    case TraceValue::alignment: return {"alignment", PartId::alignment_sum, PartId::alignment_n};
    case TraceValue::conscience_passed: return {"conscience_passed", PartId::conscience_passed, {}};
    case TraceValue::action_was_overridden: return {"action_was_overridden", PartId::action_was_overridden, {}};
    case TraceValue::entropy_passed: return {"entropy_passed", PartId::entropy_passed, {}};
    case TraceValue::coherence_passed: return {"coherence_passed", PartId::coherence_passed, {}};
    case TraceValue::optimization_veto_passed:
      return {"optimization_veto_passed", PartId::optimization_veto_passed, {}};
    case TraceValue::epistemic_humility_passed:
      return {"epistemic_humility_passed", PartId::epistemic_humility_passed, {}};
    case TraceValue::selected_action: return {"selected_action", PartId::selected_action, {}};
    case TraceValue::action_success: return {"action_success", PartId::action_success, {}};
    case TraceValue::fragility_flag: return {"fragility_flag", PartId::fragility_flag, {}};
    case TraceValue::fragility_phase: return {"fragility_phase", PartId::fragility_phase, {}};
  }
  return {"task_id", PartId::task_id, {}};
}

std::string and_join(std::initializer_list<std::string_view> terms) {
  std::string out;
  for (std::string_view t : terms) {
    if (t.empty()) continue;
    if (!out.empty()) out += " AND ";
    out += t;
  }
  return out;
}

std::string where_of(std::initializer_list<std::string_view> terms) {
  std::string text = and_join(terms);
  return text.empty() ? std::string() : " WHERE " + text;
}

}  // namespace

std::string merged_value(db::SqlDialect d, TraceValue value) {
  const ValueParts v = parts_of(value);
  if (v.count) {
    return fmt::format("(CASE WHEN SUM({1}) > 0 THEN SUM({0}) / SUM({1}){2} END)", part(v.first).column,
                       part(*v.count).column, lite(d) ? "" : "::float8");
  }
  return fmt::format("{}({})", aggregate(d, part(v.first).merge), part(v.first).column);
}

std::string per_trace_rows(const TraceSelection& s, std::span<const TraceValue> values, std::string_view having) {
  const db::SqlDialect d = s.dialect;
  std::string outputs;
  for (TraceValue value : values) outputs += fmt::format(", {} AS {}", merged_value(d, value), parts_of(value).name);
  const std::string having_text = having.empty() ? std::string() : fmt::format(" HAVING {}", having);

  // Every part, so that a HAVING text may read any of them.
  std::string event_columns;
  for (const Part& p : kParts) event_columns += fmt::format(", {} AS {}", p.over_events(d), p.column);

  if (!s.window)
    return fmt::format("SELECT trace_id{} FROM {}{} GROUP BY trace_id{}", outputs, heads_table(d),
                       where_of({s.condition}), having_text);

  const std::string& since = s.window->since;
  const std::string& until = s.window->until;
  const std::string overlapping = fmt::format("first_ts < {} AND last_ts >= {}", until, since);
  const std::string all_inside = fmt::format("MIN(first_ts) >= {} AND MAX(last_ts) < {}", since, until);
  const std::string cut = fmt::format("{} AND (first_ts < {} OR last_ts >= {})", overlapping, since, until);
  const std::string in_window = fmt::format("ts >= {} AND ts < {}", since, until);
  // A trace whose rows in the window all lie wholly inside it is folded from
  // those rows; a trace a window edge cuts is folded from its event rows in
  // the window instead: two disjoint sets of traces, each whole in its own
  // branch.
  const std::string cut_traces = fmt::format("SELECT trace_id FROM {}{}", heads_table(d), where_of({s.condition, cut}));
  return fmt::format(
      "SELECT trace_id{0} FROM {1}{2} GROUP BY trace_id HAVING {3}{4} UNION ALL SELECT trace_id{0} FROM (SELECT "
      "trace_id{5} FROM {6}{7} GROUP BY trace_id) u GROUP BY trace_id{8}",
      outputs, heads_table(d), where_of({s.condition, overlapping}), all_inside,
      having.empty() ? std::string() : fmt::format(" AND {}", having), event_columns, events_table(d),
      where_of({s.condition, in_window, fmt::format("trace_id IN ({})", cut_traces)}), having_text);
}

std::string trace_heads_fold_sql(db::SqlDialect d, std::string_view where) {
  std::vector<std::string_view> stored;
  for (const Part& p : kParts)
    if (!p.key) stored.push_back(p.column);
  std::vector<std::string> folds;
  for (const Part& p : kParts)
    if (!p.key) folds.push_back(p.over_events(d));
  std::vector<std::string> updates = {
      fmt::format("first_ts = {}", merged_on_conflict(d, Merge::min, "first_ts")),
      fmt::format("last_ts = {}", merged_on_conflict(d, Merge::max, "last_ts")),
      fmt::format("event_count = {}", merged_on_conflict(d, Merge::sum, "event_count"))};
  for (const Part& p : kParts)
    if (!p.key) updates.push_back(fmt::format("{} = {}", p.column, merged_on_conflict(d, p.merge, p.column)));
  const std::string keys = fmt::format("{}", fmt::join(kKeyColumns, ", "));
  return fmt::format(
      "INSERT INTO {0} AS h (trace_id, head_key, {1}, first_ts, last_ts, event_count, {2}) SELECT trace_id, "
      "{3}({1}){7}, {1}, MIN(ts), MAX(ts), COUNT(*), {4} FROM {5} WHERE {6} GROUP BY trace_id, {1}{9} ON CONFLICT "
      "(trace_id, head_key) DO UPDATE SET {8}",
      heads_table(d), keys, fmt::join(stored, ", "),
      lite(d) ? "json_array" : "encode(sha256(convert_to(json_build_array", fmt::join(folds, ", "), events_table(d),
      where, lite(d) ? "" : "::text, 'UTF8')), 'hex')", fmt::join(updates, ", "),
      // Two PostgreSQL writers lock the rows they merge into in one order.
      lite(d) ? "" : " ORDER BY 1, 2");
}

namespace trace_heads_writes {

// The rows of `ids` (bound at $1) among the events: SQLite reads them from a
// JSON array. On PostgreSQL the id range sits beside the id array: until the
// table has statistics the planner takes "= ANY" of a batch's ids for half
// the table and scans all of it, each batch longer than the last; a range it
// takes for a narrow one and reads the batch's rows through the primary key.
const std::string& record_sql(db::SqlDialect d) {
  static const std::string sqlite =
      trace_heads_fold_sql(db::SqlDialect::sqlite, "event_id IN (SELECT value FROM json_each($1))");
  static const std::string postgres = trace_heads_fold_sql(
      db::SqlDialect::postgres,
      "event_id = ANY($1::bigint[]) AND event_id BETWEEN (SELECT min(id) FROM unnest($1::bigint[]) AS ids(id)) "
      "AND (SELECT max(id) FROM unnest($1::bigint[]) AS ids(id))");
  return d == db::SqlDialect::sqlite ? sqlite : postgres;
}

// The ids as the statement above takes them: "[1,2]" or "{1,2}".
std::string id_list(db::SqlDialect d, std::span<const std::optional<std::int64_t>> event_ids) {
  std::string ids;
  for (const auto& id : event_ids) {
    if (!id) continue;
    ids += ids.empty() ? (d == db::SqlDialect::sqlite ? '[' : '{') : ',';
    ids += std::to_string(*id);
  }
  if (!ids.empty()) ids += d == db::SqlDialect::sqlite ? ']' : '}';
  return ids;
}

const std::string& refold_sql(db::SqlDialect d) {
  static const std::string sqlite = trace_heads_fold_sql(db::SqlDialect::sqlite, "agent_id_hash = $1");
  static const std::string postgres = trace_heads_fold_sql(db::SqlDialect::postgres, "agent_id_hash = $1");
  return d == db::SqlDialect::sqlite ? sqlite : postgres;
}

}  // namespace trace_heads_writes

db::DbResult<void> record_trace_heads(db::Db& db, std::span<const std::optional<std::int64_t>> event_ids) {
  std::string ids = trace_heads_writes::id_list(db.dialect(), event_ids);
  if (ids.empty()) return {};
  db::SqlValues values;
  values.text(std::move(ids));
  auto ran = db.execute(trace_heads_writes::record_sql(db.dialect()), values);
  if (!ran) return common::make_unexpected(std::move(ran).error());
  return {};
}

db::DbResult<void> refold_trace_heads_of_agent(db::Db& db, const std::string& agent_id_hash) {
  db::SqlValues values;
  values.text(agent_id_hash);
  auto cleared = db.execute("DELETE FROM vistrel.trace_heads WHERE agent_id_hash = $1", values);
  if (!cleared) return common::make_unexpected(std::move(cleared).error());
  auto folded = db.execute(trace_heads_writes::refold_sql(db.dialect()), values);
  if (!folded) return common::make_unexpected(std::move(folded).error());
  return {};
}

std::string rebuild_trace_heads_sql(db::SqlDialect d) {
  return fmt::format("DELETE FROM {}; {};", heads_table(d), trace_heads_fold_sql(d, "true"));
}

db::DbResult<void> rebuild_trace_heads(db::Db& db) {
  auto folded = db.transaction([](db::Db& t) { return t.execute_batch(rebuild_trace_heads_sql(t.dialect())); });
  if (!folded) return folded;
  return db.execute_batch(fmt::format("ANALYZE {}", heads_table(db.dialect())));
}

}  // namespace daskor::store
