/*
 * Loads and saves an identity's private key as a file of exactly kPrivateKeySize bytes. Loading
 * opens the file once and makes its checks and its reads on that one descriptor; a missing file
 * gives an empty optional, so a caller can tell "no identity yet" from a failure. Saving replaces
 * the file through write_atomic with owner-only access.
 */
#include "telvane_std/storage/identity_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "telvane_std/storage/write_atomic.hpp"

namespace telvane_std::storage {

namespace {

constexpr std::string_view kIdentityFileLogTarget = "telvane_std::storage";

using telvane_core::identity::Identity;
using telvane_core::identity::kPrivateKeySize;

FileError identity_io_failure(int error) { return file_error::Io{std::strerror(error)}; }

}  // namespace

FileResult<std::optional<Identity>> load_identity_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Identity>();
    return tl::unexpected(identity_io_failure(errno));
  }
  // Declared right after the open succeeds, so each return below closes the descriptor.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::unexpected(identity_io_failure(errno));
  // open() with O_RDONLY succeeds on a directory, so it is turned away here, with the system's own
  // text for EISDIR.
  if (S_ISDIR(info.st_mode)) return tl::unexpected(identity_io_failure(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(
        FileError(file_error::Storage{fmt::format("{} is not a regular file", path.filename().string())}));
  }
  if (info.st_size != static_cast<off_t>(kPrivateKeySize)) {
    return tl::unexpected(FileError(file_error::Storage{
        fmt::format("{} has wrong size: {} (expected {})", path.filename().string(), info.st_size, kPrivateKeySize)}));
  }
  // Any group or other bit counts: 0640 & 077 is 040 and warns, 0600 & 077 is 0. The key is still
  // loaded.
  if ((info.st_mode & 077) != 0) {
    VLOG_WARN(kIdentityFileLogTarget, "{} is open to other users (mode {:04o}); it holds the node's private keys",
              path.string(), info.st_mode & 07777);
  }

  telvane_core::SecretBytes<kPrivateKeySize> key;
  std::size_t read_so_far = 0;
  while (read_so_far < kPrivateKeySize) {
    const ssize_t n = ::read(fd, key.mutable_view().data() + read_so_far, kPrivateKeySize - read_so_far);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(identity_io_failure(errno));
    }
    if (n == 0) break;
    read_so_far += static_cast<std::size_t>(n);
  }
  // The size was right at fstat(), but the file may have shrunk since, which ends the loop early
  // at end of file.
  if (read_so_far != kPrivateKeySize) {
    return tl::unexpected(FileError(file_error::Storage{
        fmt::format("{} has wrong size: {} (expected {})", path.filename().string(), read_so_far, kPrivateKeySize)}));
  }
  auto identity = Identity::from_private_key(key.view());
  if (!identity) {
    return tl::unexpected(
        FileError(file_error::Storage{fmt::format("{}: {}", path.filename().string(), identity.error().message())}));
  }
  return std::optional<Identity>(std::move(*identity));
}

FileResult<void> save_identity_file(const std::filesystem::path& path, const Identity& identity) {
  auto key = identity.private_key_bytes();
  if (!key) return tl::unexpected(FileError(file_error::Io{std::string(key.error().debug_name())}));
  return write_atomic(path, key->view(), FileAccess::OwnerOnly);
}

}  // namespace telvane_std::storage
