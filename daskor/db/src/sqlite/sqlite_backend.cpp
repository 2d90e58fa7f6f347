#include "sqlite/sqlite_backend.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <system_error>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "sqlite/sqlite_commit_watch.hpp"
#include "sqlite/sqlite_wal_checkpointer.hpp"

namespace daskor::db {

namespace {

// SQLite has no SQLSTATE, so the second field stays empty and the message alone tells the failure.
DatabaseFailure failure_of(const SqliteError& e) { return DatabaseFailure{e.message(), std::nullopt}; }

// Takes the result by value so that a success can be moved out, such as the vector of history
// rows, rather than copied.
template <class T>
common::Result<T, DatabaseFailure> as_database_result(SqliteResult<T> r) {
  if (r) {
    // A void result holds no value to dereference, so that branch must be dropped at compile time
    // for the template to compile with T = void.
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }
  return common::make_unexpected(failure_of(r.error()));
}

}  // namespace

common::Result<void, DatabaseFailure> SqliteMigrationConnection::execute_batch(std::string_view sql) {
  return as_database_result(connection_.execute_batch(sql));
}

// The mapper reads columns by position, 0 to 3, so the order of the SELECT list and these reads
// must change together. The first column that cannot be read becomes the error of the whole read,
// and no partial history is returned. The table name is formatted into the text because SQL
// parameters can stand for values but not for identifiers.
common::Result<std::vector<HistoryRow>, DatabaseFailure> SqliteMigrationConnection::read_history(
    std::string_view table) {
  const std::string sql = fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC", table);
  return as_database_result(connection_.query_list(sql, {}, [](const SqliteRow& row) -> SqliteResult<HistoryRow> {
    HistoryRow h;
    auto version = row.int32(0);
    if (!version) return common::make_unexpected(std::move(version).error());
    auto name = row.text(1);
    if (!name) return common::make_unexpected(std::move(name).error());
    auto applied_on = row.text(2);
    if (!applied_on) return common::make_unexpected(std::move(applied_on).error());
    auto checksum = row.text(3);
    if (!checksum) return common::make_unexpected(std::move(checksum).error());
    return HistoryRow{*version, std::move(*name), std::move(*applied_on), std::move(*checksum)};
  }));
}

common::Result<void, DatabaseFailure> SqliteMigrationConnection::begin() {
  return as_database_result(connection_.begin());
}

common::Result<void, DatabaseFailure> SqliteMigrationConnection::commit() {
  return as_database_result(connection_.commit_or_rollback());
}

// rollback_quietly returns nothing, so this reports success whatever became of the rollback; the
// runner cannot learn of a failed one from here.
common::Result<void, DatabaseFailure> SqliteMigrationConnection::rollback() {
  connection_.rollback_quietly();
  return {};
}

common::Result<void, DatabaseFailure> SqliteMigrationConnection::insert_history(std::string_view table,
                                                                                const HistoryRow& row) {
  // The numbers ?1 to ?4 follow the order of the parameter list below, which is also the column
  // order read_history relies on.
  const std::string sql =
      fmt::format("INSERT INTO {} (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)", table);
  auto inserted = connection_.run(
      sql, {SqlParam(row.version), SqlParam(row.name), SqlParam(row.applied_on), SqlParam(row.checksum)});
  if (!inserted) return common::make_unexpected(failure_of(inserted.error()));
  return {};
}

// Matches three whole spellings and nothing else: a bare ":memory:" or one of these with a suffix
// gives false.
bool is_sqlite_memory_dsn(std::string_view dsn) noexcept {
  return dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:";
}

std::string_view sqlite_path_from_dsn(std::string_view dsn) noexcept {
  for (std::string_view scheme : {std::string_view("sqlite:///"), std::string_view("sqlite://")}) {
    if (dsn.starts_with(scheme)) return dsn.substr(scheme.size());
  }
  return dsn;
}

// The constructor is public because std::make_shared calls it from outside the class; the private
// tag type keeps other code from naming its first argument. release() passes the watch to the
// atomic pointer, which frees nothing by itself, so stop_watching must delete it. key_row_changes_
// only stores the reference to this object, so it reads no member during construction.
SqliteBackend::SqliteBackend(Private, std::shared_ptr<common::BlockingLane> lane, SqliteConnection connection,
                             std::unique_ptr<SqliteWalCheckpointer> checkpointer, bool in_memory,
                             MigrationTiming migrations, std::unique_ptr<SqliteCommitWatch> watch,
                             bool alone_by_nature)
    : lane_(std::move(lane)),
      watch_(watch.release()),
      checkpointer_(std::move(checkpointer)),
      connection_(std::move(connection)),
      in_memory_(in_memory),
      opened_migrations_(std::move(migrations)),
      key_row_changes_(*this, alone_by_nature) {}

SqliteBackend::~SqliteBackend() { close(); }

// The exchange gives the pointer to one caller and leaves null behind. A close() followed by the
// destructor's close() therefore deletes the watch once, since deleting null does nothing.
void SqliteBackend::stop_watching() noexcept { delete watch_.exchange(nullptr, std::memory_order_acq_rel); }

// run() calls this after the body and before the result goes back, so a caller resumed by a
// finished job finds the look already done. With a null watch there is nothing to look at.
void SqliteBackend::look_for_commits() noexcept {
  if (SqliteCommitWatch* watch = watch_.load(std::memory_order_acquire)) watch->look();
}

// Moving the connection into a local of an inner scope closes it at that scope's end, before the
// checkpointer it points to is destroyed.
void SqliteBackend::close() {
  { SqliteConnection closing(std::move(connection_)); }
  checkpointer_.reset();
  // Last: a cache that asks for a stamp from now on gets none and keeps no
  // row.
  stop_watching();
}

std::optional<KeyRowStamp> SqliteBackend::KeyRows::stamp() const noexcept { return stamp_of(backend_.key_row_writes_); }

std::optional<KeyRowStamp> SqliteBackend::KeyRows::replicated_rows_stamp() const noexcept {
  return stamp_of(backend_.replicated_row_writes_);
}

std::optional<KeyRowStamp> SqliteBackend::KeyRows::deny_list_stamp() const noexcept {
  return stamp_of(backend_.deny_list_writes_);
}

// An empty stamp means that changes cannot be ruled out, so a cache must not keep rows on it. With
// 7 local writes, a database no other connection can open gives {7, 0}, and a watched file with 3
// commits by others gives {7, 3}. A missing watch, or a watch without a count at the moment, gives
// none.
std::optional<KeyRowStamp> SqliteBackend::KeyRows::stamp_of(const std::atomic<std::uint64_t>& local_writes) const noexcept {
  const std::uint64_t local = local_writes.load(std::memory_order_acquire);
  if (alone_by_nature_) return KeyRowStamp{local, 0};
  const SqliteCommitWatch* watch = backend_.watch_.load(std::memory_order_acquire);
  if (watch == nullptr) return std::nullopt;
  const auto others = watch->others_commits();
  if (!others) return std::nullopt;
  return KeyRowStamp{local, *others};
}

common::Result<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::open(std::shared_ptr<common::Runtime> runtime,
                                                                               std::string_view dsn, bool in_memory) {
  return open(std::move(runtime), dsn, in_memory, migrations_sqlite());
}

namespace {

// A lane whose thread cannot start (the process's limits on threads or on
// address space) fails the open with why.
common::Result<std::shared_ptr<common::BlockingLane>, StoreError> make_sqlite_lane(common::Runtime& runtime) {
  // Turns the exception into the error type of the open, so that both callers handle it as they do
  // a failed connection.
  try {
    return runtime.make_lane("sqlite", {.threads = 1, .queue_capacity = SqliteBackend::kLaneQueueCapacity});
  } catch (const std::exception& e) {
    return common::make_unexpected(StoreError::Backend{fmt::format("sqlite lane: {}", e.what())});
  }
}

struct OpenedConnection {
  SqliteConnection connection;
  std::unique_ptr<SqliteWalCheckpointer> checkpointer;
  MigrationTiming migrations;
  std::unique_ptr<SqliteCommitWatch> watch;
  // Read together with a null `watch`: true means there are no other commits to count, false that
  // they could not be counted.
  bool alone_by_nature = false;
};

constexpr std::string_view kSqliteLogTarget = "daskor::db::sqlite";

// Everything of the open but the lane; runs on whichever thread calls it.
common::Result<OpenedConnection, StoreError> open_connection(std::string_view dsn, bool in_memory,
                                                             const MigrationRunner& migrations) {
  const std::string_view path = in_memory ? std::string_view(":memory:") : sqlite_path_from_dsn(dsn);
  // A file's failures name it: the DSN's path is the operator's own text.
  const std::string named = in_memory ? std::string() : fmt::format("{}: ", common::debug_quoted(path));
  auto connection = SqliteConnection::open(path);
  if (!connection) {
    return common::make_unexpected(StoreError::Backend{
        fmt::format("{}{}{}", in_memory ? "sqlite open in-memory: " : "sqlite open: ", named, connection.error().message())});
  }
  // A file another connection may open: its commits are watched once it is
  // in WAL mode and read.
  const char* file = in_memory ? nullptr : sqlite3_db_filename(connection->handle(), "main");
  // SQLite gives a null or empty file name for an in-memory or temporary database. Asking it,
  // rather than trusting `in_memory` alone, also covers a DSN that names such a database while the
  // flag is false.
  const bool alone_by_nature = file == nullptr || *file == '\0';
  // Must come before the migrations: SQLite ignores a change of foreign_keys inside a transaction,
  // and the migrations' first write would fix the page size.
  if (auto pragmas = connection->execute_batch(kSqliteBootPragmas); !pragmas)
    return common::make_unexpected(
        StoreError::Backend{fmt::format("sqlite pragmas: {}{}", named, pragmas.error().message())});

  SqliteMigrationConnection migration_connection(*connection);
  auto timing = run_migrations_timed(migrations, migration_connection, "sqlite");
  if (!timing)
    return common::make_unexpected(StoreError::Migration{timing.error().message(), timing.error().sqlstate()});
  write_migration_timing_log(*timing);
  std::unique_ptr<SqliteWalCheckpointer> checkpointer;
  if (!in_memory) {
    // Declared outside the try because the result is checked after it. Attaching fails in two
    // ways, an exception when its thread cannot start and an error result otherwise, and both end
    // the open.
    SqliteResult<std::unique_ptr<SqliteWalCheckpointer>> attached;
    try {
      attached = SqliteWalCheckpointer::attach(*connection);
    } catch (const std::system_error& e) {  // its thread could not start
      return common::make_unexpected(StoreError::Backend{fmt::format("sqlite open: WAL checkpointer: {}", e.what())});
    }
    if (!attached)
      return common::make_unexpected(StoreError::Backend{fmt::format("sqlite open: {}", attached.error().message())});
    // May be null even on success; the watch below takes that to mean the database is not in WAL
    // mode.
    checkpointer = std::move(*attached);
  }
  std::unique_ptr<SqliteCommitWatch> watch;
  if (!alone_by_nature) {
    // A file in WAL mode has a checkpointer, whose hook counts this
    // connection's commits.
    auto watching = checkpointer ? SqliteCommitWatch::watch(*connection, checkpointer->writer_commits())
                                 : common::Result<std::unique_ptr<SqliteCommitWatch>, std::string>(
                                       common::make_unexpected(std::string("the database is not in WAL mode")));
    if (watching) {
      watch = std::move(*watching);
    } else {
      // Not a failure of the open: the watch stays null while alone_by_nature is false, so
      // stamp_of gives no stamp and the cache keeps no row.
      VLOG_INFO(kSqliteLogTarget, {{"reason", watching.error()}},
                "the database's commits cannot be watched: the directory reads a signer's row at each look-up");
    }
  }
  return OpenedConnection{std::move(*connection), std::move(checkpointer), std::move(*timing), std::move(watch),
                          alone_by_nature};
}

}  // namespace

common::Result<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::open(std::shared_ptr<common::Runtime> runtime,
                                                                               std::string_view dsn, bool in_memory,
                                                                               const MigrationRunner& migrations) {
  auto lane = make_sqlite_lane(*runtime);
  if (!lane) return common::make_unexpected(std::move(lane).error());
  // Uses the connection on the calling thread, which the lane permits only because no job has been
  // given to it yet.
  auto opened = open_connection(dsn, in_memory, migrations);
  if (!opened) return common::make_unexpected(std::move(opened).error());
  return std::make_shared<SqliteBackend>(Private{}, std::move(*lane), std::move(opened->connection),
                                         std::move(opened->checkpointer), in_memory, std::move(opened->migrations),
                                         std::move(opened->watch), opened->alone_by_nature);
}

// The parameters are held by value, unlike the string_view of the blocking open: a coroutine may
// still need them after the caller's own arguments are gone.
common::Task<common::Result<std::shared_ptr<SqliteBackend>, StoreError>> open_sqlite_backend(
    std::shared_ptr<common::Runtime> runtime, std::string dsn, bool in_memory) {
  // The connection is made on the lane that will serve it. The job refers to
  // this frame's values, which outlive it.
  auto lane = make_sqlite_lane(*runtime);
  if (!lane) co_return common::make_unexpected(std::move(lane).error());
  const MigrationRunner migrations = migrations_sqlite();
  auto open = [&] { return open_connection(dsn, in_memory, migrations); };
  auto opened = co_await (*lane)->run(std::move(open));
  if (!opened) co_return common::make_unexpected(std::move(opened).error());
  co_return std::make_shared<SqliteBackend>(SqliteBackend::Private{}, std::move(*lane), std::move(opened->connection),
                                            std::move(opened->checkpointer), in_memory, std::move(opened->migrations),
                                            std::move(opened->watch), opened->alone_by_nature);
}

std::string sqlite_open_failure_text(const StoreError& error) {
  if (error.is<StoreError::Migration>()) return fmt::format("migrations: {}", error.as<StoreError::Migration>().detail);
  // Every other failure of the open is a Backend error whose detail names
  // its step already ("sqlite open: ...", "sqlite pragmas: ...").
  if (error.is<StoreError::Backend>()) return error.as<StoreError::Backend>().detail;
  // Reached only for an error kind that the opens above do not produce, so the step is named here.
  return fmt::format("sqlite open: {}", error.message());
}

}  // namespace daskor::db
