// The SQLite backend: one connection, opened, set up and migrated by
// SqliteBackend::open, and the frame every SQLite operation runs in.
//
//   auto backend = co_await open_sqlite_backend(runtime, "sqlite:///data/x.db", false);
//   auto count = co_await (*backend)->run([](SqliteConnection& c) {
//     return c.query_one("SELECT count(*) AS n FROM t", {},
//                        [](const SqliteRow& r) { return r.int64("n"); });
//   });
//
// Each operation is a common::Task whose body runs on the backend's SQLite
// lane: one thread of its own, one body at a time in submission order, so the
// connection (opened without SQLite's own mutex) is never used by two threads
// at once and a body holds it from its first statement to its last, a whole
// explicit transaction included. A body never suspends; a caller waiting for
// the lane does not hold a runtime worker.
//
// Ownership: shared (std::shared_ptr) by the engine and whatever it hands the
// backend to; the last owner closes the connection. The backend keeps its
// lane; the runtime that made the lane closes it when it shuts down, after
// which operations fail with common::RuntimeShutDown.
// A file database's automatic WAL checkpoint is off the commit path: a
// checkpointer of the backend's own copies the log into the file from a
// second connection, and checkpoints once more when the backend closes.
// After each job the lane looks whether another connection committed to the
// file (SqliteCommitWatch), for the stamps of the key rows.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/blocking_lane.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "daskor/db/database.hpp"
#include "daskor/db/migration.hpp"
#include "daskor/db/migration_timing.hpp"
#include "daskor/errors.hpp"
#include "sqlite/sqlite_connection.hpp"

namespace daskor::db {

class SqliteWalCheckpointer;
class SqliteCommitWatch;

// The migration runner's view of a SQLite connection. Borrows `connection`.
class SqliteMigrationConnection final : public MigrationConnection {
 public:
  explicit SqliteMigrationConnection(SqliteConnection& connection) : connection_(connection) {}

  common::Result<void, DatabaseFailure> execute_batch(std::string_view sql) override;
  common::Result<std::vector<HistoryRow>, DatabaseFailure> read_history(std::string_view table) override;
  common::Result<void, DatabaseFailure> begin() override;
  common::Result<void, DatabaseFailure> commit() override;
  common::Result<void, DatabaseFailure> rollback() override;
  common::Result<void, DatabaseFailure> insert_history(std::string_view table, const HistoryRow& row) override;

 private:
  SqliteConnection& connection_;
};

// The boot pragmas, run as one batch on every new connection. The busy
// timeout comes first: switching to WAL needs a lock that another process
// may hold for a moment (its checkpoint as it closes the database), and
// without the timeout in force that switch would fail at once.
//
// The page size holds only for a database not written yet, so it comes
// before the switch to WAL, which writes the first page; an existing file
// keeps the size it was made with. An event row carries its thought's
// features (about 2 KiB), so a 4 KiB page held one row and left nearly half
// of itself empty; at 16 KiB seven rows share a page, which took a
// 10,000-trace store from 38.8 kB to 25.6 kB a trace and made its ingest
// faster, its reads no slower.
inline constexpr std::string_view kSqliteBootPragmas =
    "PRAGMA busy_timeout = 30000;\nPRAGMA page_size = 16384;\nPRAGMA foreign_keys = ON;\nPRAGMA journal_mode = "
    "WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA temp_store = MEMORY;\nPRAGMA cache_size = -16384;";

class SqliteBackend {
 public:
  // Opens the database of `dsn` (":memory:" when `in_memory`), runs the boot
  // pragmas and brings the schema up to date with `migrations` (the embedded
  // series unless a test gives its own), then appends the timing log line,
  // and gives the backend a SQLite lane of `runtime`. Blocks the calling
  // thread; open_sqlite_backend is the task form. Errors:
  //   Backend   "sqlite open in-memory: {}" / "sqlite open: {}" (SQLite's text)
  //   Backend   "sqlite pragmas: {}"
  //   Migration with the runner's text
  // On failure everything opened is closed; a file keeps what earlier
  // migrations committed.
  static common::Result<std::shared_ptr<SqliteBackend>, StoreError> open(std::shared_ptr<common::Runtime> runtime,
                                                                         std::string_view dsn, bool in_memory);
  static common::Result<std::shared_ptr<SqliteBackend>, StoreError> open(std::shared_ptr<common::Runtime> runtime,
                                                                         std::string_view dsn, bool in_memory,
                                                                         const MigrationRunner& migrations);

  ~SqliteBackend();
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  // Runs body(SqliteConnection&) on the SQLite lane and resumes the awaiting
  // task with its result. The body must not wait for another operation of
  // this backend (it would wait for itself). Throws common::RuntimeShutDown
  // once the runtime has shut down.
  template <class Body>
  common::Task<std::invoke_result_t<Body&, SqliteConnection&>> run(Body body);

  // What the open's migration run applied and how long it took.
  const MigrationTiming& opened_migrations() const noexcept { return opened_migrations_; }
  // The statements run on this connection that may have written the
  // directory's key rows (KeyRowStamp::local); counted by the lane's Db.
  std::atomic<std::uint64_t>& key_row_writes() noexcept { return key_row_writes_; }
  // The same for the replicated rows (db::kReplicatedTables).
  std::atomic<std::uint64_t>& replicated_row_writes() noexcept { return replicated_row_writes_; }
  // The same for the deny-list's rules (db::kDenyListTables).
  std::atomic<std::uint64_t>& deny_list_writes() noexcept { return deny_list_writes_; }
  // The stamps of those rows for a cache of them (DbLane::key_row_changes):
  // this connection's writes, and, for a file, the commits of every other
  // connection to it (SqliteCommitWatch): none while one came that the lane
  // has not looked at yet.
  const KeyRowChanges& key_row_changes() const noexcept { return key_row_changes_; }
  bool in_memory() const noexcept { return in_memory_; }

  // Closes the database now rather than with the last owner: the connection,
  // then the checkpointer (its thread, its connection, its last checkpoint).
  // Only once the runtime that made the lane has stopped, so that no body can
  // be running or start; operations fail with common::RuntimeShutDown after.
  void close();

 private:
  struct Private {};
  void stop_watching() noexcept;
  // After each job, on the lane: whether another connection committed.
  void look_for_commits() noexcept;
  friend common::Task<common::Result<std::shared_ptr<SqliteBackend>, StoreError>> open_sqlite_backend(
      std::shared_ptr<common::Runtime> runtime, std::string dsn, bool in_memory);

 public:
  // `checkpointer` is null for an in-memory database; `watch` for one that
  // no other connection can open, or whose commits could not be watched
  // (`alone_by_nature` tells them apart: no row is ever kept of the latter).
  SqliteBackend(Private, std::shared_ptr<common::BlockingLane> lane, SqliteConnection connection,
                std::unique_ptr<SqliteWalCheckpointer> checkpointer, bool in_memory, MigrationTiming migrations,
                std::unique_ptr<SqliteCommitWatch> watch, bool alone_by_nature);

  // The lane every backend's connection gets: one thread, so one body at a time.
  static constexpr std::size_t kLaneQueueCapacity = 256;

 private:
  class KeyRows final : public KeyRowChanges {
   public:
    KeyRows(const SqliteBackend& backend, bool alone_by_nature) : backend_(backend), alone_by_nature_(alone_by_nature) {}
    std::optional<KeyRowStamp> stamp() const noexcept override;
    std::optional<KeyRowStamp> replicated_rows_stamp() const noexcept override;
    std::optional<KeyRowStamp> deny_list_stamp() const noexcept override;

   private:
    std::optional<KeyRowStamp> stamp_of(const std::atomic<std::uint64_t>& local_writes) const noexcept;
    const SqliteBackend& backend_;
    const bool alone_by_nature_;
  };

  const std::shared_ptr<common::BlockingLane> lane_;
  // Owned; let go of last, once the connection and the checkpointer's have
  // closed (close() or the destructor). Null once let go of, or for a
  // database whose commits are not watched.
  std::atomic<SqliteCommitWatch*> watch_;
  // Declared before the connection, which holds a pointer to it: the
  // connection closes first.
  std::unique_ptr<SqliteWalCheckpointer> checkpointer_;
  SqliteConnection connection_;  // used on lane_'s thread only
  const bool in_memory_;
  const MigrationTiming opened_migrations_;
  std::atomic<std::uint64_t> key_row_writes_{0};
  std::atomic<std::uint64_t> replicated_row_writes_{0};
  std::atomic<std::uint64_t> deny_list_writes_{0};
  const KeyRows key_row_changes_;
};

// The open as a task: runs SqliteBackend::open on the new backend's own lane.
common::Task<common::Result<std::shared_ptr<SqliteBackend>, StoreError>> open_sqlite_backend(
    std::shared_ptr<common::Runtime> runtime, std::string dsn, bool in_memory);

// The text the engine reports for a failed SQLite open: "migrations: {}"
// around the migration error's detail (its own text would say "migration: "
// again), and a backend error's detail, which names the open's step itself
// ("sqlite open: unable to open database file", "sqlite pragmas: file is not
// a database").
std::string sqlite_open_failure_text(const StoreError& error);

template <class Body>
common::Task<std::invoke_result_t<Body&, SqliteConnection&>> SqliteBackend::run(Body body) {
  using R = std::invoke_result_t<Body&, SqliteConnection&>;
  // Made in a statement of its own: g++ 12 destroys twice a capturing lambda
  // made inside a co_await expression.
  auto job = [this, body = std::move(body)]() mutable -> R {
    R result = body(connection_);
    look_for_commits();
    return result;
  };
  co_return co_await lane_->run(std::move(job));
}

}  // namespace daskor::db
