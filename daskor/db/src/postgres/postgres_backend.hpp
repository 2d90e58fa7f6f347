// The PostgreSQL backend: its open (DSN check, schema migration under a
// cross-process lock, the connection pool) and the frame its operations run
// in (connection acquisition with retry, failure texts).
//
//   auto backend = co_await open_postgres_backend(runtime, "postgresql://u@db/x");
//   if (!backend) throw std::runtime_error(postgres_open_failure_text(backend.error()));
//   auto lease = co_await pool_get_with_retry((*backend)->pool());
//   if (!lease) return lease.error();     // "backend: pool get (after 4 attempts): ..."
//   co_await lease->run([](PgConnection& c) { ... });
//
// The open, in order:
//   1. connect: the DSN must parse (libpq's parser); the pool is set up and
//      connects nothing yet. Failures are Backend errors "dsn parse: {}" and
//      "pool create: {}".
//   2. run_migrations: one dedicated connection outside the pool takes the
//      session advisory lock kMigrationLockKey (waiting for it without a
//      time-out, so that processes opening one database migrate one after
//      another), runs the migration series with the history table
//      daskor_schema_history (unqualified: the connection's first schema,
//      normally public), appends the timing log line with backend "postgres",
//      releases the lock and closes. Failures are Migration errors:
//      "dedicated connect: {}", then describe_with_sqlstate's texts with the
//      context "acquire advisory lock", and without a context for the run.
// The engine reports a failed open as postgres_open_failure_text does:
// "connect: backend: dsn parse: ..." or "migrations: acquire advisory lock:
// ...", "migrations: [42601] `error applying migration V2__broken`, ...".
//
// Logs (target daskor::store::postgres): INFO "daskor: migration phase begin
// (advisory lock acquired)" with lock_id, INFO "daskor: migration phase
// complete", WARN "migration-lock connection terminated" with error when the
// dedicated connection broke during the phase. The DSN is never logged.
//
// Ownership: open_postgres_backend returns a shared handle; the engine holds
// it, and whatever the engine hands it to shares it. The backend owns its
// pool, and the pool its lane, which the runtime closes when it shuts down.
// The last owner closes the pool.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "daskor/errors.hpp"
#include "daskor/db/migration.hpp"
#include "daskor/db/migration_timing.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres/postgres_key_rows.hpp"
#include "postgres/postgres_pool.hpp"

namespace daskor::db {

// The session advisory lock of the migration phase: the eight ASCII bytes
// "quelmdsk" read as a big-endian integer. Every process and every version
// that shares a database must use this same key.
inline constexpr std::int64_t kMigrationLockKey = 0x7175656C6D64736B;

// Where the PostgreSQL history of applied migrations is kept.
inline constexpr std::string_view kPostgresHistoryTable = "daskor_schema_history";

class PostgresBackend {
 public:
  // Step 1 of the open: checks the DSN and sets the pool up. No I/O.
  static common::Result<std::shared_ptr<PostgresBackend>, StoreError> connect(std::shared_ptr<common::Runtime> runtime,
                                                                              std::string_view dsn,
                                                                              PgPoolOptions pool_options = {});

  ~PostgresBackend();
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  // Step 2 of the open, on the pool's lane: the dedicated connection, the
  // lock, `migrations` (its history table set to daskor_schema_history), the
  // timing log, the unlock. The timing of the run, or the Migration error.
  // The open calls it once; a successful run's timing is kept as
  // opened_migrations().
  // A `given_up` that answers true ends a wait for the server (the connect,
  // another process's lock) at once, with nothing migrated.
  common::Task<common::Result<MigrationTiming, StoreError>> run_migrations(MigrationRunner migrations,
                                                                           GivenUp given_up = {});

  // Every operation takes its connections here.
  PgPool& pool() noexcept { return *pool_; }
  // What the open's migration run applied and how long it took (empty before).
  const MigrationTiming& opened_migrations() const noexcept { return opened_migrations_; }
  // The DSN with its password replaced, for messages that name the database.
  std::string redacted_dsn() const { return redacted_postgres_dsn(dsn_); }
  // The stamps of the directory's key rows for a cache of them
  // (DbLane::key_row_changes), whose listener starts with the first stamp
  // asked for (postgres_key_rows.hpp).
  PgKeyRowChanges& key_row_changes() noexcept { return key_row_changes_; }

  // Closes the pool (see PgPool::close) and ends the key rows' listener.
  void close();

 private:
  struct Private {};

 public:
  PostgresBackend(Private, std::string dsn, std::shared_ptr<PgPool> pool, std::weak_ptr<common::Runtime> runtime);

 private:
  const std::string dsn_;  // as given; parsed again for the migration connection
  const std::shared_ptr<PgPool> pool_;
  PgKeyRowChanges key_row_changes_;
  MigrationTiming opened_migrations_;
};

// The whole open: connect, then run_migrations with `migrations` (the
// embedded PostgreSQL series unless a caller gives its own); on a migration
// failure the pool is closed again.
common::Task<common::Result<std::shared_ptr<PostgresBackend>, StoreError>> open_postgres_backend(
    std::shared_ptr<common::Runtime> runtime, std::string dsn);
common::Task<common::Result<std::shared_ptr<PostgresBackend>, StoreError>> open_postgres_backend(
    std::shared_ptr<common::Runtime> runtime, std::string dsn, MigrationRunner migrations,
    PgPoolOptions pool_options = {}, GivenUp given_up = {});

// The engine's text for a failed open: "connect: {}" around a Backend error's
// own text, "migrations: {}" around a Migration error's detail (its own text
// would say "migration: " again after the step's name).
std::string postgres_open_failure_text(const StoreError& error);

// The retry of pool_get_with_retry: four requests, with pauses of 50, 100
// and 150 ms after the first three failures.
inline constexpr int kPoolGetAttempts = 4;
inline constexpr std::chrono::milliseconds kPoolGetPauseUnit{50};

// A connection from `pool`, asked for up to four times (see above); a wait
// for a busy pool counts as one request. After the fourth failure, the
// Backend error "pool get (after 4 attempts): {}" with the last pool error.
// The pauses are timer waits: no thread is held.
common::Task<common::Result<PgLease, StoreError>> pool_get_with_retry(PgPool& pool);

// The Migration error of a failure during the open: "{context}: [{SQLSTATE}]
// {the error's text}" when the server reported it with a SQLSTATE (which the
// error then also keeps), else "{context}: {the error's text}". A failure of
// the migration run itself takes no context ("[{SQLSTATE}] {text}", "{text}"):
// the open's step, "migrations", names it already.
StoreError describe_with_sqlstate(std::string_view context, const PgError& error);
StoreError describe_with_sqlstate(const PgError& error);
StoreError describe_with_sqlstate(const MigrationError& error);

}  // namespace daskor::db
