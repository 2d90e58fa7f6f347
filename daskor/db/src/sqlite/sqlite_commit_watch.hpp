// What tells a cache of one SQLite file's rows in this process that another
// connection committed to the file: another engine, of this process or
// another, or a writer that is no engine at all (the sqlite3 shell).
//
// Every commit to a database in WAL mode rewrites the header of its WAL
// index, the "-shm" file beside it that every connection maps, and adds one
// to the header's change counter (SQLite's documented WAL-index format: the
// header's first copy, 48 bytes, its third word the counter "incremented
// with each transaction"). The watch reads that header through a read-only
// descriptor of its own, so that asking whether anything was committed costs
// one read of 48 bytes. The watching connection's own commits move it
// too: its WAL hook counts them (SqliteWalCheckpointer::writer_commits), and
// after each job the connection's lane looks (look()): a counter moved by
// more than the connection's own commits since its last look means another
// connection committed, and that is counted. So a look-up reads "the header
// is as it was when the lane last looked, and other connections had
// committed N times by then", or, while a commit the lane has not looked at
// yet has moved the header, nothing.
//
// The index stays the same file while the watching connection has the
// database open: SQLite removes it only as the last connection closes, and
// a connection in WAL mode keeps a shared lock on the database file for as
// long as it is open, which the closing one would need to take.
//
// Thread-safety: others_commits() may be called from any thread; look()
// only on the connection's lane (one thread at a time), between its jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace daskor::db {

class SqliteConnection;

class SqliteCommitWatch {
 public:
  // Watches the WAL index of the file `connection` has open, in WAL mode
  // and read at least once (the index made), whose own commits
  // `own_commits` counts (the counter outlives every look). Errors: the step
  // and the system's text ("open /x.db-shm: Permission denied"), or "journal
  // mode is delete, not wal".
  static common::Result<std::unique_ptr<SqliteCommitWatch>, std::string> watch(
      SqliteConnection& connection, const std::atomic<std::uint64_t>& own_commits);
  ~SqliteCommitWatch();
  SqliteCommitWatch(const SqliteCommitWatch&) = delete;
  SqliteCommitWatch& operator=(const SqliteCommitWatch&) = delete;

  // How many times other connections had committed when the lane last
  // looked, while the index's header is as it was then; none while a commit
  // has moved it since (until the lane's next look).
  std::optional<std::uint64_t> others_commits() const noexcept;

  // On the connection's lane, after a job: when the header moved since the
  // last look, whether more commits came than the connection's own, counted.
  // One read of the header, and nothing more while it has not moved.
  void look() noexcept;

 private:
  struct Header {
    std::uint32_t change_counter = 0;
    std::uint64_t digest = 0;  // every word of the header's first copy
  };
  SqliteCommitWatch(int index_fd, const std::atomic<std::uint64_t>& own_commits) noexcept;
  Header read_header() const noexcept;
  void publish(std::uint64_t digest, std::uint64_t commits) noexcept;

  const int index_fd_;  // the index, opened read-only; closed with the watch
  // Short reads so far: each makes a header no other matches.
  mutable std::atomic<std::uint64_t> unread_headers_{0};
  const std::atomic<std::uint64_t>& own_commits_;
  // What the lane found at its last look, written by the lane alone under
  // a sequence count (odd while it writes).
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> seen_digest_{0};
  std::atomic<std::uint64_t> seen_commits_{0};
  // The lane's own: the header and the own commits of its last look.
  Header looked_{};
  std::uint64_t looked_own_ = 0;
  std::uint64_t commits_ = 0;
};

}  // namespace daskor::db
