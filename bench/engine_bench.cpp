// What constructing the engine costs beyond opening its store (the store's
// own benchmarks time the SQLite and PostgreSQL opens): a re-open of a
// migrated SQLite file with everything construction does (runtime, backend,
// platform signer under the bootstrap lock, the cell), and a second
// construction that attaches to the live engine. Goal for the re-open: at most
// 10 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daskor/engine/engine_slot.hpp"

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-engine-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    // The platform signer's key file and the bootstrap lock stay here.
    ::setenv("QUELM_DATA_DIR", (path_ / "keys").c_str(), 1);
    ::setenv("DASKOR_KEYRING_PATH_OK", "1", 1);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  daskor::engine::EngineConfig config(const std::string& name) const {
    daskor::engine::EngineConfig config;
    config.dsn = "sqlite:///" + (path_ / name).string();
    config.signing_key_id = "bench-key";
    return config;
  }

 private:
  std::filesystem::path path_;
};

void BM_EngineReopenMigratedSqlite(benchmark::State& state) {
  ScratchDir dir;
  const auto config = dir.config("engine.db");
  if (!daskor::engine::open_engine(config)) {
    state.SkipWithError("first open failed");
    return;
  }
  for (auto _ : state) {
    auto cell = daskor::engine::open_engine(config);
    if (!cell) state.SkipWithError(cell.error().message().c_str());
    state.PauseTiming();
    cell = {};  // teardown (runtime shutdown) is not part of the open
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineReopenMigratedSqlite)->Unit(benchmark::kMillisecond);

void BM_EngineAttachToLiveEngine(benchmark::State& state) {
  ScratchDir dir;
  daskor::engine::EngineSlot slot;
  const auto config = dir.config("engine.db");
  if (!slot.attach_or_open(config)) {
    state.SkipWithError("first open failed");
    return;
  }
  for (auto _ : state) {
    auto cell = slot.attach_or_open(config);
    benchmark::DoNotOptimize(cell);
  }
  slot.reset();
}
BENCHMARK(BM_EngineAttachToLiveEngine)->Unit(benchmark::kMicrosecond);

}  // namespace
