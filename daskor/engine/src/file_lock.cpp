/*
 * Takes an exclusive flock on a file and ties it to one descriptor, whose close ends the hold.
 * acquire can create the parent directories, opens the file under an ownership rule, then waits
 * until the lock is granted or the system answers that it cannot lock here. The move operations
 * and the destructor hand that descriptor along so that one object at a time closes it.
 */
#include "daskor/engine/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/owner_file.hpp"

namespace daskor::engine {

namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string FileLockError::message() const { return common::case_message(*this); }

common::Result<FileLock, FileLockError> FileLock::acquire(const std::filesystem::path& path, FileLockOptions options) {
  if (options.create_parent && path.has_parent_path()) {
    if (auto made = common::create_private_directories(path.parent_path()); !made)
      return common::make_unexpected(FileLockError(FileLockError::DirectoryUnavailable{made.error().message()}));
  }

  // Whatever sits at the path and is not ours is refused, not worked around.
  auto opened = common::open_owner_file(path, O_RDWR | O_CREAT, common::OwnerFileRule::owned);
  if (!opened) {
    if (const auto* refused = opened.error().get_if<common::OwnerFileError::Refused>())
      return common::make_unexpected(FileLockError(FileLockError::Refused{refused->reason}));
    return common::make_unexpected(FileLockError(
        FileLockError::OpenFailed{os_error_text(opened.error().get_if<common::OwnerFileError::Io>()->os_error)}));
  }
  FileLock lock;
  lock.fd_ = opened->release();
  // Without LOCK_NB the call waits for as long as another holder keeps the lock. A signal can end
  // the wait with EINTR, and the loop then asks again.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // These errors count as locking being unavailable, not as a failed acquire: the caller gets a
    // FileLock with an open descriptor and the errno, but held_ is not set, so a successful result
    // alone does not prove exclusion.
    if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
      lock.unsupported_error_ = error;
      return lock;
    }
    // Leaving here destroys the local lock, which closes the descriptor.
    return common::make_unexpected(
        FileLockError(FileLockError::LockFailed{fmt::format("flock {}: {}", path.string(), os_error_text(error))}));
  }
  lock.held_ = true;
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)),
      unsupported_error_(std::exchange(other.unsupported_error_, 0)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The descriptor already owned goes first, and its lock with it. Without the self check, a
    // self-move would close the descriptor it is meant to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
    unsupported_error_ = std::exchange(other.unsupported_error_, 0);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace daskor::engine
