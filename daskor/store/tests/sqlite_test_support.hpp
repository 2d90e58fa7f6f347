// SQLite for tests: a store file that already holds the embedded series,
// copied from one migrated template, so that a test's first open finds
// nothing to apply instead of running every migration (each its own
// transaction, each synced to disk).
//
//   store_test::TempDir dir;
//   const std::string path = dir.file("t.db");
//   sqlite_test::copy_migrated(path);
//   auto backend = SqliteBackend::open(runtime, "sqlite:///" + path, false);
//
// The template lives in VISTREL_TEST_TEMPLATE_DIR (start_services sets it to
// a folder of the run) under a name that carries a digest of the series, so
// a changed migration text gets a template of its own. Whichever test process
// first needs it builds it (under a lock file there) with the store's own
// runner, as an engine's open applies the series; it is complete before it
// takes its name. Without that folder nothing is copied and the open migrates
// the file as usual. Tests about migrating itself leave their files alone.
//
// Blocks; throws std::runtime_error when the template cannot be built or
// copied, which fails the test that asked.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "daskor/db/migration.hpp"
#include "daskor/store/migrate_to_version.hpp"
#include "migration_series_digest.hpp"

namespace sqlite_test {

namespace detail {

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

inline std::filesystem::path build_template(const std::filesystem::path& folder) {
  const auto runner = daskor::db::migrations_sqlite();
  const auto wanted = folder / fmt::format("store-sqlite-{:016x}.db", migration_test::series_digest(runner));
  FileLock lock(folder / "store-sqlite.lock");
  if (std::filesystem::exists(wanted)) return wanted;
  auto building = wanted;
  building += ".building";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(building.string() + suffix);
  auto applied = daskor::store::migrate_to_version("sqlite:///" + building.string(), std::nullopt);
  if (!applied) throw std::runtime_error("migrating the SQLite test template: " + applied.error().message());
  // The last connection's close folded the log into the file, so the file
  // alone is the database; moved only when complete.
  if (std::filesystem::exists(building.string() + "-wal"))
    throw std::runtime_error("the SQLite test template's log outlived its connection");
  std::filesystem::rename(building, wanted);
  return wanted;
}

}  // namespace detail

// The migrated template of this run, built on first use; nullopt when no
// template folder is configured.
inline const std::optional<std::filesystem::path>& migrated_template() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> path;
  std::call_once(once, [] {
    const char* folder = std::getenv("VISTREL_TEST_TEMPLATE_DIR");
    if (folder != nullptr && *folder != '\0') path = detail::build_template(folder);
  });
  return path;
}

// Makes `path` (which must not exist yet) a copy of the migrated template.
inline void copy_migrated(const std::string& path) {
  if (const auto& from = migrated_template()) std::filesystem::copy_file(*from, path);
}

}  // namespace sqlite_test
