// A migrated SQLite database in a fresh temporary folder, for benchmarks that
// drive the store's statements directly. The folder and everything in it go
// when the object goes. Aborts on any set-up failure: a benchmark without its
// database has nothing to measure. Not thread-safe; one connection.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daskor/db/migration.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_connection.hpp"

namespace bench_support {

class ScratchSqlite {
 public:
  // `prefix` names the temporary folder ("vistrel-<what>-bench").
  explicit ScratchSqlite(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    auto conn = daskor::db::SqliteConnection::open((path_ / "trace.db").string());
    if (!conn || !conn->execute_batch(daskor::db::kSqliteBootPragmas)) std::abort();
    daskor::db::SqliteMigrationConnection migration(*conn);
    if (!daskor::db::migrations_sqlite().run(migration)) std::abort();
    conn_.emplace(std::move(*conn));
  }
  ~ScratchSqlite() {
    conn_.reset();
    std::filesystem::remove_all(path_);
  }
  ScratchSqlite(const ScratchSqlite&) = delete;
  ScratchSqlite& operator=(const ScratchSqlite&) = delete;

  daskor::db::SqliteConnection& conn() { return *conn_; }

 private:
  std::filesystem::path path_;
  std::optional<daskor::db::SqliteConnection> conn_;
};

}  // namespace bench_support
