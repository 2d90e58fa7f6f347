// An engine cell over SQLite (a file in its scratch folder) or over a
// PostgreSQL database of its own on the server VISTREL_TEST_PG_DSN names,
// and a lane of its own on the same database, for benchmarks that measure an
// engine operation against a floor of bare statements in the same process:
// the floor pays the same lane hand-over and the same database, and none of
// the engine's work. The database (and, for PostgreSQL, the database itself)
// goes when the object goes. Aborts on any set-up failure: a benchmark
// without its engine has nothing to measure. Thread-safety: the cell and the
// lane are; the object is built and dropped on one thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "daskor/db/db.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres_dsn.hpp"
#include "scratch_engine.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace bench_support {

// The server VISTREL_TEST_PG_DSN names, if any.
inline std::optional<std::string> pg_server() {
  const char* dsn = std::getenv("VISTREL_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

class FloorEngine {
 public:
  // `name` names the folder and the PostgreSQL database; `postgres` needs
  // pg_server().
  // `configure` adds to the engine's configuration (a local identity, say).
  FloorEngine(const std::string& name, bool postgres, const daskor::engine::EngineSeams& seams = {},
              const ScratchEngine::Configure& configure = {}) {
    if (postgres) {
      server_ = pg_server().value();
      database_ = fmt::format("vistrel_{}_{}", name, ::getpid());
      admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
      admin(fmt::format("CREATE DATABASE {}", database_));
    }
    const std::string dsn = postgres ? with_database(server_, database_) : std::string();
    engine_.emplace(name, seams,
                    [&dsn, &configure](daskor::engine::EngineConfig& config, const std::filesystem::path& folder) {
                      if (!dsn.empty()) config.dsn = dsn;
                      if (configure) configure(config, folder);
                    });
    const auto& runtime = engine_->cell()->runtime();
    if (postgres) {
      auto opened = runtime->block_on(daskor::db::open_postgres_backend(runtime, dsn));
      if (!opened) std::abort();
      postgres_ = *opened;
      lane_ = daskor::db::make_postgres_lane(postgres_);
    } else {
      auto opened =
          daskor::db::SqliteBackend::open(runtime, "sqlite:///" + (engine_->folder() / "engine.db").string(), false);
      if (!opened) std::abort();
      sqlite_ = *opened;
      lane_ = daskor::db::make_sqlite_lane(sqlite_);
    }
  }
  ~FloorEngine() {
    lane_.reset();
    if (sqlite_) sqlite_->close();
    if (postgres_) postgres_->close();
    sqlite_.reset();
    postgres_.reset();
    engine_.reset();
    if (!database_.empty()) admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
  }
  FloorEngine(const FloorEngine&) = delete;
  FloorEngine& operator=(const FloorEngine&) = delete;

  const std::shared_ptr<daskor::engine::EngineCell>& cell() const { return engine_->cell(); }
  // The floor's lane: the engine's database, not the engine's connection.
  daskor::db::DbLane& lane() const { return *lane_; }

  // A task on the cell's runtime, as a client's call waits for it.
  template <class T>
  T run(common::Task<T> task) const {
    return cell()->runtime()->block_on(std::move(task));
  }

 private:
  void admin(const std::string& sql) const {
    auto c = daskor::db::PgConnection::connect(server_);
    if (!c || !c->execute_batch(sql)) std::abort();
  }

  std::string server_;
  std::string database_;
  std::optional<ScratchEngine> engine_;
  std::shared_ptr<daskor::db::SqliteBackend> sqlite_;
  std::shared_ptr<daskor::db::PostgresBackend> postgres_;
  std::shared_ptr<daskor::db::DbLane> lane_;
};

}  // namespace bench_support
