// The deny-list's hit counter, which lies on the mesh transport's send path,
// and the warm read of one peer's metadata row as the Engine method returns it
// (the engine's operation and its JSON text), on an engine over a SQLite file
// and, when VISTREL_TEST_PG_DSN names a server, over a PostgreSQL database of
// its own.
//
// Each benchmark reports its time per call and, as "x_floor", that time over
// the floor measured in the same process: one empty body run on a lane of its
// own on the same database, the least any operation of the engine's store can
// cost. Goal: peer_metadata_for (warm, SQLite) under 50 us.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "daskor/engine/peer_arguments.hpp"
#include "floor_engine.hpp"

namespace {

namespace db = daskor::db;
namespace ops = daskor::engine::ops;

// A valid Ed25519 point (RFC 8032, test 1).
constexpr const char* kPeerKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=";
const std::vector<std::uint8_t> kIdentity(16, 0x5a);

// An engine on either dialect with a peer and a deny-list rule in place.
struct BenchStore {
  std::string name;
  std::unique_ptr<bench_support::FloorEngine> engine;

  const std::shared_ptr<daskor::engine::EngineCell>& cell() const { return engine->cell(); }

  template <class T>
  T run(common::Task<T> task) const {
    return engine->run(std::move(task));
  }

  void seed() const {
    auto added = run(ops::add_peer(cell(), "peer", kPeerKey, "agent", std::string("mesh:00ff"), std::nullopt));
    auto policy = common::json::parse(R"({"cohort_scope":"family","limits":{"rate":10}})");
    auto updated = run(ops::update_peer_policy(cell(), "peer", std::move(*policy)));
    auto ruled = run(ops::blackhole_upsert(cell(), kIdentity, std::nullopt, std::string("bench")));
    if (!added || !updated || !ruled) std::abort();
  }

  // One empty body on the lane, per call.
  double floor_ns() const {
    return per_call_ns(2000, [this] {
      auto done = run(engine->lane().run([](db::Db&) { return 0; }));
      benchmark::DoNotOptimize(done);
    });
  }

  template <class Call>
  static double per_call_ns(int calls, Call&& call) {
    for (int i = 0; i < calls / 10; ++i) call();  // warm
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / calls;
  }
};

// Times the loop itself, so that the ratio to the floor measured just before
// it is of the same clock and the same moment of a busy machine.
template <class Call>
void measure(benchmark::State& state, const BenchStore& s, Call&& call) {
  const double floor_ns = s.floor_ns();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) call(state);
  const double per_call = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() /
                          static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor_ns / 1000.0;
  state.counters["x_floor"] = per_call / floor_ns;
  state.SetItemsProcessed(state.iterations());
}

void register_store(BenchStore& s) {
  benchmark::RegisterBenchmark((s.name + "/blackhole_record_hit").c_str(),
                               [&s](benchmark::State& state) {
                                 measure(state, s, [&s](benchmark::State& st) {
                                   auto hit = s.run(ops::blackhole_record_hit(s.cell(), kIdentity));
                                   if (!hit) st.SkipWithError(hit.error().message().c_str());
                                 });
                               })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((s.name + "/peer_metadata_for_json").c_str(),
                               [&s](benchmark::State& state) {
                                 measure(state, s, [&s](benchmark::State& st) {
                                   auto row = s.run(ops::peer_metadata_for(s.cell(), "peer"));
                                   if (!row || !*row) {
                                     st.SkipWithError("peer not read");
                                     return;
                                   }
                                   std::string json = daskor::engine::to_json(**row);
                                   benchmark::DoNotOptimize(json);
                                 });
                               })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The engine's runtime as the store's was here: one worker, two blocking
  // threads (the lane's).
  daskor::engine::EngineSeams seams;
  seams.runtime = {.worker_threads = 1, .blocking_threads = 2};
  std::vector<std::unique_ptr<BenchStore>> stores;
  stores.push_back(std::make_unique<BenchStore>(
      BenchStore{"sqlite", std::make_unique<bench_support::FloorEngine>("peers_bench", false, seams)}));
  if (bench_support::pg_server())
    stores.push_back(std::make_unique<BenchStore>(
        BenchStore{"postgres", std::make_unique<bench_support::FloorEngine>("peers_bench", true, seams)}));
  for (auto& s : stores) {
    s->seed();
    register_store(*s);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stores.clear();
  return 0;
}
