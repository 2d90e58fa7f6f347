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
  const Constraint constraint = postgres_constraint_of(state);
  return DbError::Statement{error.message(), std::move(state), constraint};
}

PgRowBinder postgres_binder_of(const SqlValues& values) {
  PgRowBinder binder;
  bind_values(values, binder);
  return binder;
}

class PgDbRow final : public DbRow {
 public:
  PgDbRow(const PgRow& row, ColumnPositions& positions) : reader_(row, positions) {}
  SqlDialect dialect() const noexcept override { return SqlDialect::postgres; }
  common::sql::RowReader& reader() noexcept override { return reader_; }
  DbError decode_error(const common::sql::RowError& error) override {
    return DbError::Decode{error.column, reader_.take_error(error).message()};
  }

 private:
  PgRowReader reader_;
};

class PgDb final : public Db {
 public:
  explicit PgDb(PgConnection& connection) : connection_(connection) {}

  SqlDialect dialect() const noexcept override { return SqlDialect::postgres; }

  DbResult<std::int64_t> execute(std::string_view sql, const SqlValues& values) override {
    const PgRowBinder binder = postgres_binder_of(values);
    auto changed = connection_.execute(sql, binder.params());
    if (!changed) return common::make_unexpected(postgres_statement_error(changed.error()));
    return *changed;
  }

  DbResult<void> execute_batch(std::string_view native_sql) override {
    auto done = connection_.execute_batch(native_sql);
    if (!done) return common::make_unexpected(postgres_statement_error(done.error()));
    return {};
  }

  DbResult<void> query(std::string_view sql, const SqlValues& values, const RowVisitor& visit) override {
    const PgRowBinder binder = postgres_binder_of(values);
    return visit_rows(connection_.query(sql, binder.params()), visit);
  }

  DbResult<void> query_kept(std::string_view name, std::string_view sql, const SqlValues& values,
                            const RowVisitor& visit) override {
    const PgRowBinder binder = postgres_binder_of(values);
    return visit_rows(connection_.query_prepared(name, sql, binder.params()), visit);
  }

  static DbResult<void> visit_rows(PgResultOr<PgResult> result, const RowVisitor& visit) {
    if (!result) return common::make_unexpected(postgres_statement_error(result.error()));
    ColumnPositions positions;
    for (const PgRow& row : result->rows()) {
      positions.next_row();
      PgDbRow db_row(row, positions);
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
    if (!committed) return common::make_unexpected(postgres_statement_error(committed.error()));
    return {};
  }
  void rollback_quietly() noexcept override { connection_.rollback_quietly(); }

 private:
  PgConnection& connection_;
};

// A connection in the lane's mode, or the Unavailable text of its failure.
common::Task<common::Result<PgLease, DbError>> lease_in(PgPool& pool, PoolGet mode) {
  if (mode == PoolGet::single_attempt) {
    auto lease = co_await pool.get();
    if (!lease) co_return common::make_unexpected(DbError(DbError::Unavailable{lease.error().message()}));
    co_return std::move(*lease);
  }
  auto lease = co_await pool_get_with_retry(pool);
  if (!lease) co_return common::make_unexpected(DbError(DbError::Unavailable{lease.error().message()}));
  co_return std::move(*lease);
}

class PostgresLane final : public DbLane {
 public:
  PostgresLane(std::shared_ptr<PostgresBackend> backend, PoolGet mode) : backend_(std::move(backend)), mode_(mode) {}
  SqlDialect dialect() const noexcept override { return SqlDialect::postgres; }

 protected:
  common::Task<DbResult<void>> run_job(std::function<void(Db&)> job) override {
    auto lease = co_await lease_in(backend_->pool(), mode_);
    if (!lease) co_return common::make_unexpected(std::move(lease).error());
    auto body = [job = std::move(job)](PgConnection& connection) {
      PgDb db(connection);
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

std::unique_ptr<Db> borrow_db(PgConnection& connection) { return std::make_unique<PgDb>(connection); }

}  // namespace daskor::db
