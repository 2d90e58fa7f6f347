// The deny-list's hit counter, which lies on the mesh transport's send path,
// and the warm read of one peer's metadata row as the Engine method returns it
// (the directory read and its JSON text), on a SQLite file and, when
// VISTREL_TEST_PG_DSN names a server, on a PostgreSQL database of its own.
//
// Each benchmark reports its time per call and, as "x_floor", that time over
// the floor measured in the same process: one empty body run on the same
// store's lane, the least any operation of the store can cost. Goal:
// peer_metadata_for (warm, SQLite) under 50 us.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/engine/peer_arguments.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres_dsn.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace {

namespace db = daskor::db;
namespace store = daskor::store;

const std::shared_ptr<common::Runtime>& runtime() {
  static const auto rt = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  return rt;
}

template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

// A valid Ed25519 point (RFC 8032, test 1).
constexpr const char* kPeerKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPaoiMlrwIaaPcHURo=";
const std::vector<std::uint8_t> kIdentity(16, 0x5a);

// One store of either dialect with a peer and a deny-list rule in place.
struct BenchStore {
  std::string name;
  std::shared_ptr<db::DbLane> lane;
  std::shared_ptr<store::federation::StoreDirectory> directory;
  std::optional<store::federation::BlackholeRules> rules;

  void seed() {
    directory = std::make_shared<store::federation::StoreDirectory>(lane);
    rules.emplace(lane);
    auto added = run(directory->add_peer_record("peer", kPeerKey, "agent", std::string("mesh:00ff")));
    auto policy = common::json::parse(R"({"cohort_scope":"family","limits":{"rate":10}})");
    auto updated = run(directory->update_peer_policy("peer", std::move(*policy)));
    auto ruled = run(rules->blackhole_upsert(kIdentity, std::nullopt, std::string("bench")));
    if (!added || !updated || !ruled) std::abort();
  }

  // One empty body on the lane, per call.
  double floor_ns() const {
    return per_call_ns(2000, [this] {
      auto done = run(lane->run([](db::Db&) { return 0; }));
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
                                   auto hit = run(s.rules->blackhole_record_hit(kIdentity));
                                   if (!hit) st.SkipWithError(hit.error().message().c_str());
                                 });
                               })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((s.name + "/peer_metadata_for_json").c_str(),
                               [&s](benchmark::State& state) {
                                 measure(state, s, [&s](benchmark::State& st) {
                                   auto row = run(s.directory->peer_metadata_for("peer"));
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

void admin(const std::string& server, const std::string& sql) {
  auto c = db::PgConnection::connect(server);
  if (!c || !c->execute_batch(sql)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "vistrel-peers-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;

  std::vector<std::unique_ptr<BenchStore>> stores;
  auto sqlite = db::SqliteBackend::open(runtime(), "sqlite:///" + (folder / "peers.db").string(), false);
  if (!sqlite) return 1;
  stores.push_back(std::make_unique<BenchStore>(BenchStore{"sqlite", db::make_sqlite_lane(*sqlite), {}, {}}));

  std::shared_ptr<db::PostgresBackend> postgres;
  const char* server = std::getenv("VISTREL_TEST_PG_DSN");
  const std::string database = fmt::format("vistrel_peers_bench_{}", ::getpid());
  if (server != nullptr && *server != '\0') {
    admin(server, fmt::format("CREATE DATABASE {}", database));
    auto opened = run(db::open_postgres_backend(runtime(), bench_support::with_database(server, database)));
    if (!opened) return 1;
    postgres = *opened;
    stores.push_back(std::make_unique<BenchStore>(BenchStore{"postgres", db::make_postgres_lane(postgres), {}, {}}));
  }
  for (auto& s : stores) {
    s->seed();
    register_store(*s);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  stores.clear();
  if (postgres) {
    postgres->close();
    postgres.reset();
    admin(server, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database));
  }
  (*sqlite)->close();
  std::filesystem::remove_all(folder);
  return 0;
}
