// Opening the SQLite store: a fresh file that gets the whole embedded
// migration series, and a file that is already migrated (the common case of
// every later start). Goals: re-open at most 10 ms, fresh at most 150 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/runtime.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace {

// Owns one temporary folder for the length of a benchmark function. The destructor deletes the
// whole tree, so each benchmark declares it before the loop whose backends or connections use
// files in it; those are then gone first.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-store-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a mutable string and becomes
    // the path only after the call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string dsn(const std::string& name) const { return "sqlite:///" + (path_ / name).string(); }
  // SQLite's write-ahead log and shared-memory files sit beside the database, so all three go
  // together and the next open starts from nothing. Removing a file that does not exist is no
  // error here.
  void remove(const std::string& name) const {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ / (name + suffix));
  }

 private:
  std::filesystem::path path_;
};

// Built on the first call, which each caller makes ahead of its timed loop, then shared until the
// process exits.
std::shared_ptr<common::Runtime> bench_runtime() {
  static auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  return runtime;
}

void BM_SqliteOpenFresh(benchmark::State& state) {
  ScratchDir dir;
  const auto runtime = bench_runtime();
  for (auto _ : state) {
    auto backend = daskor::db::SqliteBackend::open(runtime, dir.dsn("fresh.db"), false);
    if (!backend) state.SkipWithError(backend.error().message().c_str());
    state.PauseTiming();
    // The backend is let go before its files are deleted. Both steps fall in the pause, so the
    // figure holds the open alone.
    backend = {};
    dir.remove("fresh.db");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SqliteOpenFresh)->Unit(benchmark::kMillisecond);

void BM_SqliteReopenMigrated(benchmark::State& state) {
  ScratchDir dir;
  const auto runtime = bench_runtime();
  // Migrates the file once, untimed; the temporary result is destroyed before the loop begins.
  if (!daskor::db::SqliteBackend::open(runtime, dir.dsn("migrated.db"), false)) {
    state.SkipWithError("first open failed");
    return;
  }
  for (auto _ : state) {
    // Destroyed at the end of each pass with the timer running, so closing counts here, unlike in
    // BM_SqliteOpenFresh.
    auto backend = daskor::db::SqliteBackend::open(runtime, dir.dsn("migrated.db"), false);
    if (!backend) state.SkipWithError(backend.error().message().c_str());
    benchmark::DoNotOptimize(backend);
  }
}
BENCHMARK(BM_SqliteReopenMigrated)->Unit(benchmark::kMillisecond);

void BM_SqliteOpenMemory(benchmark::State& state) {
  const auto runtime = bench_runtime();
  for (auto _ : state) {
    auto backend = daskor::db::SqliteBackend::open(runtime, "sqlite::memory:", true);
    if (!backend) state.SkipWithError(backend.error().message().c_str());
    benchmark::DoNotOptimize(backend);
  }
}
BENCHMARK(BM_SqliteOpenMemory)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_EmbeddedSqliteSeries(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(daskor::db::migrations_sqlite());
}
BENCHMARK(BM_EmbeddedSqliteSeries)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The re-open without the backend's lane: connection, pragmas and the
// migration check alone.
void BM_SqliteReopenConnectionOnly(benchmark::State& state) {
  ScratchDir dir;
  if (!daskor::db::SqliteBackend::open(bench_runtime(), dir.dsn("migrated.db"), false)) {
    state.SkipWithError("first open failed");
    return;
  }
  // Connections open by file path, not by DSN.
  const auto path = std::string(daskor::db::sqlite_path_from_dsn(dir.dsn("migrated.db")));
  for (auto _ : state) {
    auto connection = daskor::db::SqliteConnection::open(path);
    if (!connection || !connection->execute_batch(daskor::db::kSqliteBootPragmas)) {
      state.SkipWithError("open failed");
      break;
    }
    // Works on the connection above, so it is declared after it and destroyed before it.
    daskor::db::SqliteMigrationConnection migrations(*connection);
    auto report = daskor::db::migrations_sqlite().run(migrations);
    if (!report) state.SkipWithError(report.error().message().c_str());
  }
}
BENCHMARK(BM_SqliteReopenConnectionOnly)->Unit(benchmark::kMillisecond);

}  // namespace
