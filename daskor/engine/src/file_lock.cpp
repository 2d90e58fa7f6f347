#include "daskor/engine/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace daskor::engine {

namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Why the file at `path` may not serve as the lock, or "" when it may.
std::string refusal_of(const std::filesystem::path& path, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return fmt::format("{} is a symbolic link; refusing to follow it", path.string());
  if (!S_ISREG(info.st_mode)) return fmt::format("{} is not a regular file", path.string());
  if (info.st_uid != ::geteuid())
    return fmt::format("{} is owned by uid {}, not by this process's uid {}; refusing to share it", path.string(),
                       info.st_uid, ::geteuid());
  return {};
}

}  // namespace

std::string FileLockError::message() const { return common::case_message(*this); }

common::Result<FileLock, FileLockError> FileLock::acquire(const std::filesystem::path& path, FileLockOptions options) {
  if (options.create_parent && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return common::make_unexpected(FileLockError(FileLockError::DirectoryUnavailable{ec.message()}));
  }

  FileLock lock;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) {
    const int open_error = errno;
    // Whatever sits at the path and is not ours is refused, not worked around.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (auto refusal = refusal_of(path, info); !refusal.empty())
        return common::make_unexpected(FileLockError(FileLockError::Refused{std::move(refusal)}));
    }
    return common::make_unexpected(FileLockError(FileLockError::OpenFailed{os_error_text(open_error)}));
  }

  struct stat info {};
  if (::fstat(lock.fd_, &info) != 0)
    return common::make_unexpected(
        FileLockError(FileLockError::LockFailed{fmt::format("stat {}: {}", path.string(), os_error_text(errno))}));
  if (auto refusal = refusal_of(path, info); !refusal.empty())
    return common::make_unexpected(FileLockError(FileLockError::Refused{std::move(refusal)}));

  while (::flock(lock.fd_, LOCK_EX) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
      lock.unsupported_error_ = error;
      return lock;
    }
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
