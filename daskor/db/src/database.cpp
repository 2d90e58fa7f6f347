/*
 * Joins the SQLite and PostgreSQL backends behind one handle. Opening picks a backend by dialect;
 * the matching constructor builds the lanes over it and keeps backend and lanes together in one
 * State, from which the accessors answer. What needs the backend itself goes through the variant,
 * while the dialect is read from the lane. A separate path opens a backend with a shortened
 * migration series, takes the list of applied versions and stops its own runtime, without building
 * a handle.
 */
#include "daskor/db/database.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "daskor/db/migration.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace daskor::db {

struct Database::State {
  // The alternative's index follows SqlDialect: sqlite, postgres.
  std::variant<std::shared_ptr<SqliteBackend>, std::shared_ptr<PostgresBackend>> backend;
  std::shared_ptr<DbLane> lane;
  // On SQLite this is the same lane as `lane`, so callers can ask for it on either dialect; on
  // PostgreSQL it is a second lane over the same backend.
  std::shared_ptr<DbLane> single_attempt_lane;
};

Database::Database(std::shared_ptr<SqliteBackend> sqlite) {
  auto state = std::make_shared<State>();
  // Made from a copy of the pointer, and before the move into the variant, which leaves `sqlite`
  // null.
  state->lane = make_sqlite_lane(sqlite);
  state->single_attempt_lane = state->lane;
  state->backend = std::move(sqlite);
  state_ = std::move(state);
}

Database::Database(std::shared_ptr<PostgresBackend> postgres) {
  auto state = std::make_shared<State>();
  state->lane = make_postgres_lane(postgres, PoolGet::retrying);
  state->single_attempt_lane = make_postgres_lane(postgres, PoolGet::single_attempt);
  state->backend = std::move(postgres);
  state_ = std::move(state);
}

SqlDialect Database::dialect() const noexcept { return state_->lane->dialect(); }

const std::shared_ptr<DbLane>& Database::lane() const noexcept { return state_->lane; }
const std::shared_ptr<DbLane>& Database::single_attempt_lane() const noexcept { return state_->single_attempt_lane; }

const MigrationTiming& Database::opened_migrations() const noexcept {
  return std::visit([](const auto& backend) -> const MigrationTiming& { return backend->opened_migrations(); },
                    state_->backend);
}

bool Database::in_memory() const noexcept {
  // get_if gives null when the variant holds PostgreSQL, which then answers false.
  const auto* sqlite = std::get_if<std::shared_ptr<SqliteBackend>>(&state_->backend);
  return sqlite != nullptr && (*sqlite)->in_memory();
}

void Database::close() const {
  std::visit([](const auto& backend) { backend->close(); }, state_->backend);
}

// `in_memory` reaches only the SQLite open and `given_up` only the PostgreSQL one.
common::Task<common::Result<Database, StoreError>> open_database(std::shared_ptr<common::Runtime> runtime,
                                                                 std::string dsn, SqlDialect dialect, bool in_memory,
                                                                 GivenUp given_up) {
  if (dialect == SqlDialect::sqlite) {
    auto opened = co_await open_sqlite_backend(std::move(runtime), std::move(dsn), in_memory);
    if (!opened) co_return common::make_unexpected(std::move(opened).error());
    co_return Database(std::move(*opened));
  }
  auto opened = co_await open_postgres_backend(std::move(runtime), std::move(dsn), migrations_postgres(), {},
                                              std::move(given_up));
  if (!opened) co_return common::make_unexpected(std::move(opened).error());
  co_return Database(std::move(*opened));
}

std::string open_failure_text(SqlDialect dialect, const StoreError& error) {
  return dialect == SqlDialect::sqlite ? sqlite_open_failure_text(error) : postgres_open_failure_text(error);
}

namespace {

// The bound is inclusive: of versions 1, 3 and 4, a bound of 3 keeps 1 and 3; no bound keeps all.
// A bound below a version the database already has makes the run fail, since the runner refuses
// applied versions its series lacks.
MigrationRunner series_up_to(const MigrationRunner& full, std::optional<std::int32_t> last_version) {
  std::vector<Migration> kept;
  for (const Migration& m : full.migrations())
    if (!last_version || m.version <= *last_version) kept.push_back(m);
  return MigrationRunner(std::move(kept));
}

}  // namespace

// Blocks until the open ends. The text lists what this call applied, such as "1,3", and is empty
// when nothing was pending.
common::Result<std::string, StoreError> migrate_database(std::string_view dsn, SqlDialect dialect,
                                                         std::optional<std::int32_t> last_version) {
  // The backends' own opens, so that the run is the one an engine makes
  // (pragmas, advisory lock, where the history table is found), with the
  // series cut short.
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  common::Result<std::string, StoreError> outcome;
  if (dialect == SqlDialect::postgres) {
    auto opened = runtime->block_on(
        open_postgres_backend(runtime, std::string(dsn), series_up_to(migrations_postgres(), last_version)));
    if (opened) {
      outcome = (*opened)->opened_migrations().applied_versions;
      (*opened)->close();
    } else {
      outcome = common::make_unexpected(std::move(opened).error());
    }
  } else {
    auto opened = SqliteBackend::open(runtime, dsn, false, series_up_to(migrations_sqlite(), last_version));
    if (opened) {
      outcome = (*opened)->opened_migrations().applied_versions;
    } else {
      outcome = common::make_unexpected(std::move(opened).error());
    }
  }
  // Runs after success and failure alike, once `opened` has left its scope and dropped its backend
  // pointer.
  runtime->shutdown();
  return outcome;
}

}  // namespace daskor::db
