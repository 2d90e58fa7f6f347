// Files only this process's user may trust: private keys, seeds, lock files.
//
//   auto fd = open_owner_file("/srv/k/node.p256.key", O_RDONLY, OwnerFileRule::private_secret);
//   if (!fd) ... fd.error().message()   // "... is readable or writable by group or others (mode 0644)"
//   // fd->get() is an open descriptor of a regular file of our own user
//
// A file that anybody else could have put there, replaced or read is refused,
// the way OpenSSH treats a private key: a symbolic link (it could point
// anywhere), anything that is not a regular file (a FIFO would block the
// reader for ever, a device has no end), a file owned by another user, and,
// for a secret, a file group or others may access. The open itself never
// follows a link and never blocks on a FIFO (O_NOFOLLOW | O_NONBLOCK, the
// checks then made on the open descriptor, so nothing can be swapped in
// between).
//
// Ownership: an OwnerFd owns its descriptor. Thread-safety: free functions.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"

namespace common {

enum class OwnerFileRule : unsigned char {
  owned,           // a regular file of this process's user (a lock file)
  private_secret,  // the same, and no access for group or others (a key)
};

// Why the file `info` describes (at `path`) may not be used under `rule`, or ""
// when it may. The text names the file and the reason.
std::string owner_file_refusal(const std::filesystem::path& path, const struct stat& info, OwnerFileRule rule);

struct OwnerFileErrorCases {
  // open(2), fstat(2) or a read failed; `os_error` is errno (ENOENT for a
  // missing file). The text names the file.
  struct Io {
    static constexpr std::string_view kind = "owner_file_io";
    int os_error = 0;
    std::string text;
    std::string message() const { return text; }
  };
  // Something is at the path that must not be used.
  struct Refused {
    static constexpr std::string_view kind = "owner_file_refused";
    std::string reason;
    std::string message() const { return reason; }
  };
};

class OwnerFileError : public OwnerFileErrorCases,
                       public ErrorCases<OwnerFileErrorCases::Io, OwnerFileErrorCases::Refused> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
  // True when nothing is at the path.
  bool missing() const noexcept;
};

class OwnerFd {
 public:
  OwnerFd() = default;
  explicit OwnerFd(int fd) noexcept : fd_(fd) {}
  OwnerFd(OwnerFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnerFd& operator=(OwnerFd&& other) noexcept;
  OwnerFd(const OwnerFd&) = delete;
  OwnerFd& operator=(const OwnerFd&) = delete;
  ~OwnerFd();

  int get() const noexcept { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (O_CREAT and a mode allowed: a created file gets
// `create_mode`), adding O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, then checks the
// open file under `rule`. The descriptor is back in blocking mode on return.
Result<OwnerFd, OwnerFileError> open_owner_file(const std::filesystem::path& path, int flags, OwnerFileRule rule,
                                                mode_t create_mode = 0600);

// The whole content of the regular file at `path` (a link to one is
// followed), of at most `max_bytes`: a FIFO, a device or a folder is refused
// rather than read (a FIFO would block the reader for ever, /dev/zero never
// ends), and so is a longer file. The open never blocks. The failure's text
// is the reason alone, the caller naming the file: Refused ("is not a regular
// file", "is 70000 bytes, above the 65536 bytes this file may hold") or Io
// ("No such file or directory").
Result<std::string, OwnerFileError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `dir` and its missing ancestors, each new one owner-only (0700)
// whatever the umask; folders that exist are left as they are. The error is
// the operating system's.
Result<void, std::error_code> create_private_directories(const std::filesystem::path& dir);

// Creates `path` as an empty owner-only file (0600, whatever the umask) when
// nothing is there, so that what is written into it later (a database, and
// the files SQLite makes beside it with its mode) is never readable by
// others. An existing entry is left alone.
Result<void, std::error_code> create_private_file_if_missing(const std::filesystem::path& path);

}  // namespace common
