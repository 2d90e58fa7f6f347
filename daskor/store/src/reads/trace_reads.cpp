#include "daskor/store/reads/trace_reads.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/filters/trace_filters.hpp"
#include "daskor/store/reads/trace_rows.hpp"
#include "daskor/store/trace_heads/trace_heads.hpp"

namespace daskor::store {

namespace trace_reads_detail {

ScopedReadError backend_error(std::string text) { return ScopedReadError(ReadErrorCases::Backend{std::move(text)}); }

// A statement refused before it ran (SQLSTATE classes 42 and 0A: its text or
// the objects it names) failed to prepare; any other failure is the
// statement's own.
std::string statement_failure(const db::DbError& e) {
  const auto state = e.sqlstate();
  const bool prepare = state && (state->starts_with("42") || state->starts_with("0A"));
  return prepare ? fmt::format("prepare: {}", e.message()) : e.message();
}

// The failure of one read's statement or row: "<read>: row map: <text>" for
// a row that does not map, "pool: <text>" for no connection.
std::string read_failure(std::string_view read, const db::DbError& e) {
  if (e.is<db::DbError::Unavailable>()) return fmt::format("pool: {}", e.message());
  if (e.is<db::DbError::Decode>()) return fmt::format("{}: row map: {}", read, e.message());
  return fmt::format("{}: {}", read, statement_failure(e));
}

template <class T>
ScopedRead<T> failed(std::string_view read, const db::DbError& e) {
  return common::make_unexpected(backend_error(read_failure(read, e)));
}

template <class T, class Map>
ScopedRead<std::vector<T>> list(db::Db& db, std::string_view read, std::string_view sql, const db::SqlValues& values,
                                Map&& map) {
  auto rows = db.query_list<T>(sql, values, std::forward<Map>(map));
  if (!rows) return failed<std::vector<T>>(read, rows.error());
  return std::move(*rows);
}

// "column IN ($a, $b, ...)" on SQLite, "column = ANY($n::text[])" on
// PostgreSQL, whose statement text then stays one text for any number of
// items. `items` must not be empty.
std::string in_list(db::SqlValues& values, db::SqlDialect d, std::string_view column, std::vector<std::string> items) {
  if (d == db::SqlDialect::postgres)
    return fmt::format("{} = ANY({}::text[])", column, values.text_list(std::move(items)));
  std::vector<std::string> marks;
  marks.reserve(items.size());
  for (std::string& item : items) marks.push_back(values.text(std::move(item)));
  return fmt::format("{} IN ({})", column, fmt::join(marks, ", "));
}

// The filter clause (numbered from 1, so first in its statement) with its values.
std::string filter_clause_of(db::SqlValues& values, db::SqlDialect d, const read::TraceFilter& filter) {
  SqlClause clause = trace_filter_clause(filter);
  add_filter_values(values, d, clause.values);
  return std::move(clause.text);
}

// "WHERE <filter> AND <scope>" or "WHERE <scope>".
std::string trace_where(db::SqlValues& values, db::SqlDialect d, const read::TraceFilter& filter,
                        const ReaderScope& scope) {
  const std::string filter_text = filter_clause_of(values, d, filter);
  const std::string scope_text = reader_scope_clause(values, d, scope);
  return filter_text.empty() ? fmt::format("WHERE {}", scope_text) : fmt::format("{} AND {}", filter_text, scope_text);
}

// ---------------------------------------------------------------------------
// The reads, each one body over the Db.

ScopedRead<std::int64_t> count_traces_on(db::Db& db, const read::TraceFilter& filter, const ReaderScope& scope) {
  // Counted over trace_heads: the filter's columns are the head rows' own,
  // and the window goes to the head rows' first and last instants.
  const db::SqlDialect d = db.dialect();
  db::SqlValues values;
  read::TraceFilter columns = filter;
  columns.time_window.reset();
  std::vector<std::string> conditions;
  constexpr std::string_view kWhere = "WHERE ";
  if (std::string text = filter_clause_of(values, d, columns); !text.empty())
    conditions.push_back(text.substr(kWhere.size()));
  TraceSelection selection{d, std::nullopt, {}};
  if (filter.time_window) {
    const FilterValue bounds[] = {filter.time_window->since, filter.time_window->until};
    const std::string since = values.next_placeholder();
    add_filter_values(values, d, std::span<const FilterValue>(bounds, 1));
    const std::string until = values.next_placeholder();
    add_filter_values(values, d, std::span<const FilterValue>(bounds + 1, 1));
    selection.window = TraceWindowMarks{since, until};
  }
  conditions.push_back(reader_scope_clause(values, d, scope));
  selection.condition = fmt::format("{}", fmt::join(conditions, " AND "));
  const std::string sql =
      fmt::format("SELECT COUNT(*) AS n FROM ({}) t", per_trace_rows(selection, std::span<const TraceValue>()));
  auto n = db.query_optional<std::int64_t>(sql, values, [](db::DbRow& row) { return row.int64("n"); });
  if (!n) return failed<std::int64_t>("count_traces", n.error());
  return n->value_or(0);
}

ScopedRead<std::optional<read::TraceSummary>> trace_summary_on(db::Db& db, const std::string& trace_id,
                                                               const ReaderScope& scope) {
  db::SqlValues values;
  const std::string id = values.text(trace_id);
  const std::string scope_text = reader_scope_clause(values, db.dialect(), scope);
  const std::string sql =
      fmt::format("SELECT {} FROM vistrel.trace_events WHERE trace_id = {} AND {} GROUP BY trace_id",
                  trace_summary_select_list(db.dialect()), id, scope_text);
  auto found = db.query_optional<read::TraceSummary>(sql, values, row_to_trace_summary);
  if (!found) return failed<std::optional<read::TraceSummary>>("get_trace_summary", found.error());
  return std::move(*found);
}

// Where a newest-first walk over groups reads its rows: the group column
// (trace_id or task_id), the row's instant and a column that tells apart
// the rows of one group at one instant. The walk visits rows in the order
// (at, key, tie) descending, so that a group's rows all come at or after
// (start, key): once the walk has passed (at, key) of its last row, every
// group whose (start, key) lies above that point has shown all its rows,
// however many groups share one instant.
struct GroupWalk {
  std::string_view table;
  std::string_view key;
  std::string_view at;
  std::string_view tie;
  bool tie_is_text = false;
  std::size_t rows_per_group = 1;  // the first batch reads this many rows per wanted group
};

// The event rows of a group, one per row.
GroupWalk event_walk(std::string_view key) { return {"vistrel.trace_events", key, "ts", "event_id", false, 16}; }

// The trace_heads rows of a trace: one per trace and distinct set of the
// scope and filter columns, so a trace's start over the rows a filter and a
// scope admit is the least first_ts of its admitted head rows.
GroupWalk head_walk() { return {"vistrel.trace_heads", "trace_id", "first_ts", "head_key", true, 2}; }

// One row of a group walk, as the walk's statement names its columns.
struct WalkRow {
  common::UtcTime at;
  std::string key;
  std::int64_t tie_id = 0;
  std::string tie_text;
};

db::DbResult<WalkRow> read_walk_row(db::DbRow& row, const GroupWalk& walk) {
  WalkRow out;
  auto key = row.text("group_key");
  if (!key) return common::make_unexpected(std::move(key).error());
  out.key = std::move(*key);
  auto at = row.time("walk_at");
  if (!at) return common::make_unexpected(std::move(at).error());
  out.at = *at;
  if (walk.tie_is_text) {
    auto tie = row.text("walk_tie");
    if (!tie) return common::make_unexpected(std::move(tie).error());
    out.tie_text = std::move(*tie);
  } else {
    auto tie = row.int64("walk_tie");
    if (!tie) return common::make_unexpected(std::move(tie).error());
    out.tie_id = *tie;
  }
  return out;
}

using GroupStart = std::pair<std::string, common::UtcTime>;

db::DbResult<GroupStart> read_group_start(db::DbRow& row) {
  auto key = row.text("group_key");
  if (!key) return common::make_unexpected(std::move(key).error());
  auto at = row.time("started_at");
  if (!at) return common::make_unexpected(std::move(at).error());
  return GroupStart{std::move(*key), *at};
}

using WhereOf = std::function<std::string(db::SqlValues&)>;

// The keys (trace_id or task_id) of one newest-first page of groups, a
// group's start being its earliest row that `where_of` admits, ties of equal
// starts ordered by key descending. They are found from the newest admitted
// rows down (see GroupWalk), not by grouping the whole table. The walk stops
// as soon as `limit` groups below the cursor lie above the point it has
// reached (or the rows run out); the read then groups those keys alone,
// which gives the page a whole-table grouping would.
ScopedRead<std::vector<std::string>> group_page_keys(
    db::Db& db, std::string_view read, const GroupWalk& walk, const WhereOf& where_of,
    const std::optional<std::pair<common::UtcTime, std::string>>& cursor, std::size_t limit) {
  const db::SqlDialect d = db.dialect();
  std::map<std::string, common::UtcTime> starts;
  std::optional<WalkRow> reached;  // the last row walked
  std::size_t batch = std::max<std::size_t>(limit * walk.rows_per_group, 64);
  auto below_cursor = [&](const std::string& id, const common::UtcTime& start) {
    if (!cursor) return true;
    return start < cursor->first || (start == cursor->first && id < cursor->second);
  };
  auto above_reached = [&](const std::string& id, const common::UtcTime& start) {
    return reached->at < start || (start == reached->at && reached->key < id);
  };
  const std::string order = fmt::format("ORDER BY {0} DESC, {1} DESC, {2} DESC", walk.at, walk.key, walk.tie);
  for (;;) {
    db::SqlValues values;
    std::string where = where_of(values);
    // Rows of a group above the cursor, or of the cursor's own group, cannot
    // start a group below it: a group below it starts below it.
    if (cursor) {
      const std::string at = values.time(cursor->first);
      const std::string key = values.text(cursor->second);
      where += fmt::format(" AND {0} <= {2} AND ({0} < {2} OR {1} < {3})", walk.at, walk.key, at, key);
    }
    if (reached) {
      const std::string at = values.time(reached->at);
      const std::string key = values.text(reached->key);
      const std::string tie = walk.tie_is_text ? values.text(reached->tie_text) : values.int64(reached->tie_id);
      where += fmt::format(" AND {0} <= {3} AND ({0} < {3} OR ({1} < {4} OR ({1} = {4} AND {2} < {5})))", walk.at,
                           walk.key, walk.tie, at, key, tie);
    }
    const std::string lim = values.int64(static_cast<std::int64_t>(batch));
    const std::string sql = fmt::format("SELECT {} AS group_key, {} AS walk_at, {} AS walk_tie FROM {} {} {} LIMIT {}",
                                        walk.key, walk.at, walk.tie, walk.table, where, order, lim);
    auto rows = list<WalkRow>(db, read, sql, values, [&walk](db::DbRow& row) { return read_walk_row(row, walk); });
    if (!rows) return common::make_unexpected(std::move(rows).error());
    const bool exhausted = rows->size() < batch;
    std::vector<std::string> fresh;
    for (const WalkRow& row : *rows)
      if (starts.try_emplace(row.key, row.at).second) fresh.push_back(row.key);
    if (!rows->empty()) reached = std::move(rows->back());

    // The starts of the groups seen for the first time, over their admitted rows.
    for (std::size_t from = 0; from < fresh.size(); from += 500) {
      db::SqlValues start_values;
      const std::string start_where = where_of(start_values);
      const auto first = fresh.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), from + 500));
      const std::string keys = in_list(start_values, d, walk.key, std::vector<std::string>(first, last));
      const std::string start_sql =
          fmt::format("SELECT {0} AS group_key, MIN({1}) AS started_at FROM {2} {3} AND {4} GROUP BY {0}", walk.key,
                      walk.at, walk.table, start_where, keys);
      auto found = list<GroupStart>(db, read, start_sql, start_values, read_group_start);
      if (!found) return common::make_unexpected(std::move(found).error());
      for (GroupStart& st : *found) starts[st.first] = st.second;
    }

    // Groups complete so far: those above the point reached (all of them
    // once the rows have run out), below the cursor.
    std::vector<std::pair<common::UtcTime, std::string>> complete;
    for (const auto& [id, start] : starts) {
      if (!exhausted && reached && !above_reached(id, start)) continue;
      if (below_cursor(id, start)) complete.emplace_back(start, id);
    }
    if (complete.size() >= limit || exhausted) {
      std::sort(complete.begin(), complete.end(), [](const auto& a, const auto& b) { return b < a; });
      if (complete.size() > limit) complete.resize(limit);
      std::vector<std::string> ids;
      ids.reserve(complete.size());
      for (auto& c : complete) ids.push_back(std::move(c.second));
      return ids;
    }
    batch *= 2;
  }
}

std::optional<std::pair<common::UtcTime, std::string>> walk_cursor(const auto& cursor) {
  if (!cursor) return std::nullopt;
  return std::pair{cursor->last_at, cursor->last_id};
}

ScopedRead<TraceListPage> trace_page_on(db::Db& db, const read::TraceFilter& filter,
                                        const std::optional<read::TraceCursor>& cursor, std::size_t limit,
                                        const ReaderScope& scope) {
  constexpr std::string_view kRead = "list_trace_summaries";
  const db::SqlDialect d = db.dialect();
  auto where_of = [&](db::SqlValues& values) { return trace_where(values, d, filter, scope); };
  // Without a window a trace's admitted rows are those of its admitted head
  // rows, whose first instants give its start; a window cuts head rows, so
  // it walks the events.
  const GroupWalk walk = filter.time_window ? event_walk("trace_id") : head_walk();
  auto ids = group_page_keys(db, kRead, walk, where_of, walk_cursor(cursor), limit);
  if (!ids) return common::make_unexpected(std::move(ids).error());
  std::vector<read::TraceSummary> items;
  if (!ids->empty()) {
    db::SqlValues values;
    const std::string where = where_of(values);
    const std::string keys = in_list(values, d, "trace_id", std::move(*ids));
    const std::string sql = fmt::format(
        "SELECT {} FROM vistrel.trace_events {} AND {} GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC",
        trace_summary_select_list(d), where, keys);
    auto rows = list<read::TraceSummary>(db, kRead, sql, values, row_to_trace_summary);
    if (!rows) return common::make_unexpected(std::move(rows).error());
    items = std::move(*rows);
  }
  return read::keyset_page<read::TraceCursor>(std::move(items), limit, &read::TraceSummary::started_at,
                                              &read::TraceSummary::trace_id);
}

ScopedRead<std::optional<read::TraceDetail>> trace_detail_on(db::Db& db, const std::string& trace_id,
                                                             const ReaderScope& scope) {
  auto summary = trace_summary_on(db, trace_id, scope);
  if (!summary) return common::make_unexpected(std::move(summary).error());
  if (!*summary) return std::optional<read::TraceDetail>();

  // Components and calls carry what the scope hides (payloads, prompts,
  // responses), so they are narrowed by the same condition as the summary.
  db::SqlValues event_values;
  const std::string id = event_values.text(trace_id);
  const std::string scope_text = reader_scope_clause(event_values, db.dialect(), scope);
  const std::string events_sql =
      fmt::format("SELECT {} FROM vistrel.trace_events WHERE trace_id = {} AND {} ORDER BY ts ASC, event_id ASC",
                  trace_event_select_list(db.dialect()), id, scope_text);
  auto events =
      list<trace::TraceEventRow>(db, "get_trace_detail components", events_sql, event_values, row_to_trace_event);
  if (!events) return common::make_unexpected(std::move(events).error());
  if (events->empty()) return std::optional<read::TraceDetail>();

  db::SqlValues call_values;
  const std::string call_id = call_values.text(trace_id);
  const std::string call_scope = reader_scope_clause(call_values, db.dialect(), scope);
  const std::string calls_sql = fmt::format(
      "SELECT {} FROM vistrel.trace_llm_calls WHERE trace_id = {} AND EXISTS (SELECT 1 FROM vistrel.trace_events e "
      "WHERE e.trace_id = {} AND {}) ORDER BY ts ASC",
      llm_call_select_list(), call_id, call_id, call_scope);
  auto calls = list<read::LlmCallRow>(db, "get_trace_detail llm", calls_sql, call_values, row_to_llm_call);
  if (!calls) return common::make_unexpected(std::move(calls).error());

  read::TraceDetail detail;
  detail.summary = std::move(**summary);
  const trace::TraceEventRow& first = events->front();
  detail.envelope = read::TraceDetailEnvelope{first.signature,       first.signing_key_id, first.original_content_hash,
                                              first.scrub_signature, first.scrub_key_id,   first.scrub_timestamp,
                                              first.pii_scrubbed};
  detail.components.reserve(events->size());
  for (const trace::TraceEventRow& e : *events) detail.components.push_back(row_to_detail_component(e));
  detail.llm_calls = std::move(*calls);
  return std::optional<read::TraceDetail>(std::move(detail));
}

// The class conditions over task_id, as the task filter admits them.
std::string task_class_condition(read::TaskClass c, db::SqlDialect d) {
  const read::TaskClass one[] = {c};
  // or_join tests MAX(task_id) of a group; the page tests each row.
  std::string text = or_join(one, d);
  std::string out;
  const std::string_view from = "MAX(task_id)";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(from, pos);
    out.append(text, pos, at == std::string::npos ? std::string::npos : at - pos);
    if (at == std::string::npos) break;
    out += "task_id";
    pos = at + from.size();
  }
  return out;
}

using GroupedSummary = std::pair<std::string, read::TraceSummary>;

db::DbResult<GroupedSummary> read_grouped_summary(db::DbRow& row) {
  auto task = row.text("_tg_task_id");
  if (!task) return common::make_unexpected(std::move(task).error());
  auto s = row_to_trace_summary(row);
  if (!s) return common::make_unexpected(std::move(s).error());
  return GroupedSummary{std::move(*task), std::move(*s)};
}

ScopedRead<TaskListPage> task_page_on(db::Db& db, const read::TaskFilter& filter,
                                      const std::optional<read::TaskCursor>& cursor, std::size_t limit,
                                      const ReaderScope& scope) {
  const db::SqlDialect d = db.dialect();
  // The filter, the class and the caller's scope, in that order.
  auto where_of = [&](db::SqlValues& v) {
    std::vector<std::string> conditions{"task_id IS NOT NULL"};
    if (filter.time_window) {
      conditions.push_back(fmt::format("ts >= {}", v.time(filter.time_window->since)));
      conditions.push_back(fmt::format("ts < {}", v.time(filter.time_window->until)));
    }
    if (filter.agent_id_hash) conditions.push_back(fmt::format("agent_id_hash = {}", v.text(*filter.agent_id_hash)));
    if (filter.agent_name) conditions.push_back(fmt::format("agent_name = {}", v.text(*filter.agent_name)));
    if (filter.deployment_domain)
      conditions.push_back(fmt::format("deployment_domain = {}", v.text(*filter.deployment_domain)));
    if (filter.task_class) conditions.push_back(task_class_condition(*filter.task_class, d));
    conditions.push_back(reader_scope_clause(v, d, scope));
    return fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  };
  auto keys = group_page_keys(db, "list_tasks page", event_walk("task_id"), where_of, walk_cursor(cursor), limit);
  if (!keys) return common::make_unexpected(std::move(keys).error());
  if (keys->empty()) return TaskListPage{};
  db::SqlValues values;
  const std::string where = where_of(values);
  const std::string key_list = in_list(values, d, "task_id", std::move(*keys));
  const std::string sql = fmt::format(
      "SELECT {} FROM vistrel.trace_events {} AND {} GROUP BY task_id ORDER BY earliest_at DESC, task_id DESC",
      task_select_list(d), where, key_list);
  auto tasks = list<TaskRow>(db, "list_tasks page", sql, values, row_to_task);
  if (!tasks) return common::make_unexpected(std::move(tasks).error());
  if (tasks->empty()) return TaskListPage{};

  // The traces of the page's tasks, each under the greatest of its page task
  // ids, deepest thought last and traces without a depth after all others.
  db::SqlValues trace_values;
  std::vector<std::string> task_ids;
  task_ids.reserve(tasks->size());
  for (const TaskRow& t : *tasks) task_ids.push_back(t.task_id);
  const std::string ids = in_list(trace_values, d, "task_id", std::move(task_ids));
  const std::string trace_scope = reader_scope_clause(trace_values, d, scope);
  const std::string traces_sql = fmt::format(
      "SELECT MAX(task_id) AS _tg_task_id, {}, {} AS _tg_depth FROM vistrel.trace_events WHERE {} AND {} GROUP BY "
      "trace_id ORDER BY _tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC",
      trace_summary_select_list(d),
      payload_fold(d, PayloadFold::max, "THOUGHT_START", "thought_depth", PayloadType::real), ids, trace_scope);
  auto grouped = list<GroupedSummary>(db, "list_tasks traces", traces_sql, trace_values, read_grouped_summary);
  if (!grouped) return common::make_unexpected(std::move(grouped).error());
  std::map<std::string, std::vector<read::TraceSummary>> by_task;
  for (GroupedSummary& g : *grouped) by_task[g.first].push_back(std::move(g.second));
  return read::task_page(attach_task_traces(std::move(*tasks), by_task), limit);
}

ScopedRead<LlmCallListPage> call_page_on(db::Db& db, const read::LlmCallFilter& filter,
                                         const std::optional<read::LlmCallCursor>& cursor, std::size_t limit,
                                         const ReaderScope& scope) {
  const db::SqlDialect d = db.dialect();
  db::SqlValues values;
  LlmCallClause clause = llm_call_filter_clause(filter);
  add_filter_values(values, d, clause.values);
  const std::string scope_text = reader_scope_clause(values, d, scope);
  // A call is visible when its trace has a row the caller may see.
  const std::string visible =
      fmt::format("EXISTS (SELECT 1 FROM vistrel.trace_events sv WHERE sv.trace_id = lc.trace_id AND {})", scope_text);
  const std::string where =
      clause.where.empty() ? fmt::format("WHERE {}", visible) : fmt::format("{} AND {}", clause.where, visible);
  std::string keyset;
  if (cursor) {
    const std::string at = values.time(cursor->last_ts);
    const std::string id = values.text(cursor->last_trace_id);
    const std::string attempt = values.int64(cursor->last_attempt_index);
    keyset = fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index) < ({}, {}, {})", at, id, attempt);
  }
  const std::string lim = values.int64(static_cast<std::int64_t>(limit));
  const std::string sql = fmt::format(
      "SELECT {} FROM vistrel.trace_llm_calls lc {} {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index "
      "DESC LIMIT {}",
      llm_call_select_list("lc"), clause.join, where, keyset, lim);
  auto rows = list<read::LlmCallRow>(db, "list_llm_calls", sql, values, row_to_llm_call);
  if (!rows) return common::make_unexpected(std::move(rows).error());
  return LlmCallListPage::of(std::move(*rows), limit, [](const read::LlmCallRow& last) {
    return read::LlmCallCursor::after(last.ts, last.trace_id, last.attempt_index);
  });
}

// Admission, then the checks that need no statement, then the read, in one
// body on the lane. No connection is the backend's failure, not the
// caller's: admission failures stay for failed directory look-ups.
VISTREL_FRAME_DELETE_WARNING_OFF

template <class T, class Read>
common::Task<ScopedRead<T>> scoped_read(std::shared_ptr<db::DbLane> lane, ReaderAdmission admission, Read read) {
  auto body = [admission = std::move(admission), read = std::move(read)](db::Db& db) mutable -> ScopedRead<T> {
    auto scope = admit(db, admission);
    if (!scope) return common::make_unexpected(std::move(scope).error());
    return read(db, *scope);
  };
  auto unavailable = [](const db::DbError& e) { return backend_error(read_failure("", e)); };
  co_return co_await lane->run(std::move(body), unavailable);
}

}  // namespace trace_reads_detail

using namespace trace_reads_detail;

// ---------------------------------------------------------------------------
// The caller's scope.

std::string reader_scope_clause(db::SqlValues& values, db::SqlDialect dialect, const ReaderScope& scope,
                                std::string_view scope_column, std::string_view target_column) {
  const std::string open = fmt::format("{} IN ('affiliations','species','biosphere','federation')", scope_column);
  if (!scope) return fmt::format("({})", open);
  const std::string self =
      fmt::format("({} = 'self' AND {} = {})", scope_column, target_column, values.text(scope->identity_key_id));
  auto group = [&](std::string_view label, const std::set<std::string>& ids) {
    if (ids.empty()) return fmt::format("({} = '{}' AND 1=0)", scope_column, label);
    return fmt::format("({} = '{}' AND {})", scope_column, label,
                       in_list(values, dialect, target_column, std::vector<std::string>(ids.begin(), ids.end())));
  };
  const std::string family = group("family", scope->family_key_ids);
  const std::string community = group("community", scope->community_key_ids);
  return fmt::format("({} OR {} OR {} OR {})", open, self, family, community);
}

// ---------------------------------------------------------------------------
// The handle.

common::Task<ScopedRead<std::int64_t>> TraceReadStore::count_traces(read::TraceFilter filter,
                                                                    ReaderAdmission admission) const {
  auto read = [filter = std::move(filter)](db::Db& db, const ReaderScope& scope) {
    return count_traces_on(db, filter, scope);
  };
  return scoped_read<std::int64_t>(lane_, std::move(admission), std::move(read));
}

common::Task<ScopedRead<std::optional<read::TraceSummary>>> TraceReadStore::get_trace_summary(
    std::string trace_id, ReaderAdmission admission) const {
  auto read = [trace_id = std::move(trace_id)](db::Db& db, const ReaderScope& scope) {
    return trace_summary_on(db, trace_id, scope);
  };
  return scoped_read<std::optional<read::TraceSummary>>(lane_, std::move(admission), std::move(read));
}

common::Task<ScopedRead<TraceListPage>> TraceReadStore::list_trace_summaries(read::TraceFilter filter,
                                                                             std::optional<read::TraceCursor> cursor,
                                                                             std::int64_t limit,
                                                                             ReaderAdmission admission) const {
  auto read = [filter = std::move(filter), cursor = std::move(cursor), limit](db::Db& db, const ReaderScope& scope) {
    return trace_page_on(db, filter, cursor, static_cast<std::size_t>(limit), scope);
  };
  return scoped_read<TraceListPage>(lane_, std::move(admission), std::move(read));
}

common::Task<ScopedRead<std::optional<read::TraceDetail>>> TraceReadStore::get_trace_detail(
    std::string trace_id, ReaderAdmission admission) const {
  auto read = [trace_id = std::move(trace_id)](db::Db& db, const ReaderScope& scope) {
    return trace_detail_on(db, trace_id, scope);
  };
  return scoped_read<std::optional<read::TraceDetail>>(lane_, std::move(admission), std::move(read));
}

common::Task<ScopedRead<TaskListPage>> TraceReadStore::list_tasks(read::TaskFilter filter,
                                                                  std::optional<read::TaskCursor> cursor,
                                                                  std::int64_t limit, ReaderAdmission admission) const {
  auto read = [filter = std::move(filter), cursor = std::move(cursor), limit](db::Db& db, const ReaderScope& scope) {
    return task_page_on(db, filter, cursor, static_cast<std::size_t>(limit), scope);
  };
  return scoped_read<TaskListPage>(lane_, std::move(admission), std::move(read));
}

common::Task<ScopedRead<LlmCallListPage>> TraceReadStore::list_llm_calls(read::LlmCallFilter filter,
                                                                         std::optional<read::LlmCallCursor> cursor,
                                                                         std::int64_t limit,
                                                                         ReaderAdmission admission) const {
  auto read = [filter = std::move(filter), cursor = std::move(cursor), limit](db::Db& db, const ReaderScope& scope) {
    return call_page_on(db, filter, cursor, static_cast<std::size_t>(limit), scope);
  };
  return scoped_read<LlmCallListPage>(lane_, std::move(admission), std::move(read));
}

// ---------------------------------------------------------------------------
// Event pages.

namespace trace_reads_detail {

// A row that does not map: SQLite's page names it a row map's failure,
// PostgreSQL's gives the mapping's own text.
ScopedReadError event_page_failure(const db::DbError& e, db::SqlDialect dialect) {
  std::string text;
  if (e.is<db::DbError::Unavailable>())
    text = fmt::format("pool: {}", e.message());
  else if (e.is<db::DbError::Decode>())
    text = dialect == db::SqlDialect::sqlite ? fmt::format("row map: {}", e.message()) : e.message();
  else if (text = statement_failure(e); !text.starts_with("prepare: "))
    text = fmt::format("fetch_trace_events_page: {}", text);
  return backend_error(std::move(text));
}

common::Task<ScopedRead<std::vector<trace::TraceEventRow>>> events_page(std::shared_ptr<db::DbLane> lane,
                                                                        std::int64_t after_event_id, std::int64_t limit,
                                                                        std::optional<std::string> agent_id_hash) {
  auto body = [after_event_id, limit, agent = std::move(agent_id_hash)](db::Db& db) {
    db::SqlValues values;
    values.int64(after_event_id);
    if (agent) values.text(*agent);
    values.int64(limit);
    return db.query_list<trace::TraceEventRow>(trace_event_page_sql(db.dialect(), agent.has_value()), values,
                                               row_to_trace_event);
  };
  auto failure = [dialect = lane->dialect()](const db::DbError& e) { return event_page_failure(e, dialect); };
  co_return co_await lane->run(std::move(body), failure);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace trace_reads_detail

common::Task<ScopedRead<std::vector<trace::TraceEventRow>>> TraceReadStore::fetch_trace_events_page(
    std::int64_t after_event_id, std::int64_t limit, std::optional<std::string> agent_id_hash) const {
  return events_page(lane_, after_event_id, limit, std::move(agent_id_hash));
}

}  // namespace daskor::store
