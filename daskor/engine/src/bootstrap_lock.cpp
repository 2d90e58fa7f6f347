#include "daskor/engine/bootstrap_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace daskor::engine {

namespace {

constexpr std::string_view kLogTarget = "daskor::ffi::python";

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Why the file at `path` may not serve as the lock, or "" when it may.
std::string refusal_of(const std::filesystem::path& path, const struct stat& info) {
  if (S_ISLNK(info.st_mode))
    return fmt::format("{} is a symbolic link; refusing to follow it", path.string());
  if (!S_ISREG(info.st_mode)) return fmt::format("{} is not a regular file", path.string());
  if (info.st_uid != ::geteuid())
    return fmt::format("{} is owned by uid {}, not by this process's uid {}; refusing to share it", path.string(),
                       info.st_uid, ::geteuid());
  return {};
}

}  // namespace

std::filesystem::path BootstrapLock::default_path() {
  const char* dir = std::getenv("QUELM_DATA_DIR");
  if (dir != nullptr && common::utf8::is_valid(dir)) return std::filesystem::path(dir) / ".daskor-bootstrap.lock";
  return "/tmp/daskor-bootstrap.lock";
}

common::Result<BootstrapLock, std::string> BootstrapLock::acquire(const std::filesystem::path& path) {
  const std::string lock_path = path.string();
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      VLOG_WARN(kLogTarget, {{"lock_path", lock_path}, {"error", ec.message()}},
                "bootstrap lock dir creation failed — proceeding without advisory lock");
      return BootstrapLock(-1, false);
    }
  }

  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int open_error = errno;
    // Whatever sits at the path and is not ours is refused, not worked around.
    struct stat info {};
    if (::lstat(lock_path.c_str(), &info) == 0) {
      if (auto refusal = refusal_of(path, info); !refusal.empty()) return common::make_unexpected(refusal);
    }
    VLOG_WARN(kLogTarget, {{"lock_path", lock_path}, {"error", os_error_text(open_error)}},
              "bootstrap lock file open failed — proceeding without advisory lock");
    return BootstrapLock(-1, false);
  }
  BootstrapLock lock(fd, false);

  struct stat info {};
  if (::fstat(fd, &info) != 0) return common::make_unexpected(fmt::format("stat {}: {}", lock_path, os_error_text(errno)));
  if (auto refusal = refusal_of(path, info); !refusal.empty()) return common::make_unexpected(refusal);

  while (::flock(fd, LOCK_EX) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
      VLOG_WARN(kLogTarget, {{"lock_path", lock_path}, {"os_error", error}},
                "bootstrap flock unsupported on this platform — proceeding without advisory lock");
      return lock;
    }
    return common::make_unexpected(fmt::format("flock {}: {}", lock_path, os_error_text(error)));
  }
  lock.held_ = true;
  VLOG_DEBUG(kLogTarget, {{"lock_path", lock_path}}, "daskor: bootstrap flock acquired");
  return lock;
}

BootstrapLock::BootstrapLock(BootstrapLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

BootstrapLock& BootstrapLock::operator=(BootstrapLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

BootstrapLock::~BootstrapLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace daskor::engine
