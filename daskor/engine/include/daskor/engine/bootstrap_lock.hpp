// The bootstrap lock: an exclusive advisory file lock that keeps the
// processes of one host from creating the platform signer (and with it a
// software key file) at the same moment.
//
//   auto lock = BootstrapLock::acquire(BootstrapLock::default_path());
//   if (!lock) return lock.error();   // refused: a text for "bootstrap lock: {}"
//   ... create the signer ...
//   // the lock is released when `lock` goes away
//
// The file is QUELM_DATA_DIR/.daskor-bootstrap.lock, or
// /tmp/daskor-bootstrap.lock without that variable. Because the default sits in
// a directory every local user can write, the file is created owner-only
// (0600) and opened without following a symbolic link, and a file at that path
// that is not a regular file owned by this process's user is refused: another
// user can then neither hold the lock to block construction nor redirect the
// open elsewhere.
//
// Tolerated, logged at WARN (target "daskor::ffi::python") and then
// proceeding without a lock: the directory cannot be created, the file cannot
// be opened for another reason, or the file system does not support the lock
// (EPERM, ENOSYS, EOPNOTSUPP). Success logs DEBUG "daskor: bootstrap flock
// acquired" with lock_path. The wait for another process has no time-out.
//
// Ownership: a BootstrapLock owns its file descriptor; closing it releases the
// lock. Thread-safety: a value for one thread; acquire may be called from any
// thread and blocks it.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace daskor::engine {

class BootstrapLock {
 public:
  static std::filesystem::path default_path();

  // Blocks until the lock is held, or returns a lock that holds nothing when a
  // tolerated failure happened (see above). The error names the path and why
  // it was refused.
  static common::Result<BootstrapLock, std::string> acquire(const std::filesystem::path& path);

  BootstrapLock(BootstrapLock&& other) noexcept;
  BootstrapLock& operator=(BootstrapLock&& other) noexcept;
  BootstrapLock(const BootstrapLock&) = delete;
  BootstrapLock& operator=(const BootstrapLock&) = delete;
  ~BootstrapLock();

  // True while the advisory lock is held.
  bool held() const noexcept { return held_; }
  // True while the file is open (held, or kept open where locking is unsupported).
  bool file_open() const noexcept { return fd_ >= 0; }

 private:
  BootstrapLock(int fd, bool held) noexcept : fd_(fd), held_(held) {}
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace daskor::engine
