/*
 * Answers scoped reads over stored traces, tasks and LLM calls on SQLite or PostgreSQL, with the
 * shared logic written once as templates over a small struct per dialect. A scoped call gets a
 * connection, resolves its caller to a reader scope, runs its argument checks and only then builds
 * SQL that carries the scope condition. One parameter object numbers the placeholders, so clause
 * text and bound values must be added in the same order. Trace and task listings first find a
 * page's keys by walking rows newest first, then aggregate those keys alone. The event-page reads
 * near the end take no caller and apply no scope.
 */
#include "daskor/store/trace_reads.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "column_reader.hpp"
#include "common/json.hpp"
#include "common/sql_row.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/trace_heads.hpp"
#include "daskor/store/trace_rows.hpp"

namespace daskor::store {

// ---------------------------------------------------------------------------
// Errors.

std::string ReadErrorCases::InvalidArgument::message() const { return fmt::format("invalid argument: {}", text); }
std::string ReadErrorCases::InvalidCursor::message() const { return fmt::format("invalid cursor: {}", text); }
std::string ReadErrorCases::Backend::message() const { return fmt::format("backend: {}", text); }
std::string ReadErrorCases::ScopeRefused::message() const { return fmt::format("scope refused: {}", reason.message()); }
std::string ReadErrorCases::AdmissionFailed::message() const {
  return fmt::format("caller admission resolution failed: admission resolution failed: {}", detail);
}
std::string ScopedReadError::message() const { return common::case_message(*this); }

namespace {

// The type OID of text[] in PostgreSQL's catalog. It goes out with an array literal so that the
// server takes the bound text as an array in = ANY(...).
constexpr unsigned kPgTextArray = 1009;

ScopedReadError backend_error(std::string text) { return ScopedReadError(ReadErrorCases::Backend{std::move(text)}); }

template <class T>
ScopedRead<T> backend_failure(std::string text) {
  return common::make_unexpected(backend_error(std::move(text)));
}

// The values of one statement in placeholder order, for one dialect; every
// add returns the placeholder of the value just added.
class Params {
 public:
  // Starts with no values, so the first one added gets number 1. The dialect is fixed here because
  // it decides both which vector is filled and which kind of mark is returned.
  explicit Params(SqlDialect dialect) : dialect_(dialect) {}

  SqlDialect dialect() const noexcept { return dialect_; }
  // Counts only the vector of the chosen dialect. The result is the highest placeholder number
  // handed out so far, and so the offset for the next clause: after three values, a scope clause
  // starts at 4.
  std::size_t size() const noexcept { return dialect_ == SqlDialect::sqlite ? sqlite_.size() : pg_.size(); }

  // Binds one text and returns its mark, $1 for the first value on PostgreSQL or ?1 on SQLite. A
  // numbered mark may stand more than once in a statement, so one bound value can serve several
  // conditions. The SQL text receives the mark, not the value.
  std::string text(std::string value) {
    if (dialect_ == SqlDialect::sqlite)
      sqlite_.push_back(SqlParam::owned_text(std::move(value)));
    else
      pg_.push_back(PgParam::text(value));
    return last();
  }
  // An instant exactly as the store writes it, so that it compares with a
  // stored text (a cursor's time comes from a stored row).
  std::string time(const common::UtcTime& t) {
    if (dialect_ == SqlDialect::sqlite)
      sqlite_.push_back(SqlParam::owned_text(sqlite_timestamp_text(t)));
    else
      pg_.push_back(PgParam::timestamptz(t));
    return last();
  }
  std::string int64(std::int64_t value) {
    if (dialect_ == SqlDialect::sqlite)
      sqlite_.emplace_back(value);
    else
      pg_.emplace_back(value);
    return last();
  }
  // For PostgreSQL only: the array goes to pg_ whatever the dialect is, while last() counts the
  // dialect's own vector. SQLite branches bind their items one by one instead.
  std::string text_array(const std::vector<std::string>& items) {
    pg_.push_back(PgParam::typed(postgres_text_array_literal(items), kPgTextArray));
    return last();
  }
  // The values of a clause numbered from size() + 1.
  void filter_values(std::span<const FilterValue> values) {
    // The values must arrive while size() still equals the offset their clause was numbered with.
    // trace_filter_clause and llm_call_filter_clause are given no offset, so their values go into
    // a fresh Params before anything else.
    if (dialect_ == SqlDialect::sqlite) {
      for (const FilterValue& v : values) {
        if (const auto* s = std::get_if<std::string>(&v))
          sqlite_.push_back(SqlParam::owned_text(*s));
        else if (const auto* b = std::get_if<bool>(&v))
          sqlite_.emplace_back(*b);
        else
          sqlite_.push_back(SqlParam::owned_text(sqlite_bound_text(std::get<common::UtcTime>(v))));
      }
    } else {
      for (PgParam& p : postgres_params(values)) pg_.push_back(std::move(p));
    }
  }
  // The scope clause numbered after the values so far; its values appended.
  std::string scope(const ReaderScope& scope) {
    // size() is read before the clause's own values are added, so its marks go on where the
    // earlier values ended. The values are bound in here; the caller only has to place the
    // returned text in its statement.
    ReaderScopeClause clause = reader_scope_clause(dialect_, scope, size());
    if (dialect_ == SqlDialect::sqlite) {
      // On SQLite the scope values are single texts, already in the order of their marks, so
      // clause.order is not needed.
      for (std::string& v : clause.texts) sqlite_.push_back(SqlParam::owned_text(std::move(v)));
    } else {
      // PostgreSQL mixes single texts (kind 0) with arrays (kind 1), which are kept in two lists.
      // clause.order gives the order of the marks, while t and a step through the lists: an order
      // of {0, 1, 1} binds texts[0], text_arrays[0] and text_arrays[1] as three consecutive
      // values.
      std::size_t t = 0;
      std::size_t a = 0;
      for (std::size_t kind : clause.order) {
        if (kind == 0)
          pg_.push_back(PgParam::text(clause.texts[t++]));
        else
          pg_.push_back(PgParam::typed(postgres_text_array_literal(clause.text_arrays[a++]), kPgTextArray));
      }
    }
    return std::move(clause.text);
  }

  std::span<const SqlParam> sqlite() const noexcept { return sqlite_; }
  std::span<const PgParam> pg() const noexcept { return pg_; }

 private:
  // Marks count from 1, so the size after a push is the number of the value just pushed.
  std::string last() const { return fmt::format("{}{}", dialect_ == SqlDialect::sqlite ? '?' : '$', size()); }

  SqlDialect dialect_;
  std::vector<SqlParam> sqlite_;
  std::vector<PgParam> pg_;
};

// Reads the named columns in order and keeps the first failure's text.
class PgColumns {
 public:
  // Holds a reference to the row, so the reader must not outlive it. Reads can be written one
  // after another without checks in between, because after the first failure each further read
  // returns at once and leaves its target as it was.
  explicit PgColumns(const PgRow& row) : row_(row) {}

  bool failed() const noexcept { return error_.has_value(); }
  // Later texts are dropped, so the error that comes out belongs to the column that failed first
  // in reading order.
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  void text(std::string_view c, std::string& out) {
    take(c, out, [&] { return row_.text(c); });
  }
  void optional_text(std::string_view c, std::optional<std::string>& out) {
    take(c, out, [&] { return row_.optional_text(c); });
  }
  void int64(std::string_view c, std::int64_t& out) {
    take(c, out, [&] { return row_.int64(c); });
  }
  void optional_int64(std::string_view c, std::optional<std::int64_t>& out) {
    take(c, out, [&] { return row_.optional_int64(c); });
  }
  // NULL is settled before the typed read, so an error from row_.int32 is not just a missing
  // value. The lambda wraps the plain value in an optional, which lets take() handle it like the
  // other columns. The optional bool and double readers work the same way.
  void optional_int32(std::string_view c, std::optional<std::int32_t>& out) {
    if (failed()) return;
    if (row_.is_null(c)) return void(out.reset());
    take(c, out, [&]() -> PgResultOr<std::optional<std::int32_t>> {
      auto v = row_.int32(c);
      if (!v) return common::make_unexpected(std::move(v).error());
      return std::optional<std::int32_t>(*v);
    });
  }
  void boolean(std::string_view c, bool& out) {
    take(c, out, [&] { return row_.boolean(c); });
  }
  // NULL reads as `when_null`.
  void boolean_or(std::string_view c, bool& out, bool when_null) {
    if (failed()) return;
    if (row_.is_null(c)) return void(out = when_null);
    boolean(c, out);
  }
  void optional_bool(std::string_view c, std::optional<bool>& out) {
    if (failed()) return;
    if (row_.is_null(c)) return void(out.reset());
    take(c, out, [&]() -> PgResultOr<std::optional<bool>> {
      auto v = row_.boolean(c);
      if (!v) return common::make_unexpected(std::move(v).error());
      return std::optional<bool>(*v);
    });
  }
  void real(std::string_view c, double& out) {
    take(c, out, [&] { return row_.float64(c); });
  }
  void optional_real(std::string_view c, std::optional<double>& out) {
    if (failed()) return;
    if (row_.is_null(c)) return void(out.reset());
    take(c, out, [&]() -> PgResultOr<std::optional<double>> {
      auto v = row_.float64(c);
      if (!v) return common::make_unexpected(std::move(v).error());
      return std::optional<double>(*v);
    });
  }
  // The message of pg_read_time is kept as it stands, without the "decode column" prefix that
  // take() adds.
  void time(std::string_view c, common::UtcTime& out) {
    if (failed()) return;
    auto v = pg_read_time(row_, c);
    if (!v) return fail(v.error().message());
    out = *v;
  }
  void optional_time(std::string_view c, std::optional<common::UtcTime>& out) {
    if (failed()) return;
    if (row_.is_null(c)) return void(out.reset());
    // Parses into a local first, so that out is set only when the parse went through and keeps its
    // old value on failure.
    common::UtcTime t;
    time(c, t);
    if (!failed()) out = t;
  }

  template <class T>
  common::Result<T, std::string> finish(T&& value) {
    // Moves the error out, so finish has to be the last call on a reader. After a failure the
    // half-filled value is dropped and only the error is returned.
    if (error_) return common::make_unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  // The path shared by most of the readers above: skip after a failure, run the read, then either
  // record the column name with the reason or move the value into the target. The read comes as a
  // callable so that it does not run at all once the reader has failed.
  template <class T, class Read>
  void take(std::string_view c, T& out, Read&& read) {
    if (failed()) return;
    auto v = read();
    if (!v) return fail(fmt::format("decode column {}: {}", c, v.error().message()));
    out = std::move(*v);
  }

  const PgRow& row_;
  std::optional<std::string> error_;
};

// The PostgreSQL table sits in the vistrel schema, while the SQLite name has none. The view points
// to a string literal, so it can be stored in a GroupWalk without a lifetime concern.
std::string_view events_table(SqlDialect d) {
  return d == SqlDialect::sqlite ? "trace_events" : "vistrel.trace_events";
}
std::string_view calls_table(SqlDialect d) {
  return d == SqlDialect::sqlite ? "trace_llm_calls" : "vistrel.trace_llm_calls";
}
const std::string& summary_list(SqlDialect d) {
  return d == SqlDialect::sqlite ? trace_summary_select_list() : pg_trace_summary_select_list();
}

// The SQLite failures of one read: a mapping failure is the row's, anything
// else the statement's.
std::string sqlite_context(std::string_view read, const SqliteError& e) {
  const bool row = e.is<SqliteError::Conversion>();
  return fmt::format("{} {}: {}", read, row ? "row" : "query", e.message());
}

// The connection runs the statement and maps its rows in one call, so both kinds of failure arrive
// in one error, which sqlite_context then labels. On failure no partial list is returned.
template <class T, class Map>
ScopedRead<std::vector<T>> sqlite_list(SqliteConnection& conn, const std::string& sql, const Params& params,
                                       std::string_view read, Map&& map) {
  auto rows = conn.query_list(sql, params.sqlite(), std::forward<Map>(map));
  if (!rows) return backend_failure<std::vector<T>>(sqlite_context(read, rows.error()));
  return std::move(*rows);
}

// A statement refused before it ran (SQLSTATE classes 42 and 0A: its text or
// the objects it names) failed to prepare, as SQLite reports it; any other
// failure is the statement's own.
std::string pg_statement_failure(const PgError& e) {
  // An error without an SQLSTATE counts as the statement's own. For example, 42P01 (undefined
  // table) becomes "prepare: ...", while 23505 (unique violation) keeps its plain message.
  // fetch_trace_events_page looks for this very prefix, so the two places must change together.
  const auto state = e.sqlstate();
  const bool prepare = state && (state->starts_with("42") || state->starts_with("0A"));
  return prepare ? fmt::format("prepare: {}", e.message()) : e.message();
}

// Rows are mapped here and not inside the connection, so the mapper returns a Result with a text
// error, unlike its SQLite counterpart. The first row that fails to map ends the read, so a caller
// gets the full list or an error.
template <class T, class Map>
ScopedRead<std::vector<T>> pg_list(PgConnection& conn, const std::string& sql, const Params& params,
                                   std::string_view read, Map&& map) {
  auto result = conn.query(sql, params.pg());
  if (!result)
    return backend_failure<std::vector<T>>(fmt::format("{}: {}", read, pg_statement_failure(result.error())));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(result->row_count()));
  for (const PgRow& row : result->rows()) {
    auto mapped = map(row);
    if (!mapped) return backend_failure<std::vector<T>>(fmt::format("{}: row map: {}", read, mapped.error()));
    out.push_back(std::move(*mapped));
  }
  return out;
}

// One dialect's connection and its statement runner.
struct SqliteDb {
  // SqliteDb and PgDb offer the same names (dialect, list, resolve), and the templates below rely
  // on just these. Each refers to a connection that must stay valid for the whole job.
  SqliteConnection& conn;
  static constexpr SqlDialect dialect = SqlDialect::sqlite;

  template <class T, class Map>
  ScopedRead<std::vector<T>> list(const std::string& sql, const Params& params, std::string_view read, Map&& map) {
    return sqlite_list<T>(conn, sql, params, read, std::forward<Map>(map));
  }
  // The clock is read once here, so the binding and both group look-ups of one resolution are
  // judged against the same instant.
  ScopedRead<ReaderScope> resolve(const std::optional<std::string>& caller) {
    return resolve_reader_scope(conn, caller, common::utc_now());
  }
};

struct PgDb {
  PgConnection& conn;
  static constexpr SqlDialect dialect = SqlDialect::postgres;

  template <class T, class Map>
  ScopedRead<std::vector<T>> list(const std::string& sql, const Params& params, std::string_view read, Map&& map) {
    return pg_list<T>(conn, sql, params, read, std::forward<Map>(map));
  }
  ScopedRead<ReaderScope> resolve(const std::optional<std::string>& caller) {
    return resolve_reader_scope(conn, caller, common::utc_now());
  }
};

// The argument only picks the overload and its value is not used. A template can thus ask for one
// mapper name on both dialects, although the row types and the mappers' error types differ.
auto summary_mapper(SqliteDb&) {
  return [](const SqliteRow& row) { return row_to_trace_summary(row); };
}
auto summary_mapper(PgDb&) {
  return [](const PgRow& row) { return pg_row_to_trace_summary(row); };
}
auto event_mapper(SqliteDb&) {
  return [](const SqliteRow& row) { return row_to_trace_event(row); };
}
auto event_mapper(PgDb&) {
  return [](const PgRow& row) { return pg_row_to_trace_event(row); };
}
auto call_mapper(SqliteDb&) {
  return [](const SqliteRow& row) { return row_to_llm_call(row); };
}
auto call_mapper(PgDb&) {
  return [](const PgRow& row) { return pg_row_to_llm_call(row); };
}

ScopedReadError invalid_argument(std::string text) {
  return ScopedReadError(ReadErrorCases::InvalidArgument{std::move(text)});
}
ScopedReadError invalid_cursor(std::string text) {
  return ScopedReadError(ReadErrorCases::InvalidCursor{std::move(text)});
}

// The page limit as a row count, or the listing's refusal.
ScopedRead<std::size_t> page_limit(std::int64_t limit, read::LimitWording wording) {
  // The check receives the signed number, so a negative limit is still visible as such and has not
  // yet become a huge size_t.
  auto checked = read::check_page_limit(limit, wording);
  if (!checked) return common::make_unexpected(invalid_argument(checked.error().message()));
  return *checked;
}

template <class Cursor>
ScopedRead<void> cursor_version(const std::optional<Cursor>& cursor, SqlDialect dialect) {
  // A first page has no cursor and passes. Otherwise the cursor must fit the backend that serves
  // this read, and a mismatch is reported as InvalidCursor, the caller's error, not as a backend
  // failure.
  if (!cursor) return {};
  auto checked = cursor->check_version(dialect == SqlDialect::sqlite ? read::Backend::sqlite : read::Backend::postgres);
  if (!checked) return common::make_unexpected(invalid_cursor(checked.error().message()));
  return {};
}

// "WHERE <filter> AND <scope>" or "WHERE <scope>".
std::string trace_where(Params& params, const read::TraceFilter& filter, const ReaderScope& scope) {
  // The filter clause is numbered from 1, so params must still be empty at this point. Its values
  // go in first and the scope continues the count: with two filter values the scope's first mark
  // is $3. The scope is part of both result shapes, so an empty filter still gives a restricted
  // statement.
  SqlClause clause = trace_filter_clause(filter, params.dialect());
  params.filter_values(clause.values);
  const std::string scope_text = params.scope(scope);
  return clause.text.empty() ? fmt::format("WHERE {}", scope_text) : fmt::format("{} AND {}", clause.text, scope_text);
}

// ---------------------------------------------------------------------------
// The reads, written once over either dialect's Db.

template <class Db>
ScopedRead<std::int64_t> count_traces_on(Db& db, const read::TraceFilter& filter, const ReaderScope& scope) {
  // Counted over trace_heads: the filter's columns are the head rows' own,
  // and the window goes to the head rows' first and last instants.
  Params params(Db::dialect);
  // The window is taken out of this copy because it is not a plain condition on a row here:
  // per_trace_rows receives it apart, as a pair of marks.
  read::TraceFilter columns = filter;
  columns.time_window.reset();
  const SqlClause clause = trace_filter_clause(columns, Db::dialect);
  params.filter_values(clause.values);
  std::vector<std::string> conditions;
  constexpr std::string_view kWhere = "WHERE ";
  // The clause text begins with "WHERE ", which is cut off so that its condition can be joined
  // with the scope by AND.
  if (!clause.text.empty()) conditions.push_back(clause.text.substr(kWhere.size()));
  TraceSelection selection{Db::dialect, std::nullopt, {}};
  if (filter.time_window) {
    // The two bounds are bound next to each other, so since has the number size() - 1 and until
    // has size(). With two filter values before them that gives $3 and $4, and the scope then
    // starts at $5.
    const FilterValue bounds[] = {filter.time_window->since, filter.time_window->until};
    params.filter_values(bounds);
    const char mark = Db::dialect == SqlDialect::sqlite ? '?' : '$';
    selection.window =
        TraceWindowMarks{fmt::format("{}{}", mark, params.size() - 1), fmt::format("{}{}", mark, params.size())};
  }
  // Bound after the window, so that its marks follow the window's. The scope is added with or
  // without a filter, so the list of conditions is not empty when it is joined.
  conditions.push_back(params.scope(scope));
  selection.condition = fmt::format("{}", fmt::join(conditions, " AND "));
  // COUNT(*) is a count of traces only as long as the subquery yields one row per trace.
  const std::string sql =
      fmt::format("SELECT COUNT(*) AS n FROM ({}) t", per_trace_rows(selection, std::span<const TraceValue>()));
  // The mappers take different row types and return different error types, so the branch for the
  // other dialect would not compile. if constexpr drops it from the instance.
  if constexpr (Db::dialect == SqlDialect::sqlite) {
    auto rows = db.template list<std::int64_t>(sql, params, "count_traces",
                                               [](const SqliteRow& row) { return row.int64("n"); });
    if (!rows) return common::make_unexpected(std::move(rows).error());
    return rows->empty() ? 0 : rows->front();
  } else {
    auto rows = db.template list<std::int64_t>(
        sql, params, "count_traces", [](const PgRow& row) -> common::Result<std::int64_t, std::string> {
          auto n = row.int64("n");
          if (!n) return common::make_unexpected(fmt::format("decode column n: {}", n.error().message()));
          return *n;
        });
    if (!rows) return common::make_unexpected(std::move(rows).error());
    return rows->empty() ? 0 : rows->front();
  }
}

// The scope stands in the WHERE clause, before grouping, so the summary is built from admitted
// rows only. A trace without an admitted row forms no group, and the caller gets nullopt for it,
// just as for an id that does not exist. The GROUP BY is needed for that: aggregates without it
// would give one row of NULLs even when nothing matched.
template <class Db>
ScopedRead<std::optional<read::TraceSummary>> trace_summary_on(Db& db, const std::string& trace_id,
                                                               const ReaderScope& scope) {
  Params params(Db::dialect);
  const std::string id = params.text(trace_id);
  const std::string scope_text = params.scope(scope);
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE trace_id = {} AND {} GROUP BY trace_id",
                                      summary_list(Db::dialect), events_table(Db::dialect), id, scope_text);
  auto rows = db.template list<read::TraceSummary>(sql, params, "get_trace_summary", summary_mapper(db));
  if (!rows) return common::make_unexpected(std::move(rows).error());
  if (rows->empty()) return std::optional<read::TraceSummary>();
  return std::optional<read::TraceSummary>(std::move(rows->front()));
}

// Where a newest-first walk over groups reads its rows: the group column
// (trace_id or task_id), the row's instant and a column that tells apart
// the rows of one group at one instant. The walk visits rows in the order
// (at, key, tie) descending, so that a group's rows all come at or after
// (start, key): once the walk has passed (at, key) of its last row, every
// group whose (start, key) lies above that point has shown all its rows,
// however many groups share one instant.
struct GroupWalk {
  // These four names go into the SQL text unbound, so they must be table and column names written
  // in the code, not input. They are views, so what they point to has to outlive the walk; here
  // they are string literals.
  std::string_view table;
  std::string_view key;
  std::string_view at;
  std::string_view tie;
  bool tie_is_text = false;
  std::size_t rows_per_group = 1;  // the first batch reads this many rows per wanted group
};

// The event rows of a group, one per row.
GroupWalk event_walk(SqlDialect d, std::string_view key) { return {events_table(d), key, "ts", "event_id", false, 16}; }

// The trace_heads rows of a trace: one per trace and distinct set of the
// scope and filter columns, so a trace's start over the rows a filter and a
// scope admit is the least first_ts of its admitted head rows.
GroupWalk head_walk(SqlDialect d) {
  // head_key is a text tie-breaker, so tie_is_text is set, and the walk both reads it and binds it
  // as text.
  return {d == SqlDialect::sqlite ? "trace_heads" : "vistrel.trace_heads", "trace_id", "first_ts", "head_key", true, 2};
}

// One row of a group walk, as the walk's statement names its columns.
struct WalkRow {
  common::UtcTime at;
  std::string key;
  // Only one of the two tie fields is filled, as tie_is_text decides: the event walk uses the
  // number, the head walk the text.
  std::int64_t tie_id = 0;
  std::string tie_text;
};

// The two column readers name their time method differently. This pair of overloads hides that, so
// read_walk_row can stay one template.
void read_walk_at(detail::ColumnReader& r, WalkRow& out) { r.timestamp("walk_at", out.at); }
void read_walk_at(PgColumns& r, WalkRow& out) { r.time("walk_at", out.at); }

// Reads the aliases of the walk's SELECT, whatever the real column names are. The return type
// follows the reader's finish(), so the list call of each backend gets the error type it expects.
template <class Reader>
auto read_walk_row(Reader& r, const GroupWalk& walk) {
  WalkRow out;
  r.text("group_key", out.key);
  read_walk_at(r, out);
  if (walk.tie_is_text)
    r.text("walk_tie", out.tie_text);
  else
    r.int64("walk_tie", out.tie_id);
  return r.finish(std::move(out));
}

// The keys (trace_id or task_id) of one newest-first page of groups, a
// group's start being its earliest row that `where_of` admits, ties of equal
// starts ordered by key descending. They are found from the newest admitted
// rows down (see GroupWalk), not by grouping the whole table. The walk stops
// as soon as `limit` groups below the cursor lie above the point it has
// reached (or the rows run out); the read then groups those keys alone,
// which gives the page a whole-table grouping would.
template <class Db>
ScopedRead<std::vector<std::string>> group_page_keys(
    Db& db, const GroupWalk& walk, const std::function<std::string(Params&)>& where_of,
    const std::optional<std::pair<common::UtcTime, std::string>>& cursor, std::size_t limit) {
  constexpr SqlDialect d = Db::dialect;
  // The start of each group seen so far. An entry first holds the instant of the row that showed
  // the group and is then replaced by the group's real MIN, which can be older than any row
  // walked.
  std::map<std::string, common::UtcTime> starts;
  std::optional<WalkRow> reached;  // the last row walked
  // At least 64 rows are read in the first round. With a limit of 10 the event walk begins with
  // 160 rows (10 * 16), while the head walk's 20 (10 * 2) are raised to 64.
  std::size_t batch = std::max<std::size_t>(limit * walk.rows_per_group, 64);
  // Strictly below in (start, id) order, so the cursor's own group is not listed again. With a
  // cursor at (12:00, "b"), a group that starts at 12:00 passes with the id "a" but not with "b"
  // or "c".
  auto below_cursor = [&](const std::string& id, const common::UtcTime& start) {
    if (!cursor) return true;
    return start < cursor->first || (start == cursor->first && id < cursor->second);
  };
  // Reads reached, so it may be called only once a row has been walked. A group not seen yet has
  // its rows below that point and therefore cannot start above it, so no unseen group can still
  // sort before one that passes this test.
  auto above_reached = [&](const std::string& id, const common::UtcTime& start) {
    return reached->at < start || (start == reached->at && reached->key < id);
  };
  // The same columns in the same direction as the resume condition in the loop. If the two
  // differed, a batch could skip rows or repeat them.
  const std::string order = fmt::format("ORDER BY {0} DESC, {1} DESC, {2} DESC", walk.at, walk.key, walk.tie);
  for (;;) {
    // Each round builds its values anew and calls where_of first, since a filter clause is
    // numbered from 1 and needs an empty Params.
    Params params(d);
    std::string where = where_of(params);
    // Rows of a group above the cursor, or of the cursor's own group, cannot
    // start a group below it: a group below it starts below it.
    if (cursor) {
      // Compares rows strictly below (at, key) of the cursor. The leading <= already follows from
      // the rest and changes no result, but it gives the time column a plain upper bound.
      const std::string at = params.time(cursor->first);
      const std::string key = params.text(cursor->second);
      where += fmt::format(" AND {0} <= {2} AND ({0} < {2} OR {1} < {3})", walk.at, walk.key, at, key);
    }
    // Resumes strictly below the last row of the previous batch. After (12:00, "b", 7) come
    // (12:00, "b", 6), then (12:00, "a", 9), then earlier instants. The tie is needed because one
    // group can have several rows at one instant, and without it a batch that ended among them
    // would lose the rest. It is bound with its own type, number or text.
    if (reached) {
      const std::string at = params.time(reached->at);
      const std::string key = params.text(reached->key);
      const std::string tie = walk.tie_is_text ? params.text(reached->tie_text) : params.int64(reached->tie_id);
      where += fmt::format(" AND {0} <= {3} AND ({0} < {3} OR ({1} < {4} OR ({1} = {4} AND {2} < {5})))", walk.at,
                           walk.key, walk.tie, at, key, tie);
    }
    const std::string lim = params.int64(static_cast<std::int64_t>(batch));
    const std::string sql = fmt::format("SELECT {} AS group_key, {} AS walk_at, {} AS walk_tie FROM {} {} {} LIMIT {}",
                                        walk.key, walk.at, walk.tie, walk.table, where, order, lim);
    ScopedRead<std::vector<WalkRow>> rows;
    if constexpr (d == SqlDialect::sqlite) {
      rows = db.template list<WalkRow>(sql, params, "list_trace_summaries", [&walk](const SqliteRow& row) {
        detail::ColumnReader r(row);
        return read_walk_row(r, walk);
      });
    } else {
      rows = db.template list<WalkRow>(sql, params, "list_trace_summaries", [&walk](const PgRow& row) {
        PgColumns r(row);
        return read_walk_row(r, walk);
      });
    }
    if (!rows) return common::make_unexpected(std::move(rows).error());
    // Fewer rows than asked for means that nothing is left below. When the data ends exactly at a
    // full batch, one more round runs, finds no row and sets the flag then.
    const bool exhausted = rows->size() < batch;
    // try_emplace inserts unknown keys only, so fresh holds each new group once. Groups known from
    // earlier rounds keep their real start and are not asked for again.
    std::vector<std::string> fresh;
    for (const WalkRow& row : *rows)
      if (starts.try_emplace(row.key, row.at).second) fresh.push_back(row.key);
    // The last row is moved out only after the loop above has copied the keys. An empty batch
    // leaves reached at the earlier row, or unset when nothing has matched at all.
    if (!rows->empty()) reached = std::move(rows->back());

    // The starts of the groups seen for the first time, over their admitted rows.
    for (std::size_t from = 0; from < fresh.size(); from += 500) {
      // Chunks of up to 500 keys bound the placeholders of one statement: 1200 new groups take
      // three statements of 500, 500 and 200. The cursor and resume conditions are absent here,
      // because a start has to be taken over all admitted rows of the group and not just over
      // those the walk may visit.
      Params start_params(d);
      const std::string start_where = where_of(start_params);
      std::vector<std::string> marks;
      for (std::size_t i = from; i < std::min(fresh.size(), from + 500); ++i)
        marks.push_back(start_params.text(fresh[i]));
      const std::string start_sql =
          fmt::format("SELECT {0} AS group_key, MIN({1}) AS started_at FROM {2} {3} AND {0} IN ({4}) GROUP BY {0}",
                      walk.key, walk.at, walk.table, start_where, fmt::join(marks, ", "));
      using Start = std::pair<std::string, common::UtcTime>;
      ScopedRead<std::vector<Start>> found;
      if constexpr (d == SqlDialect::sqlite) {
        found = db.template list<Start>(start_sql, start_params, "list_trace_summaries",
                                        [](const SqliteRow& row) -> SqliteResult<Start> {
                                          Start out;
                                          detail::ColumnReader r(row);
                                          r.text("group_key", out.first);
                                          r.timestamp("started_at", out.second);
                                          return r.finish(std::move(out));
                                        });
      } else {
        found = db.template list<Start>(start_sql, start_params, "list_trace_summaries",
                                        [](const PgRow& row) -> common::Result<Start, std::string> {
                                          Start out;
                                          PgColumns r(row);
                                          r.text("group_key", out.first);
                                          r.time("started_at", out.second);
                                          return r.finish(std::move(out));
                                        });
      }
      if (!found) return common::make_unexpected(std::move(found).error());
      // Replaces the instant of the first row seen. A group shown by a row at 12:05 whose earliest
      // admitted row is at 11:50 is now ranked by 11:50, and so may have to wait for a later
      // round.
      for (Start& st : *found) starts[st.first] = st.second;
    }

    // Groups complete so far: those above the point reached (all of them
    // once the rows have run out), below the cursor.
    std::vector<std::pair<common::UtcTime, std::string>> complete;
    for (const auto& [id, start] : starts) {
      // While rows remain, a group at or below the reached point has to wait, because a group not
      // seen yet could still sort before it. Once the rows have run out there is no such group,
      // and the test is skipped.
      if (!exhausted && reached && !above_reached(id, start)) continue;
      if (below_cursor(id, start)) complete.emplace_back(start, id);
    }
    // Either the page can be filled or nothing more can come. Fewer than limit keys are therefore
    // returned only at the end of the data, possibly none.
    if (complete.size() >= limit || exhausted) {
      // b < a sorts the (start, id) pairs in descending order: newest first, and the greater id
      // first at equal starts. More groups than limit can be complete in one round, so the surplus
      // is cut after sorting and not before.
      std::sort(complete.begin(), complete.end(), [](const auto& a, const auto& b) { return b < a; });
      if (complete.size() > limit) complete.resize(limit);
      std::vector<std::string> ids;
      ids.reserve(complete.size());
      for (auto& c : complete) ids.push_back(std::move(c.second));
      return ids;
    }
    // The batch doubles (64, 128, 256 and so on), so groups with very many rows are passed in few
    // rounds. starts and reached are kept, so the next round goes on from where this one ended.
    batch *= 2;
  }
}

template <class Db>
ScopedRead<TraceListPage> trace_page_on(Db& db, const read::TraceFilter& filter,
                                        const std::optional<read::TraceCursor>& cursor, std::size_t limit,
                                        const ReaderScope& scope) {
  // Runs once for each statement, on a fresh Params each time, so the key search and the summaries
  // share one filter and scope. With different conditions a trace could be chosen by the first and
  // then be absent, or have another start, in the second.
  auto where_of = [&](Params& params) { return trace_where(params, filter, scope); };
  std::optional<std::pair<common::UtcTime, std::string>> after;
  // The cursor is a (start, id) pair, the same pair by which group_page_keys ranks the traces.
  if (cursor) after = std::pair{cursor->last_at, cursor->last_id};
  // Without a window a trace's admitted rows are those of its admitted head
  // rows, whose first instants give its start; a window cuts head rows, so
  // it walks the events.
  const GroupWalk walk = filter.time_window ? event_walk(Db::dialect, "trace_id") : head_walk(Db::dialect);
  auto ids = group_page_keys(db, walk, where_of, after, limit);
  if (!ids) return common::make_unexpected(std::move(ids).error());
  std::vector<read::TraceSummary> items;
  // Without keys there is nothing to aggregate, and PostgreSQL does not accept an empty IN ().
  if (!ids->empty()) {
    Params params(Db::dialect);
    const std::string where = where_of(params);
    std::vector<std::string> marks;
    for (const std::string& id : *ids) marks.push_back(params.text(id));
    // IN does not keep the order of the ids, so the page order is stated again here. started_at is
    // an output name of the summary list. The costly aggregates run over at most limit traces and
    // not over the whole table.
    const std::string sql = fmt::format(
        "SELECT {} FROM {} {} AND trace_id IN ({}) GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC",
        summary_list(Db::dialect), events_table(Db::dialect), where, fmt::join(marks, ", "));
    auto rows = db.template list<read::TraceSummary>(sql, params, "list_trace_summaries", summary_mapper(db));
    if (!rows) return common::make_unexpected(std::move(rows).error());
    items = std::move(*rows);
  }
  // The two members named here are the ones the ORDER BY uses, start and id, so a cursor taken
  // from them continues in the same order.
  return read::keyset_page<read::TraceCursor>(std::move(items), limit, &read::TraceSummary::started_at,
                                              &read::TraceSummary::trace_id);
}

template <class Db>
ScopedRead<std::optional<read::TraceDetail>> trace_detail_on(Db& db, const std::string& trace_id,
                                                             const ReaderScope& scope) {
  // The summary comes first and settles whether the caller may see the trace. For a hidden or
  // unknown trace the other two statements do not run.
  auto summary = trace_summary_on(db, trace_id, scope);
  if (!summary) return common::make_unexpected(std::move(summary).error());
  if (!*summary) return std::optional<read::TraceDetail>();

  // Components and calls carry what the scope hides (payloads, prompts,
  // responses), so they are narrowed by the same condition as the summary.
  Params event_params(Db::dialect);
  const std::string id = event_params.text(trace_id);
  const std::string scope_text = event_params.scope(scope);
  const std::string events_sql =
      fmt::format("SELECT {} FROM {} WHERE trace_id = {} AND {} ORDER BY ts ASC, event_id ASC",
                  trace_event_select_list(), events_table(Db::dialect), id, scope_text);
  auto events =
      db.template list<trace::TraceEventRow>(events_sql, event_params, "get_trace_detail components", event_mapper(db));
  if (!events) return common::make_unexpected(std::move(events).error());
  // The events come from a second statement, so finding none is handled here as well. Past this
  // point events->front() is valid.
  if (events->empty()) return std::optional<read::TraceDetail>();

  Params call_params(Db::dialect);
  const std::string call_id = call_params.text(trace_id);
  const std::string call_scope = call_params.scope(scope);
  // call_id is one bound value used twice, in the outer and in the inner condition, so the scope's
  // marks start at 2. The scope text stands inside the EXISTS, where it tests event rows: the
  // calls of the trace come back when at least one of its events is admitted.
  const std::string calls_sql = fmt::format(
      "SELECT {} FROM {} WHERE trace_id = {} AND EXISTS (SELECT 1 FROM {} e WHERE e.trace_id = {} AND {}) "
      "ORDER BY ts ASC",
      llm_call_select_list(), calls_table(Db::dialect), call_id, events_table(Db::dialect), call_id, call_scope);
  auto calls = db.template list<read::LlmCallRow>(calls_sql, call_params, "get_trace_detail llm", call_mapper(db));
  if (!calls) return common::make_unexpected(std::move(calls).error());

  read::TraceDetail detail;
  detail.summary = std::move(**summary);
  // The envelope comes from the earliest admitted event, by ts and then event_id. first refers
  // into *events, so that vector must stay in place until the fields have been copied.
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
std::string task_class_condition(read::TaskClass c, SqlDialect d) {
  const read::TaskClass one[] = {c};
  // or_join tests MAX(task_id) of a group; the page tests each row.
  std::string text = or_join(one, d);
  // Copies the text and writes task_id for each MAX(task_id), since SQL does not allow an
  // aggregate in a WHERE clause. A text of the shape X MAX(task_id) Y yields X, then task_id, then
  // Y, which is appended in the last round, when find returns npos. The search is for this exact
  // spelling, so a change of it in or_join has to be followed here.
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

template <class Db>
ScopedRead<TaskListPage> task_page_on(Db& db, const read::TaskFilter& filter,
                                      const std::optional<read::TaskCursor>& cursor, std::size_t limit,
                                      const ReaderScope& scope) {
  constexpr SqlDialect d = Db::dialect;
  // The filter, the class and the caller's scope, in that order.
  auto where_of = [&](Params& p) {
    // Rows without a task are shut out first, because GROUP BY would otherwise collect them all in
    // one group with a NULL key.
    std::vector<std::string> conditions{"task_id IS NOT NULL"};
    if (filter.time_window) {
      // The window is half open: a row at since counts and a row at until does not, so two windows
      // that touch share no row.
      conditions.push_back(fmt::format("ts >= {}", p.time(filter.time_window->since)));
      conditions.push_back(fmt::format("ts < {}", p.time(filter.time_window->until)));
    }
    // Each value is bound at the moment its condition is written, so an option that is not set
    // leaves no gap in the numbering.
    if (filter.agent_id_hash) conditions.push_back(fmt::format("agent_id_hash = {}", p.text(*filter.agent_id_hash)));
    if (filter.agent_name) conditions.push_back(fmt::format("agent_name = {}", p.text(*filter.agent_name)));
    if (filter.deployment_domain)
      conditions.push_back(fmt::format("deployment_domain = {}", p.text(*filter.deployment_domain)));
    if (filter.task_class) conditions.push_back(task_class_condition(*filter.task_class, d));
    // Added whatever the filter holds, so the key search and the page statement are both limited
    // to the caller's rows.
    conditions.push_back(p.scope(scope));
    return fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  };
  std::optional<std::pair<common::UtcTime, std::string>> after;
  if (cursor) after = std::pair{cursor->last_at, cursor->last_id};
  // Tasks are walked over the event rows with or without a window. A task's start is the earliest
  // ts among the rows that pass the filter and the scope, not among all its rows.
  auto keys = group_page_keys(db, event_walk(d, "task_id"), where_of, after, limit);
  if (!keys) return common::make_unexpected(std::move(keys).error());
  // No keys means an empty page, and leaving here keeps the IN list below from being empty.
  if (keys->empty()) return TaskListPage{};
  Params params(d);
  const std::string where = where_of(params);
  std::vector<std::string> key_marks;
  for (const std::string& k : *keys) key_marks.push_back(params.text(k));
  // Rows of other event types give NULL or are filtered out, and MAX ignores both. A task without
  // a THOUGHT_START description thus has a NULL here, which the row mapping reads as an optional
  // text.
  const std::string observation =
      d == SqlDialect::sqlite
          ? "MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.task_description') END)"
          : "MAX(payload->>'task_description') FILTER (WHERE event_type = 'THOUGHT_START')";
  // Uses the conditions of the key search, narrowed to the page's keys, so earliest_at is the
  // start by which the keys were ranked. latest_at covers admitted rows only, too.
  const std::string sql = fmt::format(
      "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, {} AS initial_observation FROM {} {} AND task_id "
      "IN ({}) GROUP BY task_id ORDER BY earliest_at DESC, task_id DESC",
      observation, events_table(d), where, fmt::join(key_marks, ", "));

  std::vector<TaskRow> tasks;
  if constexpr (d == SqlDialect::sqlite) {
    auto rows = db.template list<TaskRow>(sql, params, "list_tasks page",
                                          [](const SqliteRow& row) { return row_to_task(row); });
    if (!rows) return common::make_unexpected(std::move(rows).error());
    tasks = std::move(*rows);
  } else {
    auto rows = db.template list<TaskRow>(
        sql, params, "list_tasks page", [](const PgRow& row) -> common::Result<TaskRow, std::string> {
          TaskRow t;
          auto id = row.text("task_id");
          if (!id) return common::make_unexpected(fmt::format("decode column task_id: {}", id.error().message()));
          t.task_id = std::move(*id);
          auto earliest = pg_read_time(row, "earliest_at");
          if (!earliest) return common::make_unexpected(earliest.error().message());
          auto latest = pg_read_time(row, "latest_at");
          if (!latest) return common::make_unexpected(latest.error().message());
          t.earliest_at = *earliest;
          t.latest_at = *latest;
          auto obs = row.optional_text("initial_observation");
          if (!obs)
            return common::make_unexpected(fmt::format("decode column initial_observation: {}", obs.error().message()));
          t.initial_observation = std::move(*obs);
          return t;
        });
    if (!rows) return common::make_unexpected(std::move(rows).error());
    tasks = std::move(*rows);
  }
  if (tasks.empty()) return TaskListPage{};

  // The traces of the page's tasks, each under the greatest of its page task
  // ids, deepest thought last and traces without a depth after all others.
  Params trace_params(d);
  std::string ids;
  // SQLite gets one mark per task and PostgreSQL one array for all of them. For three tasks the
  // scope therefore starts at ?4 on SQLite but at $2 on PostgreSQL, which Params::scope works out
  // from its own count.
  if constexpr (d == SqlDialect::sqlite) {
    std::vector<std::string> marks;
    for (const TaskRow& t : tasks) marks.push_back(trace_params.text(t.task_id));
    ids = fmt::format("task_id IN ({})", fmt::join(marks, ","));
  } else {
    std::vector<std::string> all;
    for (const TaskRow& t : tasks) all.push_back(t.task_id);
    ids = fmt::format("task_id = ANY({}::text[])", trace_params.text_array(all));
  }
  // Only the task ids and the scope narrow this statement, not the task filter. A task on the page
  // is thus shown with all its admitted traces, even those outside the filter's window.
  const std::string trace_scope = trace_params.scope(scope);
  // On PostgreSQL the jsonb_typeof test keeps a text such as "deep" away from the float8 cast,
  // where it would fail the whole statement. Such a depth counts as missing.
  const std::string depth =
      d == SqlDialect::sqlite
          ? "MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.thought_depth') END)"
          : "MAX(CASE WHEN jsonb_typeof(payload->'thought_depth') = 'number' THEN (payload->>'thought_depth')::float8 "
            "END) FILTER (WHERE event_type = 'THOUGHT_START')";
  // SQLite sorts NULL first in ascending order, so the test _tg_depth IS NULL (0 or 1) is sorted
  // before the depth itself and puts missing depths last. PostgreSQL says the same with NULLS
  // LAST.
  const std::string order = d == SqlDialect::sqlite
                                ? "_tg_task_id ASC, _tg_depth IS NULL, _tg_depth ASC, started_at ASC"
                                : "_tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC";
  // Grouping by trace gives one row per trace, and MAX(task_id) settles where it goes: a trace
  // with rows in the page's tasks "a" and "b" is listed once, under "b".
  const std::string traces_sql = fmt::format(
      "SELECT MAX(task_id) AS _tg_task_id, {}, {} AS _tg_depth FROM {} WHERE {} AND {} GROUP BY trace_id "
      "ORDER BY {}",
      summary_list(d), depth, events_table(d), ids, trace_scope, order);
  using Grouped = std::pair<std::string, read::TraceSummary>;
  ScopedRead<std::vector<Grouped>> grouped;
  if constexpr (d == SqlDialect::sqlite) {
    grouped = db.template list<Grouped>(traces_sql, trace_params, "list_tasks traces",
                                        [](const SqliteRow& row) -> SqliteResult<Grouped> {
                                          auto task = row.text("_tg_task_id");
                                          if (!task) return common::make_unexpected(std::move(task).error());
                                          auto s = row_to_trace_summary(row);
                                          if (!s) return common::make_unexpected(std::move(s).error());
                                          return Grouped{std::move(*task), std::move(*s)};
                                        });
  } else {
    grouped = db.template list<Grouped>(
        traces_sql, trace_params, "list_tasks traces", [](const PgRow& row) -> common::Result<Grouped, std::string> {
          auto task = row.text("_tg_task_id");
          if (!task)
            return common::make_unexpected(fmt::format("decode column _tg_task_id: {}", task.error().message()));
          auto s = pg_row_to_trace_summary(row);
          if (!s) return common::make_unexpected(std::move(s).error());
          return Grouped{std::move(*task), std::move(*s)};
        });
  }
  if (!grouped) return common::make_unexpected(std::move(grouped).error());
  // Traces are appended in the order of the statement, so each task's list keeps its depth order.
  // The map serves only as a look-up by task id; the order of the tasks themselves comes from the
  // page statement.
  std::map<std::string, std::vector<read::TraceSummary>> by_task;
  for (Grouped& g : *grouped) by_task[g.first].push_back(std::move(g.second));
  return read::task_page(attach_task_traces(std::move(tasks), by_task), limit);
}

template <class Db>
ScopedRead<LlmCallListPage> call_page_on(Db& db, const read::LlmCallFilter& filter,
                                         const std::optional<read::LlmCallCursor>& cursor, std::size_t limit,
                                         const ReaderScope& scope) {
  constexpr SqlDialect d = Db::dialect;
  Params params(d);
  // Numbered from 1, so it needs the empty Params and comes first. Scope, cursor and limit follow
  // in that order, and a new condition has to be bound in the same place where its mark is made.
  LlmCallClause clause = llm_call_filter_clause(filter, d);
  params.filter_values(clause.values);
  // The condition is put inside the EXISTS, where it tests the trace's event rows and not the call
  // row itself.
  const std::string scope_text = params.scope(scope);
  // A call is visible when its trace has a row the caller may see.
  const std::string visible =
      fmt::format("EXISTS (SELECT 1 FROM {} sv WHERE sv.trace_id = lc.trace_id AND {})", events_table(d), scope_text);
  const std::string where =
      clause.where.empty() ? fmt::format("WHERE {}", visible) : fmt::format("{} AND {}", clause.where, visible);
  std::string keyset;
  if (cursor) {
    // The cursor is checked here because the check handed to dispatch covers only the limit. A bad
    // cursor is thus reported after a bad limit, and before the calls are queried.
    if (auto checked = cursor->check(d == SqlDialect::sqlite ? read::Backend::sqlite : read::Backend::postgres);
        !checked)
      return common::make_unexpected(invalid_cursor(checked.error().message()));
    // The three values follow the columns of the ORDER BY. A row comparison works from left to
    // right: after (12:00, "b", 1) come (12:00, "b", 0), then (12:00, "a", 5), then earlier calls.
    // The strict < leaves out the call the last page ended with.
    const std::string at = params.time(cursor->last_ts);
    const std::string id = params.text(cursor->last_trace_id);
    const std::string attempt = params.int64(cursor->last_attempt_index);
    keyset = fmt::format("AND (lc.ts, lc.trace_id, lc.attempt_index) < ({}, {}, {})", at, id, attempt);
  }
  const std::string lim = params.int64(static_cast<std::int64_t>(limit));
  const std::string sql =
      fmt::format("SELECT {} FROM {} lc {} {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC LIMIT {}",
                  llm_call_select_list("lc"), calls_table(d), clause.join, where, keyset, lim);
  auto rows = db.template list<read::LlmCallRow>(sql, params, "list_llm_calls", call_mapper(db));
  if (!rows) return common::make_unexpected(std::move(rows).error());
  // The cursor is made of the same three values that the keyset condition compares. If one of the
  // two changes, the other must follow.
  return LlmCallListPage::of(std::move(*rows), limit, [](const read::LlmCallRow& last) {
    return read::LlmCallCursor::after(last.ts, last.trace_id, last.attempt_index);
  });
}

// Runs `body(Db&)` on the backend's frame: the SQLite lane, or one pooled
// PostgreSQL connection taken in a single attempt.
template <class T, class Body>
common::Task<ScopedRead<T>> on_sqlite(std::shared_ptr<SqliteBackend> backend, Body body) {
  // The job owns the body and is mutable, since sqlite_read passes a body that is itself a mutable
  // lambda and could not be called through a const copy.
  auto job = [body = std::move(body)](SqliteConnection& conn) mutable -> ScopedRead<T> {
    SqliteDb db{conn};
    return body(db);
  };
  co_return co_await backend->run(std::move(job));
}

template <class T, class Body>
common::Task<ScopedRead<T>> on_postgres(std::shared_ptr<PostgresBackend> backend, std::optional<std::string> caller,
                                        Body body) {
  // The lease is a local of the coroutine, so the connection stays taken until the job is done and
  // its result is back.
  auto lease = co_await backend->pool().get();
  // The backend failed, not the caller's admission: that failure is kept for
  // a directory look-up that fails.
  if (!lease) co_return common::make_unexpected(backend_error(fmt::format("pool: {}", lease.error().message())));
  auto job = [body = std::move(body), caller = std::move(caller)](PgConnection& conn) mutable -> ScopedRead<T> {
    PgDb db{conn};
    // The scope is resolved on the same connection that then runs the read. A failure ends the job
    // before the body is called, so neither the check nor the read runs without a scope.
    auto scope = db.resolve(caller);
    if (!scope) return common::make_unexpected(std::move(scope).error());
    return body(db, *scope);
  };
  co_return co_await lease->run(std::move(job));
}

}  // namespace

// ---------------------------------------------------------------------------
// The caller's scope.

ReaderScopeClause reader_scope_clause(SqlDialect dialect, const ReaderScope& scope, std::size_t already_bound,
                                      std::string_view scope_column, std::string_view target_column) {
  // Builds the condition text and collects its values apart from it, because the statement around
  // it does the binding. The marks in the text and the entries in clause.order run in parallel,
  // one entry per mark.
  ReaderScopeClause clause;
  const std::string open = fmt::format("{} IN ('affiliations','species','biosphere','federation')", scope_column);
  // Without a caller only the four open cohort scopes are admitted. The clause then has no values,
  // so the count of the statement's marks does not move.
  if (!scope) {
    clause.text = fmt::format("({})", open);
    return clause;
  }
  std::size_t n = already_bound;
  // Each call uses up one number, so its value must be recorded at once and in the same order. A
  // mark without a value would shift all values bound after it.
  auto mark = [&] { return fmt::format("{}{}", dialect == SqlDialect::sqlite ? '?' : '$', ++n); };
  const std::string self = fmt::format("({} = 'self' AND {} = {})", scope_column, target_column, mark());
  clause.texts.push_back(scope->identity_key_id);
  clause.order.push_back(0);
  auto group = [&](std::string_view label, const std::set<std::string>& ids) {
    // An empty set gives a condition that is false, so no row with this label is admitted by it.
    // It takes no mark and avoids an empty IN ().
    if (ids.empty()) return fmt::format("({} = '{}' AND 1=0)", scope_column, label);
    if (dialect == SqlDialect::postgres) {
      clause.text_arrays.emplace_back(ids.begin(), ids.end());
      clause.order.push_back(1);
      return fmt::format("({} = '{}' AND {} = ANY({}))", scope_column, label, target_column, mark());
    }
    std::vector<std::string> marks;
    for (const std::string& id : ids) {
      marks.push_back(mark());
      clause.texts.push_back(id);
      clause.order.push_back(0);
    }
    return fmt::format("({} = '{}' AND {} IN ({}))", scope_column, label, target_column, fmt::join(marks, ","));
  };
  // Family and community are built in separate statements because each call takes marks, and C++
  // leaves the order of function arguments open. With two values already bound, families f1 and f2
  // and no community, PostgreSQL gets $3 for self and $4 for the family array, with the order {0,
  // 1}. SQLite gets ?3 for self, then ?4 and ?5, with the order {0, 0, 0}.
  const std::string family = group("family", scope->family_key_ids);
  const std::string community = group("community", scope->community_key_ids);
  // The outer parentheses matter: callers join this text with AND, which binds tighter than OR, so
  // without them a row could pass on one alternative alone and evade the other conditions.
  clause.text = fmt::format("({} OR {} OR {} OR {})", open, self, family, community);
  return clause;
}

namespace {

ScopedReadError admission_failed(std::string detail) {
  return ScopedReadError(ReadErrorCases::AdmissionFailed{std::move(detail)});
}

// Whether a stored instant text has taken effect at `now`; text that is no
// instant never takes effect.
bool sqlite_effective(const std::string& text, const common::UtcTime& now) {
  auto at = parse_sqlite_timestamp(text);
  // The instant itself is included, so something that takes effect exactly at now is already in
  // force.
  return at && *at <= now;
}

}  // namespace

ScopedRead<ReaderScope> resolve_reader_scope(SqliteConnection& conn, const std::optional<std::string>& caller,
                                             const common::UtcTime& now) {
  // No caller is not an error: the empty scope needs no statement, and reader_scope_clause turns
  // it into the open cohorts only.
  if (!caller) return ReaderScope();
  // The caller's own key serves as the identity at first. It stays so when no binding is found or
  // when the one found has been revoked.
  AuthenticatedReader reader{*caller, *caller, {}, {}};
  auto first_text = [](const SqliteRow& row) { return row.text(0); };
  // Takes the latest binding of this key, and the smaller identity_key_id when two were asserted
  // at the same time, so the choice does not depend on the order of the rows. Older bindings are
  // not consulted, even when the latest one is revoked.
  auto bound = conn.query_list(
      "SELECT identity_key_id FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 "
      "ORDER BY asserted_at DESC, identity_key_id ASC LIMIT 1",
      {SqlParam(*caller)}, first_text);
  if (!bound) return common::make_unexpected(admission_failed(bound.error().message()));
  if (!bound->empty()) {
    const std::string& identity = bound->front();
    auto revoked = conn.query_list(
        "SELECT effective_at FROM federation_identity_occurrence_revocations WHERE identity_key_id = ?1 AND "
        "occurrence_key_id = ?2",
        {SqlParam(identity), SqlParam(*caller)}, first_text);
    if (!revoked) return common::make_unexpected(admission_failed(revoked.error().message()));
    // The instants are stored as text, so they are parsed and compared here and not in SQL. One
    // revocation in force is enough, and those dated later than now do not count yet.
    const bool in_force =
        std::any_of(revoked->begin(), revoked->end(), [&](const std::string& at) { return sqlite_effective(at, now); });
    if (!in_force) reader.identity_key_id = identity;
  }
  // Groups whose roster lists the identity, less those whose removal of it
  // has taken effect.
  auto groups = [&](std::string_view table, std::string_view key, std::string_view revocations,
                    std::set<std::string>& out) -> ScopedRead<void> {
    // Looks up the identity settled above and not the caller's key, so the lambda must not be
    // called earlier. Table and column names cannot be bound and are formatted in, so they have to
    // be names from the code. EXISTS gives a group once even if its members list the identity
    // twice, and removed_at is NULL when there is no removal.
    auto rows = conn.query_list(
        fmt::format("SELECT g.{1}, (SELECT r.effective_at FROM {2} r WHERE r.{1} = g.{1} AND "
                    "r.removed_identity_key_id = ?1) AS removed_at FROM {0} g WHERE EXISTS (SELECT 1 FROM "
                    "json_each(g.members) m WHERE json_extract(m.value, '$.key_id') = ?1)",
                    table, key, revocations),
        {SqlParam(reader.identity_key_id)},
        [](const SqliteRow& row) -> SqliteResult<std::pair<std::string, std::optional<std::string>>> {
          auto id = row.text(0);
          if (!id) return common::make_unexpected(std::move(id).error());
          auto removed = row.optional_text(1);
          if (!removed) return common::make_unexpected(std::move(removed).error());
          return std::pair{std::move(*id), std::move(*removed)};
        });
    if (!rows) return common::make_unexpected(admission_failed(rows.error().message()));
    // A removal dated in the future does not count yet: the group stays in the scope until that
    // instant has come.
    for (auto& [id, removed] : *rows)
      if (!removed || !sqlite_effective(*removed, now)) out.insert(std::move(id));
    return {};
  };
  // Both look-ups have to succeed. A failure in either ends the resolution with an error and does
  // not pass on a scope that lacks some groups.
  if (auto f = groups("federation_families", "family_key_id", "federation_family_membership_revocations",
                      reader.family_key_ids);
      !f)
    return common::make_unexpected(std::move(f).error());
  if (auto c = groups("federation_communities", "community_key_id", "federation_community_membership_revocations",
                      reader.community_key_ids);
      !c)
    return common::make_unexpected(std::move(c).error());
  return ReaderScope(std::move(reader));
}

ScopedRead<ReaderScope> resolve_reader_scope(PgConnection& conn, const std::optional<std::string>& caller,
                                             const common::UtcTime& now) {
  if (!caller) return ReaderScope();
  AuthenticatedReader reader{*caller, *caller, {}, {}};
  // The test for a revocation is part of the statement, with now as $2, so one query gives both
  // the identity and its state. The ORDER BY has the same terms as the SQLite look-up, so the
  // latest binding decides here as well.
  auto bound = conn.query(
      "SELECT o.identity_key_id, EXISTS (SELECT 1 FROM vistrel.federation_identity_occurrence_revocations r WHERE "
      "r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id AND r.effective_at <= $2) "
      "AS revoked FROM vistrel.federation_identity_occurrences o WHERE o.occurrence_key_id = $1 "
      "ORDER BY o.asserted_at DESC, o.identity_key_id ASC LIMIT 1",
      {PgParam::text(*caller), PgParam::timestamptz(now)});
  if (!bound) return common::make_unexpected(admission_failed(bound.error().message()));
  if (bound->row_count() > 0) {
    auto identity = bound->row(0).text("identity_key_id");
    auto revoked = bound->row(0).boolean("revoked");
    if (!identity) return common::make_unexpected(admission_failed(identity.error().message()));
    if (!revoked) return common::make_unexpected(admission_failed(revoked.error().message()));
    if (!*revoked) reader.identity_key_id = std::move(*identity);
  }
  auto groups = [&](std::string_view table, std::string_view key, std::string_view revocations,
                    std::set<std::string>& out) -> ScopedRead<void> {
    // @> tests containment: a member object matches when it holds this key_id, whatever other
    // fields it has. The cast in $1::text gives the parameter a definite type, since
    // jsonb_build_object takes arguments of any type and cannot supply one. Removals in force are
    // left out by the statement, so a returned row is a current membership.
    auto rows = conn.query(
        fmt::format("SELECT g.{1} FROM {0} g WHERE g.members @> jsonb_build_array(jsonb_build_object('key_id', "
                    "$1::text)) AND NOT EXISTS (SELECT 1 FROM {2} r WHERE r.{1} = g.{1} AND "
                    "r.removed_identity_key_id = $1 AND r.effective_at <= $2)",
                    table, key, revocations),
        {PgParam::text(reader.identity_key_id), PgParam::timestamptz(now)});
    if (!rows) return common::make_unexpected(admission_failed(rows.error().message()));
    for (const PgRow& row : rows->rows()) {
      auto id = row.text(0);
      if (!id) return common::make_unexpected(admission_failed(id.error().message()));
      out.insert(std::move(*id));
    }
    return {};
  };
  if (auto f = groups("vistrel.federation_families", "family_key_id",
                      "vistrel.federation_family_membership_revocations", reader.family_key_ids);
      !f)
    return common::make_unexpected(std::move(f).error());
  if (auto c = groups("vistrel.federation_communities", "community_key_id",
                      "vistrel.federation_community_membership_revocations", reader.community_key_ids);
      !c)
    return common::make_unexpected(std::move(c).error());
  return ReaderScope(std::move(reader));
}

// ---------------------------------------------------------------------------
// Entry points.

namespace {

// Admission on the SQLite lane, then the checks that need no statement, then
// the read.
template <class T, class Check, class Read>
common::Task<ScopedRead<T>> sqlite_read(std::shared_ptr<SqliteBackend> backend, std::optional<std::string> caller,
                                        Check check, Read read) {
  // The body owns the caller, the check and the read, so that nothing in it refers back to the
  // parameters of this coroutine.
  auto body = [caller = std::move(caller), check = std::move(check),
               read = std::move(read)](SqliteDb& db) mutable -> ScopedRead<T> {
    // The scope is resolved before the check, so a caller whose admission fails gets that error
    // even when the limit is bad as well.
    auto scope = db.resolve(caller);
    if (!scope) return common::make_unexpected(std::move(scope).error());
    if (auto ok = check(); !ok) return common::make_unexpected(std::move(ok).error());
    return read(db, *scope);
  };
  co_return co_await on_sqlite<T>(std::move(backend), std::move(body));
}

template <class T, class Check, class Read>
common::Task<ScopedRead<T>> postgres_read(std::shared_ptr<PostgresBackend> backend, std::optional<std::string> caller,
                                          Check check, Read read) {
  // on_postgres has resolved the scope by the time it calls this body, so errors come in the same
  // order as on SQLite. A bad limit is therefore reported only after a connection was taken and
  // the caller was looked up.
  auto body = [check = std::move(check), read = std::move(read)](PgDb& db,
                                                                 const ReaderScope& scope) mutable -> ScopedRead<T> {
    if (auto ok = check(); !ok) return common::make_unexpected(std::move(ok).error());
    return read(db, scope);
  };
  co_return co_await on_postgres<T>(std::move(backend), std::move(caller), std::move(body));
}

// For reads that have neither a limit nor a cursor, so that they can pass through dispatch like
// the listings.
auto no_check() {
  return []() -> ScopedRead<void> { return {}; };
}

template <class Cursor>
auto limit_and_cursor(std::int64_t limit, read::LimitWording wording, const std::optional<Cursor>& cursor,
                      SqlDialect dialect) {
  // Captures by value, since the check runs later, inside the job. The limit is tested before the
  // cursor, so when both are bad the limit is the one reported.
  return [limit, wording, cursor, dialect]() -> ScopedRead<void> {
    if (auto n = page_limit(limit, wording); !n) return common::make_unexpected(std::move(n).error());
    return cursor_version(cursor, dialect);
  };
}

template <class Backend, class T, class Read>
common::Task<ScopedRead<T>> dispatch(std::shared_ptr<Backend> backend, std::optional<std::string> caller,
                                     std::function<ScopedRead<void>()> check, Read read) {
  // if constexpr keeps only the branch for this Backend, as the other one would not compile with
  // its pointer type. The check has the type std::function so that the different check lambdas fit
  // one parameter.
  if constexpr (std::is_same_v<Backend, SqliteBackend>)
    co_return co_await sqlite_read<T>(std::move(backend), std::move(caller), std::move(check), std::move(read));
  else
    co_return co_await postgres_read<T>(std::move(backend), std::move(caller), std::move(check), std::move(read));
}

template <class Backend>
constexpr SqlDialect dialect_of() {
  // Any type other than SqliteBackend counts as PostgreSQL, here and in dispatch, so a third
  // backend would need a change in both places.
  return std::is_same_v<Backend, SqliteBackend> ? SqlDialect::sqlite : SqlDialect::postgres;
}

template <class Backend>
common::Task<ScopedRead<std::int64_t>> count_traces_impl(std::shared_ptr<Backend> backend, read::TraceFilter filter,
                                                         std::optional<std::string> caller) {
  // The lambda takes auto& db, so one object can be called with SqliteDb or with PgDb. It owns the
  // filter, which has to last until the job runs.
  auto read = [filter = std::move(filter)](auto& db, const ReaderScope& scope) {
    return count_traces_on(db, filter, scope);
  };
  co_return co_await dispatch<Backend, std::int64_t>(std::move(backend), std::move(caller), no_check(),
                                                     std::move(read));
}

template <class Backend>
common::Task<ScopedRead<std::optional<read::TraceSummary>>> summary_impl(std::shared_ptr<Backend> backend,
                                                                         std::string trace_id,
                                                                         std::optional<std::string> caller) {
  // The local name read does not hide the namespace read: a name before :: is looked up among
  // namespaces and types only, so read::TraceSummary below still resolves.
  auto read = [trace_id = std::move(trace_id)](auto& db, const ReaderScope& scope) {
    return trace_summary_on(db, trace_id, scope);
  };
  co_return co_await dispatch<Backend, std::optional<read::TraceSummary>>(std::move(backend), std::move(caller),
                                                                          no_check(), std::move(read));
}

template <class Backend>
common::Task<ScopedRead<TraceListPage>> trace_page_impl(std::shared_ptr<Backend> backend, read::TraceFilter filter,
                                                        std::optional<read::TraceCursor> cursor, std::int64_t limit,
                                                        std::optional<std::string> caller) {
  // The check takes its own copy of the cursor and so must be built before the next statement
  // moves the cursor into the read. In the other order it would test a moved-from value.
  auto check = limit_and_cursor(limit, read::LimitWording::inclusive_range, cursor, dialect_of<Backend>());
  auto read = [filter = std::move(filter), cursor = std::move(cursor), limit](auto& db, const ReaderScope& scope) {
    // The cast to an unsigned type is reached only after the check has accepted the limit.
    return trace_page_on(db, filter, cursor, static_cast<std::size_t>(limit), scope);
  };
  co_return co_await dispatch<Backend, TraceListPage>(std::move(backend), std::move(caller), std::move(check),
                                                      std::move(read));
}

template <class Backend>
common::Task<ScopedRead<std::optional<read::TraceDetail>>> detail_impl(std::shared_ptr<Backend> backend,
                                                                       std::string trace_id,
                                                                       std::optional<std::string> caller) {
  auto read = [trace_id = std::move(trace_id)](auto& db, const ReaderScope& scope) {
    return trace_detail_on(db, trace_id, scope);
  };
  co_return co_await dispatch<Backend, std::optional<read::TraceDetail>>(std::move(backend), std::move(caller),
                                                                         no_check(), std::move(read));
}

template <class Backend>
common::Task<ScopedRead<TaskListPage>> task_page_impl(std::shared_ptr<Backend> backend, read::TaskFilter filter,
                                                      std::optional<read::TaskCursor> cursor, std::int64_t limit,
                                                      std::optional<std::string> caller) {
  // Built before the cursor is moved away below, as in the trace listing.
  auto check = limit_and_cursor(limit, read::LimitWording::bracketed, cursor, dialect_of<Backend>());
  auto read = [filter = std::move(filter), cursor = std::move(cursor), limit](auto& db, const ReaderScope& scope) {
    return task_page_on(db, filter, cursor, static_cast<std::size_t>(limit), scope);
  };
  co_return co_await dispatch<Backend, TaskListPage>(std::move(backend), std::move(caller), std::move(check),
                                                     std::move(read));
}

template <class Backend>
common::Task<ScopedRead<LlmCallListPage>> call_page_impl(std::shared_ptr<Backend> backend, read::LlmCallFilter filter,
                                                         std::optional<read::LlmCallCursor> cursor, std::int64_t limit,
                                                         std::optional<std::string> caller) {
  // Tests the limit only. call_page_on calls the cursor's own check() before it binds the cursor's
  // fields.
  std::function<ScopedRead<void>()> check = [limit]() -> ScopedRead<void> {
    if (auto n = page_limit(limit, read::LimitWording::bracketed); !n)
      return common::make_unexpected(std::move(n).error());
    return {};
  };
  auto read = [filter = std::move(filter), cursor = std::move(cursor), limit](auto& db, const ReaderScope& scope) {
    return call_page_on(db, filter, cursor, static_cast<std::size_t>(limit), scope);
  };
  co_return co_await dispatch<Backend, LlmCallListPage>(std::move(backend), std::move(caller), std::move(check),
                                                        std::move(read));
}

}  // namespace

// This and the overloads below only choose the Backend type by deduction. They are not coroutines
// themselves but hand on the Task of the shared template, which takes its arguments by value and
// so keeps them in its own frame while it is suspended.
common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<SqliteBackend> backend, read::TraceFilter filter,
                                                    std::optional<std::string> caller) {
  return count_traces_impl(std::move(backend), std::move(filter), std::move(caller));
}
common::Task<ScopedRead<std::int64_t>> count_traces(std::shared_ptr<PostgresBackend> backend, read::TraceFilter filter,
                                                    std::optional<std::string> caller) {
  return count_traces_impl(std::move(backend), std::move(filter), std::move(caller));
}

common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(std::shared_ptr<SqliteBackend> backend,
                                                                              std::string trace_id,
                                                                              std::optional<std::string> caller) {
  return summary_impl(std::move(backend), std::move(trace_id), std::move(caller));
}
common::Task<ScopedRead<std::optional<read::TraceSummary>>> get_trace_summary(std::shared_ptr<PostgresBackend> backend,
                                                                              std::string trace_id,
                                                                              std::optional<std::string> caller) {
  return summary_impl(std::move(backend), std::move(trace_id), std::move(caller));
}

common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<SqliteBackend> backend,
                                                             read::TraceFilter filter,
                                                             std::optional<read::TraceCursor> cursor,
                                                             std::int64_t limit, std::optional<std::string> caller) {
  return trace_page_impl(std::move(backend), std::move(filter), std::move(cursor), limit, std::move(caller));
}
common::Task<ScopedRead<TraceListPage>> list_trace_summaries(std::shared_ptr<PostgresBackend> backend,
                                                             read::TraceFilter filter,
                                                             std::optional<read::TraceCursor> cursor,
                                                             std::int64_t limit, std::optional<std::string> caller) {
  return trace_page_impl(std::move(backend), std::move(filter), std::move(cursor), limit, std::move(caller));
}

common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(std::shared_ptr<SqliteBackend> backend,
                                                                            std::string trace_id,
                                                                            std::optional<std::string> caller) {
  return detail_impl(std::move(backend), std::move(trace_id), std::move(caller));
}
common::Task<ScopedRead<std::optional<read::TraceDetail>>> get_trace_detail(std::shared_ptr<PostgresBackend> backend,
                                                                            std::string trace_id,
                                                                            std::optional<std::string> caller) {
  return detail_impl(std::move(backend), std::move(trace_id), std::move(caller));
}

common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<SqliteBackend> backend, read::TaskFilter filter,
                                                  std::optional<read::TaskCursor> cursor, std::int64_t limit,
                                                  std::optional<std::string> caller) {
  return task_page_impl(std::move(backend), std::move(filter), std::move(cursor), limit, std::move(caller));
}
common::Task<ScopedRead<TaskListPage>> list_tasks(std::shared_ptr<PostgresBackend> backend, read::TaskFilter filter,
                                                  std::optional<read::TaskCursor> cursor, std::int64_t limit,
                                                  std::optional<std::string> caller) {
  return task_page_impl(std::move(backend), std::move(filter), std::move(cursor), limit, std::move(caller));
}

common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<SqliteBackend> backend,
                                                         read::LlmCallFilter filter,
                                                         std::optional<read::LlmCallCursor> cursor, std::int64_t limit,
                                                         std::optional<std::string> caller) {
  return call_page_impl(std::move(backend), std::move(filter), std::move(cursor), limit, std::move(caller));
}
common::Task<ScopedRead<LlmCallListPage>> list_llm_calls(std::shared_ptr<PostgresBackend> backend,
                                                         read::LlmCallFilter filter,
                                                         std::optional<read::LlmCallCursor> cursor, std::int64_t limit,
                                                         std::optional<std::string> caller) {
  return call_page_impl(std::move(backend), std::move(filter), std::move(cursor), limit, std::move(caller));
}

// ---------------------------------------------------------------------------
// Event pages.

namespace {

constexpr std::int64_t kMaxEventPageLimit = 10000;

// Checked before either backend runs a statement: SQLite takes a negative
// LIMIT as none and PostgreSQL refuses it, and a page has to fit in memory.
std::optional<std::string> event_page_limit_refusal(std::int64_t limit) {
  // Both ends are accepted: 0 and 10000 pass, while -1 and 10001 get the refusal text. nullopt
  // means that the limit can be used.
  if (limit >= 0 && limit <= kMaxEventPageLimit) return std::nullopt;
  return fmt::format("invalid argument: limit must be in 0..={}, got {}", kMaxEventPageLimit, limit);
}

}  // namespace

// Errors come back as the text of a StoreError and not as a ScopedReadError, except for the limit
// refusal, which is a plain text of its own.
common::Task<common::Result<std::vector<trace::TraceEventRow>, std::string>> fetch_trace_events_page(
    std::shared_ptr<SqliteBackend> backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash) {
  using R = common::Result<std::vector<trace::TraceEventRow>, std::string>;
  if (auto refused = event_page_limit_refusal(limit)) co_return common::make_unexpected(std::move(*refused));
  auto job = [after_event_id, limit, agent = std::move(agent_id_hash)](SqliteConnection& conn) -> R {
    // The value list must match the SQL variant chosen by the flag: with an agent the limit is the
    // third value, without one it is the second.
    auto rows = agent
                    ? conn.query_list(trace_event_page_sql(true),
                                      {SqlParam(after_event_id), SqlParam(*agent), SqlParam(limit)}, row_to_trace_event)
                    : conn.query_list(trace_event_page_sql(false), {SqlParam(after_event_id), SqlParam(limit)},
                                      row_to_trace_event);
    if (!rows) {
      // A Conversion error is a row that could not be mapped and is labelled "row map". Any other
      // failure gets the label "query_map".
      const bool row = rows.error().is<SqliteError::Conversion>();
      return common::make_unexpected(
          StoreError(StoreError::Backend{fmt::format("{}: {}", row ? "row map" : "query_map", rows.error().message())})
              .message());
    }
    return std::move(*rows);
  };
  co_return co_await backend->run(std::move(job));
}

common::Task<common::Result<std::vector<trace::TraceEventRow>, std::string>> fetch_trace_events_page(
    std::shared_ptr<PostgresBackend> backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string> agent_id_hash) {
  using R = common::Result<std::vector<trace::TraceEventRow>, std::string>;
  // Refused before the pool is asked, so a bad limit does not take up a connection.
  if (auto refused = event_page_limit_refusal(limit)) co_return common::make_unexpected(std::move(*refused));
  auto lease = co_await backend->pool().get();
  if (!lease)
    co_return common::make_unexpected(
        StoreError(StoreError::Backend{fmt::format("pool: {}", lease.error().message())}).message());
  auto job = [after_event_id, limit, agent = std::move(agent_id_hash)](PgConnection& conn) -> R {
    // Ascending order and event_id > $1 make the last id of a page the start of the next: after a
    // page of 40, 41 and 45 the caller passes 45. Gaps between ids do no harm. The limit is $3
    // with an agent and $2 without one, so the value list below must follow the same choice.
    const std::string sql =
        agent ? fmt::format(
                    "SELECT {} FROM vistrel.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY "
                    "event_id ASC LIMIT $3",
                    trace_event_select_list())
              : fmt::format("SELECT {} FROM vistrel.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2",
                            trace_event_select_list());
    auto result = agent ? conn.query(sql, {PgParam(after_event_id), PgParam::text(*agent), PgParam(limit)})
                        : conn.query(sql, {PgParam(after_event_id), PgParam(limit)});
    if (!result) {
      std::string failure = pg_statement_failure(result.error());
      // A failure that pg_statement_failure has marked "prepare: " keeps that label alone, and any
      // other is given the name of this read.
      if (!failure.starts_with("prepare: ")) failure = fmt::format("fetch_trace_events_page: {}", failure);
      return common::make_unexpected(StoreError(StoreError::Backend{std::move(failure)}).message());
    }
    std::vector<trace::TraceEventRow> out;
    out.reserve(static_cast<std::size_t>(result->row_count()));
    for (const PgRow& row : result->rows()) {
      // One row that cannot be mapped fails the whole page. If it were skipped, a caller that goes
      // on from the last event_id would pass over it without notice.
      auto e = pg_row_to_trace_event(row);
      if (!e)
        return common::make_unexpected(
            StoreError(StoreError::Backend{fmt::format("row map: {}", std::move(e).error())}).message());
      out.push_back(std::move(*e));
    }
    return out;
  };
  co_return co_await lease->run(std::move(job));
}

std::string json_text(const read::TraceSummary& summary) { return common::json::to_text(summary); }
std::string json_text(const read::TraceDetail& detail) { return common::json::to_text(detail); }
std::string json_text(const TraceListPage& page) { return common::json::to_text(page); }
std::string json_text(const TaskListPage& page) { return common::json::to_text(page); }
std::string json_text(const LlmCallListPage& page) { return common::json::to_text(page); }

std::string payload_json_text(const trace::TraceEventRow& event) {
  return common::json::to_string(common::json::Value(event.payload));
}

// ---------------------------------------------------------------------------
// PostgreSQL rows.

namespace {

// Payload members read as the SQLite list reads them, with a member of the
// wrong JSON type read as absent.
std::string pg_member_text(std::string_view key) { return fmt::format("payload->>'{}'", key); }
// The cast is made only for JSON numbers. Any other member, or none, gives NULL, which AVG leaves
// out of both the sum and the count.
std::string pg_member_float(std::string_view key) {
  return fmt::format("CASE WHEN jsonb_typeof(payload->'{0}') = 'number' THEN (payload->>'{0}')::float8 END", key);
}
// BOOL_AND and BOOL_OR ignore NULL, so a member that is missing or not a boolean has no say. The
// aggregate is NULL only when no row had a usable value.
std::string pg_member_bool(std::string_view key) {
  return fmt::format("CASE WHEN jsonb_typeof(payload->'{0}') = 'boolean' THEN (payload->>'{0}')::bool END", key);
}
// Takes whole numbers in the int32 range. Ten digits fit in int8, so the range can be tested there
// before the last cast: 7 gives 7, 3000000000 passes the pattern but not the range, and 2.5 fails
// the pattern, so the last two read as NULL. The doubled braces are fmt's escape for a literal
// {1,10}.
std::string pg_member_int(std::string_view key) {
  return fmt::format(
      "CASE WHEN jsonb_typeof(payload->'{0}') = 'number' AND (payload->>'{0}') ~ '^-?[0-9]{{1,10}}$' AND "
      "(payload->>'{0}')::int8 BETWEEN -2147483648 AND 2147483647 THEN (payload->>'{0}')::int8::int END",
      key);
}

}  // namespace

const std::string& pg_trace_summary_select_list() {
  // Built once, on first use, and shared from then on. C++ makes the initialisation of a local
  // static safe against concurrent first calls, and the returned reference stays valid afterwards.
  static const std::string list = [] {
    struct Item {
      std::string_view name;
      std::string expression;
    };
    // filtered("MAX", x, "THOUGHT_START") gives MAX(x) FILTER (WHERE event_type =
    // 'THOUGHT_START'). The filter acts on that one aggregate, so a single pass over a trace's
    // rows fills all columns. Without a row of the kind the result is NULL.
    auto filtered = [](std::string_view agg, const std::string& value, std::string_view kind) {
      return fmt::format("{}({}) FILTER (WHERE event_type = '{}')", agg, value, kind);
    };
    // The names must match those that pg_row_to_trace_summary reads, and the listings sort by
    // started_at. Some names equal a table column, but in GROUP BY trace_id PostgreSQL takes the
    // column and not the output name. Two payload members appear under other names:
    // action_executed as selected_action and success as action_success.
    const Item items[] = {
        {"trace_id", "MIN(trace_id)"},
        {"thought_id", "MIN(thought_id)"},
        {"task_id", "MIN(task_id)"},
        {"agent_id_hash", "MIN(agent_id_hash)"},
        {"agent_name", "MIN(agent_name)"},
        {"agent_role", "MIN(agent_role)"},
        {"deployment_domain", "MIN(deployment_domain)"},
        {"deployment_type", "MIN(deployment_type)"},
        {"started_at", "MIN(ts)"},
        {"completed_at", "MAX(ts)"},
        {"trace_level", "MIN(trace_level)"},
        {"schema_version", "MIN(schema_version)"},
        {"signature_verified", "BOOL_AND(signature_verified)"},
        {"cognitive_state", "MIN(cognitive_state)"},
        {"thought_type", filtered("MAX", pg_member_text("thought_type"), "THOUGHT_START")},
        {"thought_depth", filtered("MAX", pg_member_int("thought_depth"), "THOUGHT_START")},
        {"csdma_plausibility_score", filtered("AVG", pg_member_float("csdma_plausibility_score"), "DMA_RESULTS")},
        {"dsdma_domain_alignment", filtered("AVG", pg_member_float("dsdma_domain_alignment"), "DMA_RESULTS")},
        {"dsdma_domain", filtered("MAX", pg_member_text("dsdma_domain"), "DMA_RESULTS")},
        {"idma_k_eff", filtered("AVG", pg_member_float("idma_k_eff"), "IDMA_RESULT")},
        {"idma_correlation_risk", filtered("AVG", pg_member_float("idma_correlation_risk"), "IDMA_RESULT")},
        {"idma_fragility_flag", filtered("BOOL_OR", pg_member_bool("idma_fragility_flag"), "IDMA_RESULT")},
        {"idma_phase", filtered("MAX", pg_member_text("idma_phase"), "IDMA_RESULT")},
        {"conscience_passed", filtered("BOOL_AND", pg_member_bool("conscience_passed"), "CONSCIENCE_RESULT")},
        {"action_was_overridden", filtered("BOOL_OR", pg_member_bool("action_was_overridden"), "CONSCIENCE_RESULT")},
        {"entropy_passed", filtered("BOOL_AND", pg_member_bool("entropy_passed"), "CONSCIENCE_RESULT")},
        {"coherence_passed", filtered("BOOL_AND", pg_member_bool("coherence_passed"), "CONSCIENCE_RESULT")},
        {"optimization_veto_passed",
         filtered("BOOL_AND", pg_member_bool("optimization_veto_passed"), "CONSCIENCE_RESULT")},
        {"epistemic_humility_passed",
         filtered("BOOL_AND", pg_member_bool("epistemic_humility_passed"), "CONSCIENCE_RESULT")},
        {"selected_action", filtered("MAX", pg_member_text("action_executed"), "ACTION_RESULT")},
        {"action_success", filtered("BOOL_AND", pg_member_bool("success"), "ACTION_RESULT")},
        {"llm_calls", "MAX(cost_llm_calls)"},
        {"tokens_total", "MAX(cost_tokens)"},
        {"cost_usd", "MAX(cost_usd)"},
    };
    std::string out;
    for (const Item& item : items) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{} AS {}", item.expression, item.name);
    }
    return out;
  }();
  return list;
}

namespace {}  // namespace

// The instant is read as text and parsed here, so a column that can be read may still fail. That
// error carries the column's name and the refused text. There is no case for NULL, which
// optional_time settles before it gets here.
PgResultOr<common::UtcTime> pg_read_time(const PgRow& row, std::string_view column) {
  auto text = row.text(column);
  if (!text) return common::make_unexpected(std::move(text).error());
  auto parsed = common::sql::parse_sql_time(*text);
  if (!parsed)
    return common::make_unexpected(
        PgError(PgError::Conversion{std::string(column), fmt::format("not an instant: {}", *text)}));
  return *parsed;
}

// When several columns are bad, the order of the reads decides which one is reported: trace_level
// first, then the others as written.
common::Result<read::TraceSummary, std::string> pg_row_to_trace_summary(const PgRow& row) {
  read::TraceSummary s;
  PgColumns r(row);
  std::string level;
  r.text("trace_level", level);
  // Without this test a failed read would leave level empty, and the message would blame an
  // unknown variant instead of the column.
  if (!r.failed()) {
    auto parsed = trace::trace_level_from_str(level);
    if (!parsed) return common::make_unexpected(fmt::format("trace_level decode: unknown variant `{}`", level));
    s.trace_level = *parsed;
  }
  r.text("trace_id", s.trace_id);
  r.text("thought_id", s.thought_id);
  r.optional_text("task_id", s.task_id);
  r.text("agent_id_hash", s.agent_id_hash);
  r.optional_text("agent_name", s.agent_name);
  r.optional_text("agent_role", s.agent_role);
  r.optional_text("deployment_domain", s.deployment_domain);
  r.optional_text("deployment_type", s.deployment_type);
  r.time("started_at", s.started_at);
  r.time("completed_at", s.completed_at);
  r.text("schema_version", s.schema_version);
  // BOOL_AND is NULL when no row of the trace has a value. That reads as not verified, so a
  // missing result cannot pass for a verified signature.
  r.boolean_or("signature_verified", s.signature_verified, false);
  r.optional_text("cognitive_state", s.cognitive_state);
  r.optional_text("thought_type", s.thought_type);
  r.optional_int32("thought_depth", s.thought_depth);
  r.optional_real("csdma_plausibility_score", s.csdma_plausibility_score);
  r.optional_real("dsdma_domain_alignment", s.dsdma_domain_alignment);
  r.optional_text("dsdma_domain", s.dsdma_domain);
  r.optional_real("idma_k_eff", s.idma_k_eff);
  r.optional_real("idma_correlation_risk", s.idma_correlation_risk);
  r.optional_bool("idma_fragility_flag", s.idma_fragility_flag);
  r.optional_text("idma_phase", s.idma_phase);
  r.optional_bool("conscience_passed", s.conscience_passed);
  r.optional_bool("action_was_overridden", s.action_was_overridden);
  r.optional_bool("entropy_passed", s.entropy_passed);
  r.optional_bool("coherence_passed", s.coherence_passed);
  r.optional_bool("optimization_veto_passed", s.optimization_veto_passed);
  r.optional_bool("epistemic_humility_passed", s.epistemic_humility_passed);
  r.optional_text("selected_action", s.selected_action);
  r.optional_bool("action_success", s.action_success);
  r.optional_int32("llm_calls", s.llm_calls);
  r.optional_int32("tokens_total", s.tokens_total);
  r.optional_real("cost_usd", s.cost_usd);
  return r.finish(std::move(s));
}

// Values that need a second step (kind, level, source, attempt, payload) are read first, each
// followed by a test of failed(), so that the step does not run on a value that was not read. The
// plain columns after them need no such test, because PgColumns skips them once a read has failed.
common::Result<trace::TraceEventRow, std::string> pg_row_to_trace_event(const PgRow& row) {
  trace::TraceEventRow e;
  PgColumns r(row);
  std::string kind;
  r.text("event_type", kind);
  if (r.failed()) return r.finish(std::move(e));
  // Kinds outside the known list are stored as sent and read back as their
  // text, as on SQLite: one such row must not break every page holding it.
  e.event_type = trace::EventKind::from_wire_name(kind);
  std::string level;
  r.text("trace_level", level);
  if (r.failed()) return r.finish(std::move(e));
  auto parsed_level = trace::trace_level_from_str(level);
  if (!parsed_level) return common::make_unexpected(fmt::format("unknown trace_level: {}", level));
  e.trace_level = *parsed_level;
  std::string source;
  r.text("verification_source", source);
  if (r.failed()) return r.finish(std::move(e));
  auto parsed_source = trace::verification_source_from_str(source);
  if (!parsed_source)
    return common::make_unexpected(fmt::format("unknown verification_source in trace_events row: {}", source));
  e.verification_source = *parsed_source;
  std::int64_t attempt = 0;
  r.int64("attempt_index", attempt);
  if (r.failed()) return r.finish(std::move(e));
  // Tested before the cast to an unsigned type, which would turn -1 into 4294967295.
  if (attempt < 0)
    return common::make_unexpected(
        fmt::format("attempt_index {} negative \u2014 schema CHECK should have rejected", attempt));
  e.attempt_index = static_cast<std::uint32_t>(attempt);
  std::string payload;
  r.text("payload", payload);
  if (r.failed()) return r.finish(std::move(e));
  auto parsed_payload = common::json::parse(payload);
  if (!parsed_payload)
    return common::make_unexpected(fmt::format("decode column payload: {}", parsed_payload.error().to_string()));
  // Text that is not JSON fails the row, but JSON of another kind, such as an array, does not: the
  // payload then keeps its default value.
  if (common::json::Object* object = parsed_payload->if_object()) e.payload = std::move(*object);
  r.int64("event_id", e.event_id);
  r.text("trace_id", e.trace_id);
  r.text("thought_id", e.thought_id);
  r.optional_text("task_id", e.task_id);
  r.optional_text("step_point", e.step_point);
  r.time("ts", e.ts);
  r.optional_text("agent_name", e.agent_name);
  r.text("agent_id_hash", e.agent_id_hash);
  r.optional_text("cognitive_state", e.cognitive_state);
  r.optional_int32("cost_llm_calls", e.cost_llm_calls);
  r.optional_int32("cost_tokens", e.cost_tokens);
  r.optional_real("cost_usd", e.cost_usd);
  r.text("signature", e.signature);
  r.text("signing_key_id", e.signing_key_id);
  r.boolean("signature_verified", e.signature_verified);
  r.text("schema_version", e.schema_version);
  r.boolean("pii_scrubbed", e.pii_scrubbed);
  r.optional_text("original_content_hash", e.original_content_hash);
  r.optional_text("scrub_signature", e.scrub_signature);
  r.optional_text("scrub_key_id", e.scrub_key_id);
  r.optional_time("scrub_timestamp", e.scrub_timestamp);
  r.optional_text("agent_role", e.agent_role);
  r.optional_text("agent_template", e.agent_template);
  r.optional_text("deployment_domain", e.deployment_domain);
  r.optional_text("deployment_type", e.deployment_type);
  r.optional_text("deployment_region", e.deployment_region);
  r.optional_text("deployment_trust_mode", e.deployment_trust_mode);
  r.text("cohort_scope", e.cohort_scope);
  r.optional_text("cohort_target_id", e.cohort_target_id);
  return r.finish(std::move(e));
}

common::Result<read::LlmCallRow, std::string> pg_row_to_llm_call(const PgRow& row) {
  read::LlmCallRow c;
  PgColumns r(row);
  std::string kind;
  r.text("parent_event_type", kind);
  if (r.failed()) return r.finish(std::move(c));
  // A kind outside the known list is accepted here, while an unknown status a few lines below
  // fails the row.
  c.parent_event_type = trace::EventKind::from_wire_name(kind);
  std::string status;
  r.text("status", status);
  if (r.failed()) return r.finish(std::move(c));
  auto parsed_status = common::json::enum_from_name<derived::LlmCallStatus>(status);
  if (!parsed_status) return common::make_unexpected(fmt::format("unknown llm_call status: {}", status));
  c.status = *parsed_status;
  // Serves both attempt columns. A negative value is recorded with r.fail instead of being
  // returned, so the later reads are skipped and finish() reports it. The target is left alone in
  // that case, so a negative number does not reach the unsigned cast.
  auto attempt = [&](std::string_view column, std::uint32_t& out) {
    std::int64_t v = 0;
    r.int64(column, v);
    if (r.failed()) return;
    if (v < 0) return r.fail(fmt::format("{} {} negative", column, v));
    out = static_cast<std::uint32_t>(v);
  };
  attempt("parent_attempt_index", c.parent_attempt_index);
  attempt("attempt_index", c.attempt_index);
  r.text("trace_id", c.trace_id);
  r.text("thought_id", c.thought_id);
  r.optional_text("task_id", c.task_id);
  r.optional_int64("parent_event_id", c.parent_event_id);
  r.time("ts", c.ts);
  r.real("duration_ms", c.duration_ms);
  r.text("handler_name", c.handler_name);
  r.text("service_name", c.service_name);
  r.optional_text("model", c.model);
  r.optional_text("base_url", c.base_url);
  r.optional_text("response_model", c.response_model);
  r.optional_int32("prompt_tokens", c.prompt_tokens);
  r.optional_int32("completion_tokens", c.completion_tokens);
  r.optional_int32("prompt_bytes", c.prompt_bytes);
  r.optional_int32("completion_bytes", c.completion_bytes);
  r.optional_real("cost_usd", c.cost_usd);
  r.optional_text("error_class", c.error_class);
  r.optional_int32("attempt_count", c.attempt_count);
  r.optional_int32("retry_count", c.retry_count);
  r.optional_text("prompt_hash", c.prompt_hash);
  r.optional_text("prompt", c.prompt);
  r.optional_text("response_text", c.response_text);
  return r.finish(std::move(c));
}

}  // namespace daskor::store
