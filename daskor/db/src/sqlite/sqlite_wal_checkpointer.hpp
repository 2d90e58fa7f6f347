// Keeps WAL checkpoints off the writer's commit path.
//
// SQLite's automatic checkpoint runs inside the commit that takes the log past
// its threshold, so one caller in every few dozen pays for copying the whole
// log into the database file. Attached to the writer connection, a
// SqliteWalCheckpointer replaces that: the writer's commit only notes the
// log's length, and a thread of the checkpointer's own, on a connection of its
// own, runs a PASSIVE checkpoint (which copies frames while the writer goes on
// committing, and never waits for it or makes it wait) each time
// kPassivePages frames have been added since the last one began.
//
// Copies made beside a busy writer never quite catch up with it, and SQLite
// starts the log over only when a transaction begins with every frame copied,
// so once the log is longer than kResetPages the writer, right after a
// commit, runs one PASSIVE checkpoint itself: it has only the frames added
// since the checkpointer's last copy left to copy, and its next transaction
// then starts the log from the beginning (and trims the file to
// kLogSizeLimitBytes). A reader still using old frames keeps that from
// happening; the writer tries again after another kPassivePages frames,
// never waiting for the reader. When the disk is slower than the writer (a
// copy still running, often in its fsync of the log, while the log passes
// kWaitPages) the writer waits for that copy to end and then copies itself, as
// SQLite's automatic checkpoint would: the log stays bounded however slow the
// disk. The wait is for the checkpointer's own copy, which never waits for a
// reader, so a reader still never holds up a commit. On destruction the
// checkpointer stops its thread and runs a TRUNCATE checkpoint.
//
// Durability is unchanged: a commit is in the log, written through to the
// operating system, before it returns, whether or not a checkpoint has copied
// it since.
//
// Ownership: the backend owns the checkpointer, which owns its connection and
// thread. The writer connection keeps a pointer to the checkpointer in its WAL
// hook, so the writer connection must be closed first.
// Thread-safety: the hook runs on the writer's thread, the checkpoints on the
// checkpointer's; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "sqlite/sqlite_connection.hpp"

namespace daskor::db {

class SqliteWalCheckpointer {
 public:
  static constexpr int kPassivePages = 1000;  // SQLite's own automatic threshold
  static constexpr int kResetPages = 4000;
  static constexpr int kWaitPages = kResetPages + kPassivePages;
  // The log file is trimmed to this size whenever the writer starts it over.
  static constexpr std::int64_t kLogSizeLimitBytes = 64 * 1024 * 1024;

  // Opens a second connection to the writer's database file, turns off the
  // writer's automatic checkpoint and hooks the writer's commits. Null, and
  // the writer left as it is, when the writer has no log to checkpoint (not
  // in WAL mode, or a private temporary database). Errors: SQLite's.
  static SqliteResult<std::unique_ptr<SqliteWalCheckpointer>> attach(SqliteConnection& writer);

  ~SqliteWalCheckpointer();
  SqliteWalCheckpointer(const SqliteWalCheckpointer&) = delete;
  SqliteWalCheckpointer& operator=(const SqliteWalCheckpointer&) = delete;

  // Checkpoints run so far by the checkpointer's thread, and by the writer.
  std::uint64_t background_runs() const noexcept { return background_runs_.load(std::memory_order_relaxed); }
  std::uint64_t writer_runs() const noexcept { return writer_runs_.load(std::memory_order_relaxed); }
  // The writer's commits so far: its hook runs once for each, on the
  // writer's thread, before the statement that committed returns.
  const std::atomic<std::uint64_t>& writer_commits() const noexcept { return writer_commits_; }

 private:
  explicit SqliteWalCheckpointer(SqliteConnection connection);

  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages) noexcept;
  // True when the writer should finish the log's copy itself.
  bool note_log_length(int log_pages);
  void finish_copy_on_writer(sqlite3* writer);
  void run();

  SqliteConnection connection_;  // used on thread_ only, and by the destructor after it stopped
  std::mutex mutex_;
  std::condition_variable wake_;  // the checkpointer's thread waits here for a request
  std::condition_variable idle_;  // the writer waits here for a copy in progress to end
  // Log lengths in frames, all back to their start when the writer restarts the log.
  int log_pages_ = 0;           // after the writer's last commit
  int last_run_at_ = 0;         // when the checkpointer's last run began
  int reset_at_ = kResetPages;  // from which the writer finishes the copy
  bool requested_ = false;
  bool busy_ = false;
  bool writer_copying_ = false;  // the thread starts no copy meanwhile
  bool stopping_ = false;
  std::atomic<std::uint64_t> background_runs_{0};
  std::atomic<std::uint64_t> writer_runs_{0};
  std::atomic<std::uint64_t> writer_commits_{0};
  std::thread thread_;
};

}  // namespace daskor::db
