#include "sqlite/sqlite_openers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace daskor::db {
namespace {

// The side file's size: one page, of which the count takes the first bytes.
constexpr off_t kSideFileBytes = 4096;

// The byte every opener holds a shared lock on.
struct flock lock_of(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;  // required of open-file-description locks
  return lock;
}

std::string failed(const char* step, const std::string& path) {
  return fmt::format("{} {}: {}", step, path, std::strerror(errno));
}

}  // namespace

std::string SqliteOpeners::side_file(const std::string& database_path) { return database_path + "-vistrel-openers"; }

common::Result<std::unique_ptr<SqliteOpeners>, std::string> SqliteOpeners::join(const std::string& database_path) {
  const std::string path = side_file(database_path);
  struct stat database {};
  const bool database_known = ::stat(database_path.c_str(), &database) == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, database_known ? database.st_mode & 0777 : 0644);
  if (fd < 0) return common::make_unexpected(failed("open", path));
  auto refuse = [&](const char* step) {
    std::string why = failed(step, path);
    ::close(fd);
    return common::make_unexpected(std::move(why));
  };
  // Other users who may write the database may join too (SQLite gives its
  // journal the database's owner in the same way).
  if (database_known && ::geteuid() == 0) (void)::fchown(fd, database.st_uid, database.st_gid);
  // Held from before this engine's first write to after its last.
  struct flock hold = lock_of(F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &hold) != 0) return refuse("lock");
  struct stat side {};
  if (::fstat(fd, &side) != 0) return refuse("stat");
  // Only ever grown, so that two openers racing here both find a page.
  if (side.st_size < kSideFileBytes && ::ftruncate(fd, kSideFileBytes) != 0) return refuse("size");
  void* mapped = ::mmap(nullptr, kSideFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return refuse("map");
  auto* joins = static_cast<std::uint64_t*>(mapped);
  // After the lock is held: whoever reads the count that this moves finds the
  // lock too.
  std::atomic_ref<std::uint64_t>(*joins).fetch_add(1, std::memory_order_acq_rel);
  return std::unique_ptr<SqliteOpeners>(new SqliteOpeners(fd, joins));
}

SqliteOpeners::~SqliteOpeners() {
  ::munmap(joins_, kSideFileBytes);
  ::close(fd_);
}

bool SqliteOpeners::others_hold_a_lock() const noexcept {
  // A lock this description holds never conflicts with its own probe: what
  // answers is another opener's.
  struct flock probe = lock_of(F_WRLCK);
  if (::fcntl(fd_, F_OFD_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

std::optional<std::uint64_t> SqliteOpeners::alone() const noexcept {
  const std::uint64_t joins = std::atomic_ref<std::uint64_t>(*joins_).load(std::memory_order_acquire);
  if (joins == alone_at_.load(std::memory_order_acquire)) return joins;
  // Read after the count: an opener that joins later moves the count again.
  if (others_hold_a_lock()) return std::nullopt;
  alone_at_.store(joins, std::memory_order_release);
  return joins;
}

}  // namespace daskor::db
