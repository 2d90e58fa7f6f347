// The engines that have one SQLite file open, as a side file beside it
// ("<database>-vistrel-openers") tells each of them, so that a cache of the
// file's rows in one process can tell whether another process (or another
// engine of the same process) may have written them.
//
// Every engine that opens the file joins before its connection writes
// anything, and leaves only after its connection has closed: it holds a
// shared open-file-description lock (F_OFD_SETLK, F_RDLCK) on the side
// file's first byte from its join to its leave (the kernel lets go of it when
// the process ends, however it ends), and at its join adds one to the count
// of joins kept in the side file's first eight bytes (a shared mapping, so
// that reading it costs a load, no system call). So a process that finds the
// count as it last found it while alone (alone()) knows that no other engine
// has joined since, and none was there then: none can have written. A count
// that moved costs one F_OFD_GETLK, which answers whether any other lock is
// held; while one is, alone() says none.
//
// A process that writes the file without joining (the sqlite3 shell) is not
// seen.
//
// Thread-safety: alone() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace daskor::db {

class SqliteOpeners {
 public:
  // Joins the openers of the database file at `database_path` (an absolute
  // path, as SQLite names its main file), creating the side file when it is
  // missing, with the database file's mode and owner. Errors: the step and
  // the system's text ("open /x.db-vistrel-openers: Permission denied").
  static common::Result<std::unique_ptr<SqliteOpeners>, std::string> join(const std::string& database_path);
  // Leaves: the lock goes with the descriptor.
  ~SqliteOpeners();
  SqliteOpeners(const SqliteOpeners&) = delete;
  SqliteOpeners& operator=(const SqliteOpeners&) = delete;

  // The count of joins while this engine is, and has been since the count
  // last moved, the file's only opener; none while another has it open.
  std::optional<std::uint64_t> alone() const noexcept;

  // The side file of the database at `database_path`.
  static std::string side_file(const std::string& database_path);

 private:
  SqliteOpeners(int fd, std::uint64_t* joins) noexcept : fd_(fd), joins_(joins) {}
  bool others_hold_a_lock() const noexcept;

  const int fd_;
  std::uint64_t* const joins_;  // in the shared mapping; touched through std::atomic_ref only
  // The count of joins last found while no other opener held a lock.
  mutable std::atomic<std::uint64_t> alone_at_{~std::uint64_t{0}};
};

}  // namespace daskor::db
