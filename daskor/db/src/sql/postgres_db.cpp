// The Db of the PostgreSQL backend: portable statements as they are, values
// bound through the PostgreSQL row binder, rows read through its reader.
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "columns/column_positions.hpp"
#include "common/overloaded.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_row_adapter.hpp"
#include "sql/postgres_db.hpp"

namespace daskor::db {

namespace {

// Lets callers ask DbError::violates for a rule without knowing the server's codes: 23505 becomes
// Constraint::unique. Any other state, or none at all, gives Constraint::none, which violates does
// not match.
Constraint postgres_constraint_of(const std::optional<std::string>& sqlstate) {
  if (!sqlstate) return Constraint::none;
  if (*sqlstate == "23505") return Constraint::unique;
  if (*sqlstate == "23503") return Constraint::foreign_key;
  if (*sqlstate == "23514") return Constraint::check;
  if (*sqlstate == "23502") return Constraint::not_null;
  return Constraint::none;
}

DbError postgres_statement_error(const PgError& error) {
  std::optional<std::string> state = error.sqlstate();
  // Worked out before `state` is moved: braced initializers run left to right, so a call placed
  // after the move would read a moved-from string and lose the constraint.
  const Constraint constraint = postgres_constraint_of(state);
  return DbError::Statement{error.message(), std::move(state), constraint};
}

// The binder owns the parameters and params() is only a view of them, so callers keep it in a
// local until the statement has run.
PgRowBinder postgres_binder_of(const SqlValues& values) {
  PgRowBinder binder;
  bind_values(values, binder);
  return binder;
}

// One row for the length of one visit. Its reader refers to the query's result and column
// positions, so a visitor must not keep the row.
class PgDbRow final : public DbRow {
 public:
  PgDbRow(const PgRow& row, ColumnPositions& positions) : reader_(row, positions) {}
  SqlDialect dialect() const noexcept override { return SqlDialect::postgres; }
  common::sql::RowReader& reader() noexcept override { return reader_; }
  // Expects the error this reader has just returned: take_error looks up the reader's last
  // failure, and a later failed read would replace it.
  DbError decode_error(const common::sql::RowError& error) override {
    return DbError::Decode{error.column, reader_.take_error(error).message()};
  }

 private:
  PgRowReader reader_;
};

// Runs statements on a connection it only refers to, which must outlive it. For each group of
// counted rows a flag remembers that a possible write still awaits the end of its transaction;
// commit, rollback or destruction adds the closing count and clears the flag.
class PgDb final : public Db {
 public:
  // `writes`: where the statements that may have written the key rows, or
  // the replicated rows, are counted (none for a borrowed connection's: the
  // listener's notification of their commit moves the stamp).
  explicit PgDb(PgConnection& connection, RowWriteCounts writes = {}) : connection_(connection), writes_(writes) {}
  // A write of the counted rows whose transaction may have committed since
  // it ran is counted again: a row another connection read before the
  // commit is not kept after it.
  ~PgDb() override { count_ended_writes(); }
  // A copy would carry the raised flags along and count the end of the same write twice.
  PgDb(const PgDb&) = delete;
  PgDb& operator=(const PgDb&) = delete;

  SqlDialect dialect() const noexcept override { return SqlDialect::postgres; }

  DbResult<std::int64_t> execute(std::string_view sql, const SqlValues& values) override {
    const PgRowBinder binder = postgres_binder_of(values);
    // Made before the statement runs and alive until the return, so it spans the whole call. The
    // flags are raised by then, even if the statement fails.
    const CountsRowWrites counted(counter_for(sql), sql);
    auto changed = connection_.execute(sql, binder.params());
    if (!changed) return common::make_unexpected(postgres_statement_error(changed.error()));
    return *changed;
  }

  DbResult<void> execute_batch(std::string_view native_sql) override {
    const CountsRowWrites counted(counter_for(native_sql), native_sql);
    auto done = connection_.execute_batch(native_sql);
    if (!done) return common::make_unexpected(postgres_statement_error(done.error()));
    return {};
  }

  DbResult<void> query(std::string_view sql, const SqlValues& values, const RowVisitor& visit) override {
    const PgRowBinder binder = postgres_binder_of(values);
    // Queries are checked as well, since a statement with RETURNING writes and gives rows. The
    // guard here also lives through the visits.
    const CountsRowWrites counted(counter_for(sql), sql);
    return visit_rows(connection_.query(sql, binder.params()), visit);
  }

  DbResult<void> query_kept(std::string_view name, std::string_view sql, const SqlValues& values,
                            const RowVisitor& visit) override {
    const PgRowBinder binder = postgres_binder_of(values);
    const CountsRowWrites counted(counter_for(sql), sql);
    return visit_rows(connection_.query_prepared(name, sql, binder.params()), visit);
  }

  // Takes the result by value, which keeps it alive while the rows and their readers refer to it.
  static DbResult<void> visit_rows(PgResultOr<PgResult> result, const RowVisitor& visit) {
    if (!result) return common::make_unexpected(postgres_statement_error(result.error()));
    // One for the whole result, outside the loop, so that a column found for one row need not be
    // searched for by name in the next.
    ColumnPositions positions;
    for (const PgRow& row : result->rows()) {
      positions.next_row();
      PgDbRow db_row(row, positions);
      // The visitor steers the walk: an error ends it and is returned unchanged, false ends it
      // early as a success, and true asks for the next row.
      auto more = visit(db_row);
      if (!more) return common::make_unexpected(std::move(more).error());
      if (!*more) break;
    }
    return {};
  }

  DbResult<void> begin() override {
    auto begun = connection_.execute_batch("BEGIN");
    if (!begun) return common::make_unexpected(postgres_statement_error(begun.error()));
    return {};
  }
  DbResult<void> commit() override {
    auto committed = connection_.commit();
    // Counted before the outcome is looked at: a commit can take effect on the server although its
    // reply is lost, so a failure here does not prove that the rows are unchanged.
    count_ended_writes();
    if (!committed) return common::make_unexpected(postgres_statement_error(committed.error()));
    return {};
  }
  void rollback_quietly() noexcept override {
    connection_.rollback_quietly();
    // Follows the rollback, once the transaction has been ended. Counting also clears the flags,
    // so the connection's next transaction starts without them.
    count_ended_writes();
  }

 private:
  // The counts for `sql`, of the rows it may write, noting that its
  // transaction's end counts them again.
  RowWriteCounts counter_for(std::string_view sql) noexcept {
    // A group stays null unless this Db counts it and the text may write it. The groups are tested
    // one by one because a statement can belong to several, and the null test comes first to spare
    // the text search.
    RowWriteCounts counts;
    if (writes_.key_rows != nullptr && may_write_key_rows(sql)) counts.key_rows = writes_.key_rows;
    if (writes_.replicated_rows != nullptr && may_write_replicated_rows(sql))
      counts.replicated_rows = writes_.replicated_rows;
    if (writes_.deny_list_rows != nullptr && may_write_deny_list_rows(sql))
      counts.deny_list_rows = writes_.deny_list_rows;
    // The flags are only raised here: an UPDATE followed by a SELECT must still leave its flag up
    // for the commit.
    key_rows_to_end_ = key_rows_to_end_ || counts.key_rows != nullptr;
    replicated_rows_to_end_ = replicated_rows_to_end_ || counts.replicated_rows != nullptr;
    deny_list_rows_to_end_ = deny_list_rows_to_end_ || counts.deny_list_rows != nullptr;
    return counts;
  }
  void count_ended_writes() noexcept {
    // exchange reads and clears in one step, so three writes in a transaction add one closing
    // count, and the destructor adds none after a commit. A raised flag implies a non-null
    // counter, as counter_for raises it only then.
    if (std::exchange(key_rows_to_end_, false)) writes_.key_rows->fetch_add(1, std::memory_order_acq_rel);
    if (std::exchange(replicated_rows_to_end_, false))
      writes_.replicated_rows->fetch_add(1, std::memory_order_acq_rel);
    if (std::exchange(deny_list_rows_to_end_, false)) writes_.deny_list_rows->fetch_add(1, std::memory_order_acq_rel);
  }

  PgConnection& connection_;
  const RowWriteCounts writes_;
  bool key_rows_to_end_ = false;
  bool replicated_rows_to_end_ = false;
  bool deny_list_rows_to_end_ = false;
};

// A connection in the lane's mode, or the Unavailable text of its failure.
common::Task<common::Result<PgLease, DbError>> lease_in(PgPool& pool, PoolGet mode) {
  // One request to the pool in this mode, the retrying helper in the other; either failure ends as
  // Unavailable, which carries no SQLSTATE.
  if (mode == PoolGet::single_attempt) {
    auto lease = co_await pool.get();
    if (!lease) co_return common::make_unexpected(DbError(DbError::Unavailable{lease.error().message()}));
    co_return std::move(*lease);
  }
  auto lease = co_await pool_get_with_retry(pool);
  if (!lease) co_return common::make_unexpected(DbError(DbError::Unavailable{lease.error().message()}));
  co_return std::move(*lease);
}

// Shares ownership of the backend, so that the pool and the counters its jobs point to last as
// long as the lane.
class PostgresLane final : public DbLane {
 public:
  PostgresLane(std::shared_ptr<PostgresBackend> backend, PoolGet mode) : backend_(std::move(backend)), mode_(mode) {}
  SqlDialect dialect() const noexcept override { return SqlDialect::postgres; }
  const KeyRowChanges* key_row_changes() const noexcept override { return &backend_->key_row_changes(); }

 protected:
  // The result says only whether a connection was obtained. Errors of statements go to the job
  // through its Db, and the job has to carry them out itself.
  common::Task<DbResult<void>> run_job(std::function<void(Db&)> job) override {
    auto lease = co_await lease_in(backend_->pool(), mode_);
    if (!lease) co_return common::make_unexpected(std::move(lease).error());
    auto body = [job = std::move(job),
                 writes = RowWriteCounts{&backend_->key_row_changes().local_writes(),
                                         &backend_->key_row_changes().replicated_writes(),
                                         &backend_->key_row_changes().deny_list_writes()}](PgConnection& connection) {
      // Destroyed as soon as the job is done, while the lease is still held; this gives the
      // closing count to a write that ran without an explicit commit.
      PgDb db(connection, writes);
      job(db);
      return true;
    };
    co_await lease->run(std::move(body));
    co_return DbResult<void>{};
  }

 private:
  std::shared_ptr<PostgresBackend> backend_;
  const PoolGet mode_;
};

}  // namespace

std::shared_ptr<DbLane> make_postgres_lane(std::shared_ptr<PostgresBackend> backend, PoolGet mode) {
  return std::make_shared<PostgresLane>(std::move(backend), mode);
}

// Without counters no flag is ever raised, so this Db counts nothing. The caller keeps the
// connection and must let it outlive the returned object.
std::unique_ptr<Db> borrow_db(PgConnection& connection) { return std::make_unique<PgDb>(connection); }

}  // namespace daskor::db
