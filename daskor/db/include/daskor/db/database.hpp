// An open database of either dialect, as the store above sees it: the lane
// its operations run their bodies on, its dialect, what its open migrated.
// The connections, the PostgreSQL pool and the SQLite lane stay inside
// daskor/db; this is all of them the store's operations can name.
//
//   auto opened = co_await db::open_database(runtime, "sqlite:///data/x.db", db::SqlDialect::sqlite, false);
//   if (!opened) return db::open_failure_text(db::SqlDialect::sqlite, opened.error());
//   auto rows = co_await opened->lane()->run([](db::Db& db) { ... });
//
// Ownership: a Database is a handle; copies share the backend, and the last
// holder lets it go. close() closes it for every holder.
// Thread-safety: an immutable handle; copies may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/task.hpp"
#include "daskor/db/db.hpp"
#include "daskor/db/migration_timing.hpp"
#include "daskor/db/sql_dialect.hpp"
#include "daskor/errors.hpp"

namespace daskor::db {

class SqliteBackend;
class PostgresBackend;

class Database {
 public:
  // The backends' own opens make these (tests and tools that open a backend
  // directly wrap it here).
  explicit Database(std::shared_ptr<SqliteBackend> sqlite);
  explicit Database(std::shared_ptr<PostgresBackend> postgres);

  SqlDialect dialect() const noexcept;
  // Where operations run their bodies. On PostgreSQL the two lanes ask the
  // pool in its two modes: lane() up to four times with pauses, to bridge a
  // short outage of the server (writes and the reads that serve them), and
  // single_attempt_lane() once, so that a read a caller waits on fails at once
  // with the pool's own text. On SQLite both are the one lane.
  const std::shared_ptr<DbLane>& lane() const noexcept;
  const std::shared_ptr<DbLane>& single_attempt_lane() const noexcept;
  // What the open's migration run applied and how long it took.
  const MigrationTiming& opened_migrations() const noexcept;
  // Whether the database lives in this process's memory and goes with it.
  bool in_memory() const noexcept;
  // Closes the database's handles for every holder; only once the runtime
  // whose lanes serve it has stopped.
  void close() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// Asked by an open while it waits for a server (its connect, the migration
// lock another process holds): true once the open's caller has stopped
// waiting for it, and the open then gives up at once instead of waiting out
// the server. Called from the open's lane thread; empty: never asked.
using GivenUp = std::function<bool()>;

// Opens and migrates the database `dsn` names in `dialect` (a SQLite DSN in
// memory when `in_memory`); the backend's error when it cannot (a given-up
// PostgreSQL open fails with the Migration error "dedicated connect: ...
// given up" or "acquire advisory lock: ... given up", having migrated nothing).
common::Task<common::Result<Database, StoreError>> open_database(std::shared_ptr<common::Runtime> runtime,
                                                                 std::string dsn, SqlDialect dialect, bool in_memory,
                                                                 GivenUp given_up = {});

// The text the engine reports for a failed open of `dialect`:
// "migrations: ..." for a migration error, else "sqlite open: ..." or
// "connect: ..." around the error's own text.
std::string open_failure_text(SqlDialect dialect, const StoreError& error);

// Brings the file or server database `dsn` names to `last_version` of the
// embedded series (all of it when none) with the backend's own open, and
// closes it again; the versions that run applied, joined with ",". Blocks
// the calling thread.
common::Result<std::string, StoreError> migrate_database(std::string_view dsn, SqlDialect dialect,
                                                         std::optional<std::int32_t> last_version);

// The three DSNs of an in-memory SQLite database: "sqlite::memory:",
// "sqlite://:memory:" and "sqlite:///:memory:".
bool is_sqlite_memory_dsn(std::string_view dsn) noexcept;

// The database path of a SQLite file DSN: without "sqlite:///" (tested
// first) or "sqlite://"; any other text is the path as it is. So
// "sqlite:///data/x.db" is the relative path data/x.db and
// "sqlite:////var/x.db" the absolute /var/x.db.
std::string_view sqlite_path_from_dsn(std::string_view dsn) noexcept;

// A PostgreSQL DSN as it may be shown: the password of a URI's user
// information, of a "password" query parameter or of a password= keyword
// replaced by "[redacted]". Everything else stays as given.
std::string redacted_postgres_dsn(std::string_view dsn);

}  // namespace daskor::db
