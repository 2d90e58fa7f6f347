// An exclusive advisory lock (flock) on a file of this process's own user,
// shared by the processes of one host.
//
//   auto lock = FileLock::acquire("/srv/quelm/.daskor-bootstrap.lock", {.create_parent = true});
//   if (!lock) ...                // FileLockError: why there is no lock
//   // held until `lock` goes away
//
// Lock files often sit in directories other users can write to (/tmp), so the
// file is created owner-only (0600), opened without following a symbolic
// link, and a file at the path that is not a regular file owned by this
// process's user is refused: no other user can hold the lock to block us, or
// make us open and create something elsewhere.
//
// Ownership: a FileLock owns its file descriptor; closing it releases the
// lock. Thread-safety: a value for one thread; acquire blocks the calling
// thread until the lock is free (no time-out).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/result.hpp"

namespace daskor::engine {

struct FileLockErrorCases {
  // The parent directory is missing and could not be created.
  struct DirectoryUnavailable {
    static constexpr std::string_view kind = "file_lock_directory_unavailable";
    std::string cause;
    std::string message() const { return cause; }
  };
  // The file could not be opened or created (permissions, a missing folder).
  struct OpenFailed {
    static constexpr std::string_view kind = "file_lock_open_failed";
    std::string cause;
    std::string message() const { return cause; }
  };
  // Something is at the path that must not serve as the lock.
  struct Refused {
    static constexpr std::string_view kind = "file_lock_refused";
    std::string reason;
    std::string message() const { return reason; }
  };
  // flock failed for another reason than lacking support.
  struct LockFailed {
    static constexpr std::string_view kind = "file_lock_failed";
    std::string cause;
    std::string message() const { return cause; }
  };
};

class FileLockError
    : public FileLockErrorCases,
      public common::ErrorCases<FileLockErrorCases::DirectoryUnavailable, FileLockErrorCases::OpenFailed,
                                FileLockErrorCases::Refused, FileLockErrorCases::LockFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

struct FileLockOptions {
  bool create_parent = false;  // create the missing folders of the path (owner-only, 0700)
};

class FileLock {
 public:
  // Blocks until the lock is held. Where the file system does not support
  // flock (EPERM, ENOSYS, EOPNOTSUPP), returns an open file that holds no
  // lock (held() false, unsupported_error() the error number).
  static common::Result<FileLock, FileLockError> acquire(const std::filesystem::path& path,
                                                         FileLockOptions options = {});

  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const noexcept { return held_; }
  bool file_open() const noexcept { return fd_ >= 0; }
  int unsupported_error() const noexcept { return unsupported_error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  int unsupported_error_ = 0;
};

}  // namespace daskor::engine
