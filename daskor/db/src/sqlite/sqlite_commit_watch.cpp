#include "sqlite/sqlite_commit_watch.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sqlite/sqlite_connection.hpp"

namespace daskor::db {
namespace {

// The header's first copy: the index's first 48 bytes, twelve 32-bit words,
// the third of them the change counter.
constexpr std::size_t kHeaderWords = 12;
constexpr std::size_t kChangeCounterWord = 2;

std::string failed(const char* step, const std::string& path) {
  return fmt::format("{} {}: {}", step, path, std::strerror(errno));
}

}  // namespace

common::Result<std::unique_ptr<SqliteCommitWatch>, std::string> SqliteCommitWatch::watch(
    SqliteConnection& connection, const std::atomic<std::uint64_t>& own_commits) {
  auto mode = connection.query_one("PRAGMA journal_mode", {}, [](const SqliteRow& row) { return row.text(0); });
  if (!mode) return common::make_unexpected(mode.error().message());
  if (*mode != "wal") return common::make_unexpected(fmt::format("journal mode is {}, not wal", *mode));
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  if (file == nullptr || *file == '\0') return common::make_unexpected(std::string("the database has no file"));
  const std::string path = std::string(file) + "-shm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::make_unexpected(failed("open", path));
  struct stat index {};
  const bool stated = ::fstat(fd, &index) == 0;
  if (!stated || index.st_size < static_cast<off_t>(kHeaderWords * sizeof(std::uint32_t))) {
    std::string why = stated ? fmt::format("size {}: the index is not made yet", path) : failed("stat", path);
    ::close(fd);
    return common::make_unexpected(std::move(why));
  }
  // The descriptor is kept: the header is read through it at each look.
  std::unique_ptr<SqliteCommitWatch> watch(new SqliteCommitWatch(fd, own_commits));
  // Read on the connection's own thread, between its statements.
  watch->looked_ = watch->read_header();
  watch->looked_own_ = own_commits.load(std::memory_order_acquire);
  watch->publish(watch->looked_.digest, 0);
  return watch;
}

SqliteCommitWatch::SqliteCommitWatch(int index_fd, const std::atomic<std::uint64_t>& own_commits) noexcept
    : index_fd_(index_fd), own_commits_(own_commits) {}

SqliteCommitWatch::~SqliteCommitWatch() { ::close(index_fd_); }

SqliteCommitWatch::Header SqliteCommitWatch::read_header() const noexcept {
  // Read, not mapped: another connection may shorten the index (SQLite
  // makes it again when a connection finds none other attached), and a
  // mapped page past the file's end would fault the process. A read in the
  // middle of a commit's write makes the digest differ from the header
  // written, which only has the lane look again; a short read is a header
  // that matches no other, so nothing is taken from it.
  std::array<std::uint32_t, kHeaderWords> header{};
  const ssize_t got = ::pread(index_fd_, header.data(), sizeof(header), 0);
  if (got != static_cast<ssize_t>(sizeof(header))) {
    const std::uint64_t unread = unread_headers_.fetch_add(1, std::memory_order_relaxed) + 1;
    return Header{0, ~std::uint64_t{0} - unread};
  }
  std::uint64_t mixed = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < kHeaderWords; ++i) {
    if (i == kChangeCounterWord) continue;
    mixed = (mixed ^ header[i]) * 0xFF51AFD7ED558CCDull;
    mixed ^= mixed >> 33;
  }
  // The counter whole beside the rest mixed: two commits' headers always
  // differ.
  const std::uint32_t counter = header[kChangeCounterWord];
  return Header{counter, (std::uint64_t{counter} << 32) | (mixed & 0xFFFFFFFFu)};
}

void SqliteCommitWatch::publish(std::uint64_t digest, std::uint64_t commits) noexcept {
  const std::uint64_t at = sequence_.load(std::memory_order_relaxed);
  sequence_.store(at + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  seen_digest_.store(digest, std::memory_order_relaxed);
  seen_commits_.store(commits, std::memory_order_relaxed);
  sequence_.store(at + 2, std::memory_order_release);
}

std::optional<std::uint64_t> SqliteCommitWatch::others_commits() const noexcept {
  std::uint64_t digest = 0;
  std::uint64_t commits = 0;
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    digest = seen_digest_.load(std::memory_order_relaxed);
    commits = seen_commits_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) break;
  }
  if (read_header().digest != digest) return std::nullopt;
  return commits;
}

void SqliteCommitWatch::look() noexcept {
  // The own commits first: one made after this load moves the header past
  // what is read next, and is seen at the next look.
  const std::uint64_t own = own_commits_.load(std::memory_order_acquire);
  const Header now = read_header();
  if (now.digest == looked_.digest) return;
  // Every commit adds one to the counter; more than this connection's own
  // (or a counter that went back, as SQLite's recovery of the index sets it
  // again) is another connection's.
  const std::uint32_t moved = now.change_counter - looked_.change_counter;
  if (moved != static_cast<std::uint32_t>(own - looked_own_)) ++commits_;
  looked_ = now;
  looked_own_ = own;
  publish(now.digest, commits_);
}

}  // namespace daskor::db
