#include "telvane_std/storage/write_atomic.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace telvane_std::storage {

namespace {

std::string atomic_write_errno_text(int error) { return std::strerror(error); }

FileError atomic_write_failure(std::string_view step, int error) {
  return file_error::Storage{fmt::format("{}: {}", step, atomic_write_errno_text(error))};
}

// Closes on every path; close() is not retried after EINTR, as Linux has
// released the descriptor by then.
class AtomicWriteDescriptor {
 public:
  explicit AtomicWriteDescriptor(int fd) : fd_(fd) {}
  AtomicWriteDescriptor(const AtomicWriteDescriptor&) = delete;
  AtomicWriteDescriptor& operator=(const AtomicWriteDescriptor&) = delete;
  ~AtomicWriteDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The result of close(): 0, or -1 with errno set.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Writes everything and flushes it to disk; 0 or an errno value.
int write_temporary_and_sync(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  // A leftover temporary file may carry other permission bits, or be a link
  // planted to redirect the write: it is removed, and O_EXCL makes sure the
  // file written is the one created here, with `mode` from the start.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  AtomicWriteDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return errno;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errno;
  if (fd.close() != 0) return errno;
  return 0;
}

int sync_parent_folder(const std::filesystem::path& folder) {
  AtomicWriteDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary.replace_extension("tmp");
  return temporary;
}

FileResult<void> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                              FileAccess access) {
  const std::filesystem::path temporary = temporary_path(target);
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  if (const int error = write_temporary_and_sync(temporary, bytes, mode); error != 0) {
    ::unlink(temporary.c_str());
    return tl::unexpected(atomic_write_failure("Failed to write temp file", error));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return tl::unexpected(atomic_write_failure("Failed to rename temp file", errno));
  if (const int error = sync_parent_folder(target.parent_path()); error != 0)
    return tl::unexpected(atomic_write_failure("Failed to sync folder", error));
  return {};
}

}  // namespace telvane_std::storage
