#include "sqlite/sqlite_wal_checkpointer.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace daskor::db {

namespace {
constexpr std::string_view kCheckpointerLogTarget = "daskor::store::sqlite";

// Another checkpointer (a second engine on the file) or a reader in the way:
// the next run tries again.
bool is_busy(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }
}  // namespace

SqliteResult<std::unique_ptr<SqliteWalCheckpointer>> SqliteWalCheckpointer::attach(SqliteConnection& writer) {
  auto mode = writer.query_one("PRAGMA journal_mode", {}, [](const SqliteRow& row) { return row.text(0); });
  if (!mode) return common::make_unexpected(std::move(mode).error());
  // The file's own name: a URI or a relative path resolved as SQLite did.
  const char* file = sqlite3_db_filename(writer.handle(), "main");
  if (*mode != "wal" || file == nullptr || *file == '\0') return std::unique_ptr<SqliteWalCheckpointer>();
  auto connection = SqliteConnection::open(file);
  if (!connection) return common::make_unexpected(std::move(connection).error());
  // A connection finds the log only when it first reads the database; until
  // then its checkpoints have nothing to copy and say they succeeded.
  if (auto read = connection->execute_batch("SELECT count(*) FROM sqlite_schema"); !read)
    return common::make_unexpected(std::move(read).error());
  if (auto limit = writer.execute_batch(fmt::format("PRAGMA journal_size_limit = {}", kLogSizeLimitBytes)); !limit)
    return common::make_unexpected(std::move(limit).error());
  std::unique_ptr<SqliteWalCheckpointer> self(new SqliteWalCheckpointer(std::move(*connection)));
  // Takes the place of the automatic checkpoint (wal_autocheckpoint = 0):
  // SQLite keeps one commit hook per connection for both.
  sqlite3_wal_hook(writer.handle(), &SqliteWalCheckpointer::on_commit, self.get());
  return self;
}

SqliteWalCheckpointer::SqliteWalCheckpointer(SqliteConnection connection)
    : connection_(std::move(connection)), thread_([this] { run(); }) {
  common::name_thread(thread_, "sqlite-wal");
}

SqliteWalCheckpointer::~SqliteWalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Leaves the database file whole and the log empty for whoever opens it next.
  const int rc = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && !is_busy(rc))
    VLOG_WARN(kCheckpointerLogTarget, "closing checkpoint failed: {}", sqlite3_errmsg(connection_.handle()));
}

int SqliteWalCheckpointer::on_commit(void* self, sqlite3* db, const char*, int log_pages) noexcept {
  auto* checkpointer = static_cast<SqliteWalCheckpointer*>(self);
  checkpointer->writer_commits_.fetch_add(1, std::memory_order_release);
  if (checkpointer->note_log_length(log_pages)) checkpointer->finish_copy_on_writer(db);
  return SQLITE_OK;
}

bool SqliteWalCheckpointer::note_log_length(int log_pages) {
  bool wake = false;
  bool finish = false;
  {
    std::lock_guard lock(mutex_);
    if (log_pages < log_pages_) {
      last_run_at_ = 0;
      reset_at_ = kResetPages;
    }
    log_pages_ = log_pages;
    if (log_pages_ >= reset_at_) {
      finish = true;
    } else if (!requested_ && !busy_ && log_pages_ - last_run_at_ >= kPassivePages) {
      requested_ = true;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
  return finish;
}

void SqliteWalCheckpointer::finish_copy_on_writer(sqlite3* writer) {
  // PASSIVE: when the checkpointer's thread is copying just now, or a reader
  // holds old frames, this gives up at once instead of waiting; past
  // kWaitPages it first waits for the thread's copy, so that a disk slower
  // than the writer holds the writer back instead of growing the log.
  {
    std::unique_lock lock(mutex_);
    if (log_pages_ >= kWaitPages) {
      writer_copying_ = true;
      idle_.wait(lock, [&] { return !busy_; });
    }
  }
  int log = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  writer_runs_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    writer_copying_ = false;
  }
  wake_.notify_one();
  if (rc != SQLITE_OK && !is_busy(rc))
    VLOG_WARN(kCheckpointerLogTarget, "WAL checkpoint failed: {}", sqlite3_errmsg(writer));
  // Busy: the next commit tries again. Copied in part: a reader holds the
  // rest, so try again only once the log has grown by another stretch.
  if (rc == SQLITE_OK && copied < log) {
    std::lock_guard lock(mutex_);
    reset_at_ = log_pages_ + kPassivePages;
  }
}

void SqliteWalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (requested_ && !writer_copying_); });
    if (stopping_) return;
    requested_ = false;
    busy_ = true;
    last_run_at_ = log_pages_;
    lock.unlock();
    sqlite3* db = connection_.handle();
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    background_runs_.fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_OK && !is_busy(rc))
      VLOG_WARN(kCheckpointerLogTarget, "WAL checkpoint failed: {}", sqlite3_errmsg(db));
    lock.lock();
    busy_ = false;
    idle_.notify_all();
    // Commits made meanwhile may already call for the next run, unless the
    // writer is about to finish the copy itself.
    if (log_pages_ < reset_at_ && log_pages_ - last_run_at_ >= kPassivePages) requested_ = true;
  }
}

}  // namespace daskor::db
