// Opening the store on PostgreSQL: a fresh database (the whole migration
// series under the advisory lock) and one already migrated. Needs the server
// of VISTREL_TEST_PG_DSN (a DSN of a role that may create databases); each
// benchmark reports an error and measures nothing without it. Goal for the
// fresh open: at most 2 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres_dsn.hpp"

namespace {

using daskor::db::PgConnection;

std::optional<std::string> server_dsn() {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

// The same server, another database (URI DSNs: the path names the database).
// A database of its own, dropped at the end.
class ScratchDatabase {
 public:
  ScratchDatabase(PgConnection& admin, const std::string& name) : admin_(admin), name_(name) {
    ok_ = admin_.execute_batch("CREATE DATABASE " + name_).has_value();
  }
  ~ScratchDatabase() { (void)admin_.execute_batch("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  bool ok() const { return ok_; }

 private:
  PgConnection& admin_;
  std::string name_;
  bool ok_ = false;
};

struct Server {
  std::string dsn;
  std::optional<PgConnection> admin;
  std::shared_ptr<common::Runtime> runtime;
};

std::optional<Server> server(benchmark::State& state) {
  auto dsn = server_dsn();
  if (!dsn) {
    state.SkipWithError("VISTREL_TEST_PG_DSN is not set");
    return std::nullopt;
  }
  auto admin = PgConnection::connect(*dsn);
  if (!admin) {
    state.SkipWithError(("test server: " + admin.error().message()).c_str());
    return std::nullopt;
  }
  return Server{*dsn, std::move(*admin), common::Runtime::create()};
}

void BM_PostgresOpenFresh(benchmark::State& state) {
  auto s = server(state);
  if (!s) return;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = fmt::format("vistrel_bench_{}_{}", ::getpid(), n++);
    std::optional<ScratchDatabase> db;
    db.emplace(*s->admin, name);
    if (!db->ok()) {
      state.SkipWithError("CREATE DATABASE failed");
      break;
    }
    state.ResumeTiming();
    auto opened =
        s->runtime->block_on(daskor::db::open_postgres_backend(s->runtime, bench_support::with_database(s->dsn, name)));
    state.PauseTiming();
    if (!opened) {
      state.SkipWithError(daskor::db::postgres_open_failure_text(opened.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize((*opened)->opened_migrations().applied_count);
    (*opened)->close();
    opened = common::make_unexpected(daskor::StoreError(daskor::StoreError::Backend{"done"}));
    db.reset();  // dropped outside the measured time
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PostgresOpenFresh)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PostgresReopen(benchmark::State& state) {
  auto s = server(state);
  if (!s) return;
  const std::string name = fmt::format("vistrel_bench_{}_reopen", ::getpid());
  ScratchDatabase db(*s->admin, name);
  const std::string dsn = bench_support::with_database(s->dsn, name);
  if (!db.ok() || !s->runtime->block_on(daskor::db::open_postgres_backend(s->runtime, dsn))) {
    state.SkipWithError("could not prepare a migrated database");
    return;
  }
  for (auto _ : state) {
    auto opened = s->runtime->block_on(daskor::db::open_postgres_backend(s->runtime, dsn));
    if (!opened) {
      state.SkipWithError(daskor::db::postgres_open_failure_text(opened.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize((*opened)->opened_migrations().applied_count);
  }
}
BENCHMARK(BM_PostgresReopen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
