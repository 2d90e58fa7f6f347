// The bootstrap lock: keeps the processes of one host from creating the
// platform signer (and with it a software key file) at the same moment.
//
//   auto lock = acquire_bootstrap_lock(bootstrap_lock_path());
//   if (!lock) return lock.error();   // refused: a FileLockError, shown as "bootstrap lock: {}"
//   ... create the signer ...
//   // the lock is released when `lock` goes away
//
// The file is QUELM_DATA_DIR/.daskor-bootstrap.lock, or
// /tmp/daskor-bootstrap.lock without that variable; it is a FileLock
// (file_lock.hpp), so a symbolic link or a file of another user at that path
// is refused rather than used.
//
// Tolerated, logged at WARN (target "daskor::ffi::python") and then
// proceeding without a lock: the directory cannot be created ("bootstrap lock
// dir creation failed — proceeding without advisory lock", lock_path, error),
// the file cannot be opened ("bootstrap lock file open failed — proceeding
// without advisory lock", lock_path, error), or the file system does not
// support the lock ("bootstrap flock unsupported on this platform —
// proceeding without advisory lock", lock_path, os_error). Success logs DEBUG
// "daskor: bootstrap flock acquired" with lock_path.
//
// Thread-safety: may be called from any thread; blocks it while another
// process holds the lock.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "daskor/engine/file_lock.hpp"

namespace daskor::engine {

std::filesystem::path bootstrap_lock_path();

// The lock (or a lock holding nothing when a tolerated failure happened), or
// why the path was refused (Refused, LockFailed: the other cases are the
// tolerated ones).
common::Result<FileLock, FileLockError> acquire_bootstrap_lock(const std::filesystem::path& path);

}  // namespace daskor::engine
