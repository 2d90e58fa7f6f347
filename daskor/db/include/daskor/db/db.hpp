// Db: one database connection as a storage operation sees it, the same on
// SQLite and PostgreSQL, so that each operation is written once.
//
//   common::Task<DbResult<std::optional<Goal>>> get_goal(DbLane& lane, std::string id) {
//     co_return co_await lane.run([id = std::move(id)](Db& db) {
//       SqlValues p;
//       p.text(id);
//       return db.query_optional<Goal>("SELECT goal_id, ... FROM vistrel.goals WHERE goal_id = $1", p);
//     });
//   }
//
// Statements are written in one portable text: PostgreSQL's, with "$n"
// placeholders and schema-qualified tables. SQLite runs them as
// sqlite_statement_text() translates them (its "?n" placeholders, its table
// names, no casts); a statement whose dialects differ by more than that asks
// db.dialect() and keeps the difference in a small piece of its own.
//
// Values are bound through SqlValues, the record layer's RowBinder, and rows
// are read through the record layer's RowReader (common/sql_row.hpp,
// common/record_sql.hpp): a record binds and reads itself from its
// description, a hand-mapped row uses the same calls. A row's columns are
// resolved by name once per statement; later rows read them by position.
//
// Ownership: a Db is lent to a body for the time of that body only; a body
// must not keep it. A DbLane is made by the Database it serves (database.hpp).
// Thread-safety: a Db is used by one body on its lane's thread; a DbLane may
// be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/record_sql.hpp"
#include "common/result.hpp"
#include "common/sql_row.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/db/sql_dialect.hpp"

namespace daskor::db {

// The tables of the directory's key rows: a key's row and its revocations,
// from which a key's standing is judged.
inline constexpr std::array<std::string_view, 2> kKeyRowTables = {"federation_keys", "federation_revocations"};

// Whether `sql` may have written one of kKeyRowTables: it names one and does
// not begin with SELECT.
bool may_write_key_rows(std::string_view sql) noexcept;

// The tables of the records a directory offers its replication peers, one
// a record kind: what a listing of them offers changes only with a write of
// one of them.
inline constexpr std::array<std::string_view, 13> kReplicatedTables = {
    "federation_keys",
    "federation_attestations",
    "federation_revocations",
    "federation_identity_occurrences",
    "federation_families",
    "federation_communities",
    "federation_identity_occurrence_revocations",
    "federation_family_membership_revocations",
    "federation_community_membership_revocations",
    "federation_location_proofs",
    "federation_organizations",
    "federation_org_memberships",
    "federation_partner_records",
};

// Whether `sql` may have written one of kReplicatedTables (as
// may_write_key_rows for its tables).
bool may_write_replicated_rows(std::string_view sql) noexcept;

// The table of the mesh transport's deny-list: its rules are looked at on
// every send and every link a peer identifies on.
inline constexpr std::array<std::string_view, 1> kDenyListTables = {"blackhole_rules"};

// Whether `sql` may have written one of kDenyListTables (as
// may_write_key_rows for its tables).
bool may_write_deny_list_rows(std::string_view sql) noexcept;

// Where a cache of the key rows (kKeyRowTables) in this process stands
// against the database's writes: a row read between two equal stamps may be
// kept while the stamp stays as it was, and no longer. `local` moves with
// every statement of this process that may have written the rows
// (may_write_key_rows), once it has run, committed or not; `shared` with what
// tells it of the other writers' (SQLite: any other connection's commit to
// the file, an engine's or not; PostgreSQL: a notification of a change
// committed elsewhere).
struct KeyRowStamp {
  std::uint64_t local = 0;
  std::uint64_t shared = 0;
  bool operator==(const KeyRowStamp&) const = default;
};

// A database's stamps for a cache of its key rows, and for a listing of its
// replicated rows.
// Thread-safety: stamp() may be called from any thread.
class KeyRowChanges {
 public:
  virtual ~KeyRowChanges() = default;
  // The stamp now; none while no row may be kept at all (on SQLite, a
  // commit of another connection came that the lane has not looked at yet,
  // or the file's commits cannot be watched; PostgreSQL's listener is not
  // connected).
  virtual std::optional<KeyRowStamp> stamp() const noexcept = 0;
  // The same for the rows of kReplicatedTables, for a listing of them kept
  // while it stands: `local` moves with every statement of this process that
  // may have written them (may_write_replicated_rows), `shared` is stamp()'s
  // (on PostgreSQL the notifications tell only of the key rows: another
  // engine's write of the other tables moves no stamp).
  virtual std::optional<KeyRowStamp> replicated_rows_stamp() const noexcept = 0;
  // The same for the deny-list's rules (kDenyListTables), for the rules a
  // look-up of the send path keeps: `local` moves with every statement of
  // this process that may have written them (may_write_deny_list_rows),
  // `shared` is stamp()'s (on PostgreSQL the triggers of the rules' table
  // notify on the key rows' channel as well, for a rule added, removed or
  // revised, not for a hit counted).
  virtual std::optional<KeyRowStamp> deny_list_stamp() const noexcept = 0;
};

// Where a lane counts the statements that may have written the rows of a
// stamp (KeyRowStamp::local): the key rows', the replicated rows' and the
// deny-list's counts; null counts nothing.
struct RowWriteCounts {
  std::atomic<std::uint64_t>* key_rows = nullptr;
  std::atomic<std::uint64_t>* replicated_rows = nullptr;
  std::atomic<std::uint64_t>* deny_list_rows = nullptr;
};

// Counts the statement it is made for once it has run, in each count of
// rows that statement may have written.
class CountsRowWrites {
 public:
  CountsRowWrites(RowWriteCounts counts, std::string_view sql) noexcept
      : key_rows_(counts.key_rows != nullptr && may_write_key_rows(sql) ? counts.key_rows : nullptr),
        replicated_rows_(counts.replicated_rows != nullptr && may_write_replicated_rows(sql) ? counts.replicated_rows
                                                                                             : nullptr),
        deny_list_rows_(counts.deny_list_rows != nullptr && may_write_deny_list_rows(sql) ? counts.deny_list_rows
                                                                                          : nullptr) {}
  ~CountsRowWrites() {
    if (key_rows_ != nullptr) key_rows_->fetch_add(1, std::memory_order_acq_rel);
    if (replicated_rows_ != nullptr) replicated_rows_->fetch_add(1, std::memory_order_acq_rel);
    if (deny_list_rows_ != nullptr) deny_list_rows_->fetch_add(1, std::memory_order_acq_rel);
  }
  CountsRowWrites(const CountsRowWrites&) = delete;
  CountsRowWrites& operator=(const CountsRowWrites&) = delete;

 private:
  std::atomic<std::uint64_t>* const key_rows_;
  std::atomic<std::uint64_t>* const replicated_rows_;
  std::atomic<std::uint64_t>* const deny_list_rows_;
};

// Which integrity rule a refused statement broke, as both dialects report it
// (SQLite's extended result code, PostgreSQL's SQLSTATE class 23).
enum class Constraint : std::uint8_t { none, unique, foreign_key, check, not_null };

struct DbErrorCases {
  // The database failed or refused a statement; the text is the backend's own.
  struct Statement {
    static constexpr std::string_view kind = "db_statement";
    std::string text;
    std::optional<std::string> sqlstate;  // PostgreSQL only
    Constraint constraint = Constraint::none;
    std::string message() const { return text; }
  };
  // No connection could be had: the PostgreSQL pool's failure, after its
  // retries or at its one attempt, as the lane's mode has it (database.hpp).
  struct Unavailable {
    static constexpr std::string_view kind = "db_unavailable";
    std::string text;
    std::string message() const { return text; }
  };
  // A row did not read as its mapping expects; the text names the column.
  struct Decode {
    static constexpr std::string_view kind = "db_decode";
    std::string column;
    std::string text;
    std::string message() const { return text; }
  };
  // A statement that must return a row returned none.
  struct NoRows {
    static constexpr std::string_view kind = "db_no_rows";
    std::string message() const { return "query returned no rows"; }
  };
};

class DbError : public DbErrorCases,
                public common::ErrorCases<DbErrorCases::Statement, DbErrorCases::Unavailable, DbErrorCases::Decode,
                                          DbErrorCases::NoRows> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;

  // Whether a refused statement broke `rule`.
  bool violates(Constraint rule) const noexcept;
  // PostgreSQL's SQLSTATE, when the server gave one.
  std::optional<std::string> sqlstate() const;
};

template <class T>
using DbResult = common::Result<T, DbError>;

// The cause an operation quotes: SQLite's text, or PostgreSQL's primary
// message without its severity and the DETAIL and HINT lines below it (the
// server's words, which stay stable where the rest names values).
std::string statement_cause(const DbError& error);

// The values of one statement in placeholder order. As a RowBinder it takes a
// record's row (common::sql::bind_row); the calls below add single values.
// Every add returns the placeholder of the value just added ("$3"), for
// statements that are put together from optional clauses.
class SqlValues final : public common::sql::RowBinder {
 public:
  // A list of text: a JSON array on SQLite, text[] on PostgreSQL.
  struct TextList {
    std::vector<std::string> items;
  };
  // A JSON document: text on SQLite, jsonb on PostgreSQL.
  struct Json {
    std::string text;
  };
  // An instant kept to the microsecond (finer digits are cut when it is
  // added): PostgreSQL's timestamptz holds it as it is, SQLite's text takes
  // the fixed-width form sqlite_instant_text() writes, whose text order is
  // instant order.
  struct Instant {
    common::UtcTime at;
  };
  using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, std::vector<std::uint8_t>,
                             common::UtcTime, TextList, Json, Instant>;

  // How time() and a record's instants are bound: in the frame's timestamp
  // form (whole milliseconds on SQLite), or as Instants.
  enum class Times : std::uint8_t { frame, microseconds };

  SqlValues() = default;
  explicit SqlValues(Times times) : times_(times) {}

  std::string null();
  std::string int64(std::int64_t value);
  std::string real(double value);
  std::string boolean(bool value);
  std::string text(std::string value);
  std::string blob(std::span<const std::uint8_t> value);
  std::string time(const common::UtcTime& value);
  // An Instant, whatever Times says.
  std::string instant(const common::UtcTime& value);
  std::string text_list(std::vector<std::string> items);
  std::string json(std::string json_text);
  // NULL for none.
  std::string optional_text(const std::optional<std::string>& value);
  std::string optional_int64(const std::optional<std::int64_t>& value);
  std::string optional_time(const std::optional<common::UtcTime>& value);
  std::string optional_instant(const std::optional<common::UtcTime>& value);

  std::span<const Value> values() const noexcept { return values_; }
  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  // The placeholder of the next value to be added.
  std::string next_placeholder() const;

  common::sql::RowResult<void> bind_null(std::string_view column) override;
  common::sql::RowResult<void> bind_int64(std::string_view column, std::int64_t value) override;
  common::sql::RowResult<void> bind_double(std::string_view column, double value) override;
  common::sql::RowResult<void> bind_text(std::string_view column, std::string_view value) override;
  common::sql::RowResult<void> bind_blob(std::string_view column, std::span<const std::uint8_t> value) override;
  common::sql::RowResult<void> bind_bool(std::string_view column, bool value) override;
  common::sql::RowResult<void> bind_time(std::string_view column, const common::UtcTime& value) override;
  common::sql::RowResult<void> bind_json(std::string_view column, std::string_view json_text) override;
  common::sql::RowResult<void> bind_text_list(std::string_view column, std::span<const std::string> items) override;

 private:
  std::string added();
  std::vector<Value> values_;
  Times times_ = Times::frame;
};

// One row of a result, read through the record layer's RowReader: a record
// reads itself from its description (record<T>()), a hand-written mapping
// reads single columns. Every failure is a DbError that names the column.
class DbRow {
 public:
  virtual ~DbRow() = default;

  // The dialect of the statement the row came from, for a mapping whose
  // refusal each dialect words its own way.
  virtual SqlDialect dialect() const noexcept = 0;
  // The reader record mappings take (common::sql::read_row).
  virtual common::sql::RowReader& reader() noexcept = 0;
  // The DbError of a RowError that a read through reader() returned: the
  // dialect's own failure text when a read failed, else the mapping's.
  virtual DbError decode_error(const common::sql::RowError& error) = 0;

  template <common::json::IsRecord T>
  DbResult<T> record() {
    auto read = common::sql::read_row<T>(reader());
    if (!read) return common::make_unexpected(decode_error(read.error()));
    return std::move(*read);
  }

  DbResult<bool> is_null(std::string_view column);
  DbResult<std::string> text(std::string_view column);
  DbResult<std::optional<std::string>> optional_text(std::string_view column);
  DbResult<std::int64_t> int64(std::string_view column);
  DbResult<std::optional<std::int64_t>> optional_int64(std::string_view column);
  DbResult<double> real(std::string_view column);
  DbResult<std::optional<double>> optional_real(std::string_view column);
  DbResult<bool> boolean(std::string_view column);
  DbResult<std::optional<bool>> optional_boolean(std::string_view column);
  DbResult<std::vector<std::uint8_t>> blob(std::string_view column);
  DbResult<std::optional<std::vector<std::uint8_t>>> optional_blob(std::string_view column);
  DbResult<common::UtcTime> time(std::string_view column);
  DbResult<std::optional<common::UtcTime>> optional_time(std::string_view column);
  DbResult<std::vector<std::string>> text_list(std::string_view column);
  // The column's JSON text.
  DbResult<std::string> json(std::string_view column);
};

// Reads a row's columns in turn and keeps the first failure; once a read has
// failed, later reads do nothing, so a hand-written mapping reads in its
// fixed order and reports the first column that failed.
class DbColumns {
 public:
  explicit DbColumns(DbRow& row) : row_(row) {}

  bool failed() const noexcept { return error_.has_value(); }
  const std::optional<DbError>& error() const noexcept { return error_; }

  template <class T>
  void read(DbResult<T> (DbRow::*reader)(std::string_view), std::string_view column, T& out) {
    if (!error_) keep((row_.*reader)(column), out);
  }
  void int64(std::string_view column, std::int64_t& out) { read(&DbRow::int64, column, out); }
  void real(std::string_view column, double& out) { read(&DbRow::real, column, out); }
  void text(std::string_view column, std::string& out) { read(&DbRow::text, column, out); }
  void optional_text(std::string_view column, std::optional<std::string>& out) {
    read(&DbRow::optional_text, column, out);
  }
  void blob(std::string_view column, std::vector<std::uint8_t>& out) { read(&DbRow::blob, column, out); }
  void time(std::string_view column, common::UtcTime& out) { read(&DbRow::time, column, out); }
  // Runs read() unless a read failed before; keeps its value or its failure.
  template <class T, class Read>
  void take(T& out, Read&& read) {
    if (!error_) keep(read(), out);
  }
  // The mapped value, or the first failure.
  template <class T>
  DbResult<T> finish(T value) {
    if (error_) return common::make_unexpected(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  void keep(DbResult<T> value, T& out) {
    if (!value) {
      error_ = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }

  DbRow& row_;
  std::optional<DbError> error_;
};

// Called once per row; returning false stops the query early.
using RowVisitor = std::function<DbResult<bool>(DbRow&)>;

class Db {
 public:
  virtual ~Db() = default;

  virtual SqlDialect dialect() const noexcept = 0;

  // Runs one statement (portable text); the number of rows it changed.
  virtual DbResult<std::int64_t> execute(std::string_view sql, const SqlValues& values) = 0;
  DbResult<std::int64_t> execute(std::string_view sql) { return execute(sql, SqlValues()); }
  // Runs several statements without values, in the dialect's own text.
  virtual DbResult<void> execute_batch(std::string_view native_sql) = 0;
  // Runs a query and hands each row to `visit` in order.
  virtual DbResult<void> query(std::string_view sql, const SqlValues& values, const RowVisitor& visit) = 0;
  // As query, for a statement run often whose planning costs more than its
  // run (a key's read on every write under it): PostgreSQL prepares it under
  // `name` once per connection and executes it by name after that; a name
  // stands for one statement text and one list of value types. Elsewhere it
  // is query.
  virtual DbResult<void> query_kept(std::string_view name, std::string_view sql, const SqlValues& values,
                                    const RowVisitor& visit) {
    (void)name;
    return query(sql, values, visit);
  }

  // A transaction on this connection: begin, then commit or roll back.
  virtual DbResult<void> begin() = 0;
  virtual DbResult<void> commit() = 0;
  virtual void rollback_quietly() noexcept = 0;

  // Every row mapped by `map(DbRow&) -> DbResult<T>` (or T's description).
  template <class T, class Map>
  DbResult<std::vector<T>> query_list(std::string_view sql, const SqlValues& values, Map&& map);
  template <common::json::IsRecord T>
  DbResult<std::vector<T>> query_list(std::string_view sql, const SqlValues& values) {
    return query_list<T>(sql, values, [](DbRow& r) { return r.record<T>(); });
  }
  // The first row, if any.
  template <class T, class Map>
  DbResult<std::optional<T>> query_optional(std::string_view sql, const SqlValues& values, Map&& map);
  template <common::json::IsRecord T>
  DbResult<std::optional<T>> query_optional(std::string_view sql, const SqlValues& values) {
    return query_optional<T>(sql, values, [](DbRow& r) { return r.record<T>(); });
  }
  // The first row, if any, of a statement kept as query_kept keeps it.
  template <class T, class Map>
  DbResult<std::optional<T>> query_optional_kept(std::string_view name, std::string_view sql,
                                                 const SqlValues& values, Map&& map);
  // The first row; NoRows when there is none.
  template <class T, class Map>
  DbResult<T> query_one(std::string_view sql, const SqlValues& values, Map&& map);

  // body(Db&) -> DbResult-like inside one transaction: committed when it
  // succeeds, rolled back when it fails. A failed begin is
  // on_begin(const DbError&), a failed commit on_commit(const DbError&), each
  // the error of body's result; without them R must hold a
  // DbError-convertible error.
  template <class Body, class OnBegin, class OnCommit>
  auto transaction(Body&& body, OnBegin&& on_begin, OnCommit&& on_commit) -> std::invoke_result_t<Body&, Db&>;
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, Db&> {
    auto same = [](const DbError& e) { return e; };
    return transaction(std::forward<Body>(body), same, same);
  }
};

namespace detail {
// What DbLane::run(body, to_error) answers for a body that answers R: R
// itself, or Result<T, E> in place of DbResult<T>.
template <class R, class E>
struct LaneOutcome {
  using type = R;
};
template <class T, class E>
struct LaneOutcome<DbResult<T>, E> {
  using type = common::Result<T, E>;
};
}  // namespace detail

template <class R, class ToError>
using LaneOutcome = typename detail::LaneOutcome<R, std::invoke_result_t<ToError&, const DbError&>>::type;

// Where a store runs its bodies: SQLite's lane with the one connection, or a
// connection from the PostgreSQL pool on the pool's lane.
class DbLane {
 public:
  virtual ~DbLane() = default;
  virtual SqlDialect dialect() const noexcept = 0;

  // The stamps of this lane's database for a cache of its key rows in this
  // process (KeyRowChanges); null where no row may ever be kept.
  virtual const KeyRowChanges* key_row_changes() const noexcept { return nullptr; }

  // Runs body(Db&) with a connection; its result, or Unavailable when no
  // connection could be had. Throws common::RuntimeShutDown once the runtime
  // has shut down, as the lanes do.
  template <class Body>
  common::Task<DbResult<std::invoke_result_t<Body&, Db&>>> run(Body body);

  // The same run with its outcome in a group's own error: a lane that gave
  // no connection becomes `to_error(const DbError&)`, and so does the body's
  // own DbError when the body answers a DbResult (a body that answers the
  // group's result keeps its errors). The one place where a lane's outcome
  // is unwrapped:
  //
  //   co_return co_await lane_->run(std::move(body), outbound_unavailable);
  template <class Body, class ToError>
  common::Task<LaneOutcome<std::invoke_result_t<Body&, Db&>, ToError>> run(Body body, ToError to_error);

 protected:
  // Runs job(Db&) on the lane; Unavailable when no connection could be had.
  virtual common::Task<DbResult<void>> run_job(std::function<void(Db&)> job) = 0;
};

// Hands each value to `binder` in order, as the record layer would bind it;
// each dialect's binder gives it that dialect's form.
void bind_values(const SqlValues& values, common::sql::RowBinder& binder);

// ---------------------------------------------------------------------------
// Template bodies.

template <class T, class Map>
DbResult<std::vector<T>> Db::query_list(std::string_view sql, const SqlValues& values, Map&& map) {
  std::vector<T> rows;
  auto ran = query(sql, values, [&](DbRow& row) -> DbResult<bool> {
    auto value = map(row);
    if (!value) return common::make_unexpected(std::move(value).error());
    rows.push_back(std::move(*value));
    return true;
  });
  if (!ran) return common::make_unexpected(std::move(ran).error());
  return rows;
}

namespace detail {
// The first row `run(visit)` hands over, mapped by `map`.
template <class T, class Map, class Run>
DbResult<std::optional<T>> first_row(Map& map, Run&& run) {
  std::optional<T> first;
  auto ran = run([&](DbRow& row) -> DbResult<bool> {
    auto value = map(row);
    if (!value) return common::make_unexpected(std::move(value).error());
    first.emplace(std::move(*value));
    return false;
  });
  if (!ran) return common::make_unexpected(std::move(ran).error());
  return first;
}
}  // namespace detail

template <class T, class Map>
DbResult<std::optional<T>> Db::query_optional(std::string_view sql, const SqlValues& values, Map&& map) {
  return detail::first_row<T>(map, [&](const RowVisitor& visit) { return query(sql, values, visit); });
}

template <class T, class Map>
DbResult<std::optional<T>> Db::query_optional_kept(std::string_view name, std::string_view sql,
                                                   const SqlValues& values, Map&& map) {
  return detail::first_row<T>(map, [&](const RowVisitor& visit) { return query_kept(name, sql, values, visit); });
}

template <class T, class Map>
DbResult<T> Db::query_one(std::string_view sql, const SqlValues& values, Map&& map) {
  auto found = query_optional<T>(sql, values, std::forward<Map>(map));
  if (!found) return common::make_unexpected(std::move(found).error());
  if (!*found) return common::make_unexpected(DbError(DbError::NoRows{}));
  return std::move(**found);
}

template <class Body, class OnBegin, class OnCommit>
auto Db::transaction(Body&& body, OnBegin&& on_begin, OnCommit&& on_commit) -> std::invoke_result_t<Body&, Db&> {
  using R = std::invoke_result_t<Body&, Db&>;
  if (auto begun = begin(); !begun) return R(common::make_unexpected(on_begin(begun.error())));
  R outcome = body(*this);
  if (!outcome) {
    rollback_quietly();
    return outcome;
  }
  if (auto committed = commit(); !committed) {
    rollback_quietly();
    return R(common::make_unexpected(on_commit(committed.error())));
  }
  return outcome;
}

template <class Body>
common::Task<DbResult<std::invoke_result_t<Body&, Db&>>> DbLane::run(Body body) {
  using R = std::invoke_result_t<Body&, Db&>;
  // Shared with the job, which may outlive an awaiting task that goes away
  // while the job runs.
  struct State {
    Body body;
    std::optional<R> out;
  };
  auto state = std::make_shared<State>(State{std::move(body), std::nullopt});
  // Made in a statement of its own: g++ 12 destroys twice a capturing lambda
  // made inside a co_await expression.
  std::function<void(Db&)> job = [state](Db& db) { state->out.emplace(state->body(db)); };
  auto ran = co_await run_job(std::move(job));
  if (!ran) co_return common::make_unexpected(std::move(ran).error());
  co_return std::move(*state->out);
}

template <class Body, class ToError>
common::Task<LaneOutcome<std::invoke_result_t<Body&, Db&>, ToError>> DbLane::run(Body body, ToError to_error) {
  using R = std::invoke_result_t<Body&, Db&>;
  using Out = LaneOutcome<R, ToError>;
  auto ran = co_await run(std::move(body));
  if (!ran) co_return Out(common::make_unexpected(to_error(ran.error())));
  if constexpr (std::is_same_v<Out, R>) {
    co_return std::move(*ran);
  } else {
    if (!*ran) co_return Out(common::make_unexpected(to_error(ran->error())));
    if constexpr (std::is_void_v<typename Out::value_type>)
      co_return Out();
    else
      co_return Out(std::move(**ran));
  }
}

}  // namespace daskor::db
