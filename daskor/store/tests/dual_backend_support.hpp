// One database of either dialect for tests that run the same cases on SQLite
// and PostgreSQL: a copy of the migrated SQLite template, or a clone of the
// migrated PostgreSQL template (the test is skipped when no server is
// configured).
//
//   class Rules : public ::testing::TestWithParam<SqlDialect> {
//     void SetUp() override { db_ = dual_test::Database::open(GetParam()); if (!db_) GTEST_SKIP(); }
//   };
//   INSTANTIATE_TEST_SUITE_P(Backends, Rules, dual_test::kBothDialects, dual_test::dialect_name);
//
// exec and text run statements outside the store's own operations, as the
// superuser on PostgreSQL; tables are written in the PostgreSQL form
// "vistrel.x", which loses its schema on SQLite. Literals of bytes and
// instants come from blob_literal and time_literal, in the dialect's form.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/db/sql_dialect.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sql/postgres_db.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite_test_support.hpp"
#include "store_test_support.hpp"

namespace dual_test {

using daskor::db::SqlDialect;

inline const auto kBothDialects = ::testing::Values(SqlDialect::sqlite, SqlDialect::postgres);

inline std::string dialect_name(const ::testing::TestParamInfo<SqlDialect>& info) {
  return info.param == SqlDialect::sqlite ? "sqlite" : "postgres";
}

// One runtime for the whole test program.
inline const std::shared_ptr<common::Runtime>& runtime() {
  static const std::shared_ptr<common::Runtime> rt =
      common::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
  return rt;
}

inline std::string sqlite_form(std::string sql) {
  for (std::size_t at; (at = sql.find("vistrel.")) != std::string::npos;) sql.erase(at, 8);
  return sql;
}

class Database {
 public:
  // nullptr for PostgreSQL when no server is configured.
  static std::unique_ptr<Database> open(SqlDialect dialect) {
    if (dialect == SqlDialect::postgres && !pg_test::server_dsn()) return nullptr;
    return std::unique_ptr<Database>(new Database(dialect));
  }
  ~Database() {
    for (auto& other : others_) other->close();
    if (postgres_) postgres_->close();
  }

  SqlDialect dialect() const { return dialect_; }
  bool is_sqlite() const { return dialect_ == SqlDialect::sqlite; }
  const std::shared_ptr<daskor::db::SqliteBackend>& sqlite() const { return sqlite_; }
  const std::shared_ptr<daskor::db::PostgresBackend>& postgres() const { return postgres_; }
  // The PostgreSQL database's DSN, for a second engine on it.
  std::string postgres_dsn() const { return pg_ ? pg_->dsn() : std::string(); }

  // The lane the store runs its operation bodies on, made once.
  daskor::db::DbLane& lane() { return *shared_lane(); }
  const std::shared_ptr<daskor::db::DbLane>& shared_lane() {
    if (!lane_) lane_ = is_sqlite() ? daskor::db::make_sqlite_lane(sqlite_) : daskor::db::make_postgres_lane(postgres_);
    return lane_;
  }

  // On PostgreSQL, the lane of another engine on the same database: a pool
  // of its own, as a second process would have. Null on SQLite.
  std::shared_ptr<daskor::db::DbLane> other_engine_lane() {
    if (is_sqlite()) return nullptr;
    auto opened = wait(daskor::db::open_postgres_backend(runtime(), pg_->dsn()));
    if (!opened) throw std::runtime_error(opened.error().message());
    others_.push_back(*opened);
    return daskor::db::make_postgres_lane(*opened);
  }

  // body(Db&)'s result, run on the lane; throws when no connection could be had.
  template <class Body>
  auto on_lane(Body body) {
    auto ran = wait(lane().run(std::move(body)));
    if (!ran) throw std::runtime_error(ran.error().message());
    return std::move(*ran);
  }

  template <class T>
  T wait(common::Task<T> task) const {
    return runtime()->block_on(std::move(task));
  }

  // Runs the dialect's read on the store's own connection: on the SQLite
  // lane, or on a pooled PostgreSQL connection.
  template <class T>
  T on_connection(std::function<T(daskor::db::SqliteConnection&)> sqlite_read,
                  std::function<T(daskor::db::PgConnection&)> pg_read) {
    if (is_sqlite()) return wait(sqlite_->run(std::move(sqlite_read)));
    auto lease = wait(daskor::db::pool_get_with_retry(postgres_->pool()));
    if (!lease) throw std::runtime_error(lease.error().message());
    return wait(lease->run(std::move(pg_read)));
  }

  void exec(const std::string& sql) {
    if (is_sqlite()) {
      auto body = [text = sqlite_form(sql)](daskor::db::SqliteConnection& c) { return c.execute_batch(text); };
      auto done = wait(sqlite_->run(std::move(body)));
      if (!done) throw std::runtime_error(sql + ": " + done.error().message());
    } else {
      auto done = admin_->execute_batch(sql);
      if (!done) throw std::runtime_error(sql + ": " + done.error().message());
    }
  }

  // The first column of the first row as text (integers in decimal), NULL
  // as nullopt.
  std::optional<std::string> text(const std::string& sql) {
    if (is_sqlite()) {
      auto body = [text = sqlite_form(sql)](daskor::db::SqliteConnection& c) {
        return c.query_one(text, {},
                           [](const daskor::db::SqliteRow& r) -> daskor::db::SqliteResult<std::optional<std::string>> {
                             if (r.type_word(0) == "Integer") {
                               auto n = r.int64(0);
                               if (!n) return common::make_unexpected(n.error());
                               return std::optional<std::string>(std::to_string(*n));
                             }
                             return r.optional_text(0);
                           });
      };
      auto value = wait(sqlite_->run(std::move(body)));
      if (!value) throw std::runtime_error(sql + ": " + value.error().message());
      return *value;
    }
    auto result = admin_->query_one(sql);
    if (!result) throw std::runtime_error(sql + ": " + result.error().message());
    auto value = result->row(0).optional_text(0);
    if (!value) throw std::runtime_error(sql + ": " + value.error().message());
    return *value;
  }

  // The SQLite store's database file.
  std::string sqlite_file() const { return dir_.file("t.db"); }

  std::string count(const std::string& table) { return text("SELECT count(*) FROM " + table).value_or(""); }

  // As text(), read through a connection other than the store's (PostgreSQL's
  // admin connection, a second SQLite connection to the file): it sees only
  // what the store has committed. Callable from several threads at once.
  std::optional<std::string> committed_text(const std::string& sql) {
    std::lock_guard lock(elsewhere_mutex_);
    if (!is_sqlite()) return text(sql);
    auto body = [text = sqlite_form(sql)](daskor::db::SqliteConnection& c) {
      return c.query_one(text, {}, [](const daskor::db::SqliteRow& r) { return r.optional_text(0); });
    };
    auto value = wait(elsewhere()->run(std::move(body)));
    if (!value) throw std::runtime_error(sql + ": " + value.error().message());
    return *value;
  }

  // Another connection's write lock on `table`, until release_writes(): the
  // store's writes to it wait meanwhile (SQLite's lock is the whole file's).
  void hold_writes(const std::string& table) {
    std::lock_guard lock(elsewhere_mutex_);
    if (!is_sqlite()) {
      auto held = admin_->execute_batch("BEGIN; LOCK TABLE " + table + " IN EXCLUSIVE MODE");
      if (!held) throw std::runtime_error(held.error().message());
      return;
    }
    auto held = wait(elsewhere()->run([](daskor::db::SqliteConnection& c) { return c.execute_batch("BEGIN IMMEDIATE"); }));
    if (!held) throw std::runtime_error(held.error().message());
  }
  void release_writes() {
    std::lock_guard lock(elsewhere_mutex_);
    if (!is_sqlite()) {
      auto done = admin_->execute_batch("COMMIT");
      if (!done) throw std::runtime_error(done.error().message());
      return;
    }
    auto done = wait(elsewhere()->run([](daskor::db::SqliteConnection& c) { return c.execute_batch("COMMIT"); }));
    if (!done) throw std::runtime_error(done.error().message());
  }

  std::string blob_literal(std::span<const std::uint8_t> bytes) const {
    std::string hex = common::hex_encode(bytes);
    return is_sqlite() ? fmt::format("X'{}'", hex) : fmt::format("'\\x{}'::bytea", hex);
  }
  std::string time_literal(const std::string& rfc3339) const {
    return is_sqlite() ? fmt::format("'{}'", rfc3339) : fmt::format("'{}'::timestamptz", rfc3339);
  }

 private:
  // The second SQLite connection, opened on first use.
  const std::shared_ptr<daskor::db::SqliteBackend>& elsewhere() {
    if (!elsewhere_) {
      auto opened = daskor::db::SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("t.db"), false);
      if (!opened) throw std::runtime_error(opened.error().message());
      elsewhere_ = *opened;
    }
    return elsewhere_;
  }

  explicit Database(SqlDialect dialect) : dialect_(dialect) {
    if (dialect == SqlDialect::sqlite) {
      sqlite_test::copy_migrated(dir_.file("t.db"));
      auto opened = daskor::db::SqliteBackend::open(runtime(), "sqlite:///" + dir_.file("t.db"), false);
      if (!opened) throw std::runtime_error(opened.error().message());
      sqlite_ = *opened;
    } else {
      pg_.emplace(pg_test::Database::migrated());
      admin_.emplace(pg_->connect());
      auto opened = runtime()->block_on(daskor::db::open_postgres_backend(runtime(), pg_->dsn()));
      if (!opened) throw std::runtime_error(opened.error().message());
      postgres_ = *opened;
    }
  }

  SqlDialect dialect_;
  store_test::TempDir dir_;
  std::optional<pg_test::Database> pg_;
  std::optional<daskor::db::PgConnection> admin_;
  std::shared_ptr<daskor::db::SqliteBackend> sqlite_;
  std::shared_ptr<daskor::db::SqliteBackend> elsewhere_;
  std::mutex elsewhere_mutex_;
  std::shared_ptr<daskor::db::PostgresBackend> postgres_;
  std::shared_ptr<daskor::db::DbLane> lane_;
  std::vector<std::shared_ptr<daskor::db::PostgresBackend>> others_;
};

}  // namespace dual_test
