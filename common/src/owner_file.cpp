/*
 * Opens, reads and creates files and directories that must belong to this process's user or stay
 * private to it. Checks are made on the opened descriptor where there is one, so a path swapped in
 * between does not change what was checked. Failures come back as values: a refusal with its
 * reason, or an operating system error with its number. OwnerFd closes its descriptor on every
 * return path.
 */
#include "common/owner_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace common {

namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// Returns the reason for refusing, or an empty string when the file is acceptable. The link case
// can arise only from lstat, since fstat describes the opened file itself.
std::string owner_file_refusal(const std::filesystem::path& path, const struct stat& info, OwnerFileRule rule) {
  if (S_ISLNK(info.st_mode)) return fmt::format("{} is a symbolic link; refusing to follow it", path.string());
  if (!S_ISREG(info.st_mode)) return fmt::format("{} is not a regular file", path.string());
  if (info.st_uid != ::geteuid())
    return fmt::format("{} is owned by uid {}, not by this process's uid {}; refusing to use it", path.string(),
                       info.st_uid, ::geteuid());
  // Any permission bit for group or others is enough: 0640 leaves 040 and is refused, 0600 leaves
  // 0 and passes. The message masks with 07777 to drop the file type bits.
  if (rule == OwnerFileRule::private_secret && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fmt::format("{} is accessible by group or others (mode {:04o}); it must be owner-only (chmod 600)",
                       path.string(), info.st_mode & 07777);
  return {};
}

std::string OwnerFileError::message() const { return case_message(*this); }

// A refusal is never reported as missing, so a caller that creates absent files does not mistake
// an unusable one for an absent one.
bool OwnerFileError::missing() const noexcept {
  const auto* failed = get_if<Io>();
  return failed != nullptr && failed->os_error == ENOENT;
}

OwnerFd& OwnerFd::operator=(OwnerFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnerFd::~OwnerFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OwnerFd, OwnerFileError> open_owner_file(const std::filesystem::path& path, int flags, OwnerFileRule rule,
                                                mode_t create_mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_NOFOLLOW covers only
  // the last path component; links in parent directories are still followed.
  OwnerFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, create_mode));
  if (fd.get() < 0) {
    // Saved at once, because lstat may overwrite errno. If lstat finds nothing to refuse, this
    // original error is reported.
    const int open_error = errno;
    // What sits at the path and may not be used is named as such, rather
    // than as the bare error number O_NOFOLLOW gives (ELOOP).
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (auto refusal = owner_file_refusal(path, info, rule); !refusal.empty())
        return make_unexpected(OwnerFileError(OwnerFileError::Refused{std::move(refusal)}));
    }
    return make_unexpected(OwnerFileError(
        OwnerFileError::Io{open_error, fmt::format("open {}: {}", path.string(), os_error_text(open_error))}));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return make_unexpected(
        OwnerFileError(OwnerFileError::Io{error, fmt::format("stat {}: {}", path.string(), os_error_text(error))}));
  }
  if (auto refusal = owner_file_refusal(path, info, rule); !refusal.empty())
    return make_unexpected(OwnerFileError(OwnerFileError::Refused{std::move(refusal)}));
  // The file is now known to be regular, so the caller gets an ordinary blocking descriptor. A
  // failure to clear the flag is ignored.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// Unlike open_owner_file, this follows symbolic links and checks neither owner nor mode. Its
// messages leave out the path, so the caller has to add it.
Result<std::string, OwnerFileError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto os_failure = [](int error) {
    return make_unexpected(OwnerFileError(OwnerFileError::Io{error, os_error_text(error)}));
  };
  auto refused = [](std::string reason) {
    return make_unexpected(OwnerFileError(OwnerFileError::Refused{std::move(reason)}));
  };
  OwnerFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return refused("is not a regular file");
  auto too_long = [max_bytes](std::uint64_t size) {
    return fmt::format("is {} bytes, above the {} bytes this file may hold", size, max_bytes);
  };
  // Checked before reserve, so a huge file cannot cause a huge allocation. A file of exactly
  // max_bytes is accepted.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    return refused(too_long(static_cast<std::uint64_t>(info.st_size)));
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes)
      return refused(too_long(content.size() + static_cast<std::size_t>(n)));
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// Creates missing parents first: for /a/b/c with only /a present, it makes /a/b and then c, each
// with mode 0700. Directories that already exist keep their mode.
Result<void, std::error_code> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  // Ends the recursion: a relative name such as "a" has an empty parent, and the root is its own
  // parent.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int error = errno;
    // A trailing slash also leads here: for "a/b/" the parent step has already made "a/b".
    if (error == EEXIST && std::filesystem::is_directory(dir, ec)) return {};  // made by someone else meanwhile
    return make_unexpected(std::error_code(error, std::generic_category()));
  }
  // mkdir applies the umask, which may take more than group and others away.
  if (::chmod(dir.c_str(), 0700) != 0) return make_unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// Anything already at the path counts as success and is left untouched, whatever its type, owner
// or mode. O_EXCL makes the check and the creation one step, so two processes cannot both create
// the file.
Result<void, std::error_code> create_private_file_if_missing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return make_unexpected(std::error_code(errno, std::generic_category()));
  }
  // The umask may have removed owner bits from the 0600 given to open.
  const int changed = ::fchmod(fd, 0600);
  // Kept before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (changed != 0) return make_unexpected(std::error_code(error, std::generic_category()));
  return {};
}

}  // namespace common
