// The store's directory (StoreDirectory) over a migrated database of its own, with seeders that
// store key and attestation rows as given (the public writes admit them only
// with signatures), for the directory tests on PostgreSQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/record_sql.hpp"
#include "common/runtime.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_test_support.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "postgres/postgres_row_adapter.hpp"
#include "sql/postgres_db.hpp"

namespace store_test {

struct PostgresDirectoryFixture {
  pg_test::Database database = pg_test::Database::migrated();
  std::shared_ptr<common::Runtime> runtime;
  std::shared_ptr<daskor::db::PostgresBackend> backend;
  std::shared_ptr<daskor::db::DbLane> lane;
  std::shared_ptr<daskor::store::federation::StoreDirectory> directory;
  std::optional<daskor::db::PgConnection> seeding;

  explicit PostgresDirectoryFixture(std::shared_ptr<common::Runtime> rt) : runtime(std::move(rt)) {
    // The database is a clone of the migrated template: only the pool is set up.
    auto connected = daskor::db::PostgresBackend::connect(runtime, database.dsn());
    if (!connected) throw std::runtime_error(connected.error().message());
    backend = *connected;
    lane = daskor::db::make_postgres_lane(backend);
    directory = std::make_shared<daskor::store::federation::StoreDirectory>(lane);
  }
  ~PostgresDirectoryFixture() {
    seeding.reset();
    directory.reset();
    if (backend) backend->close();
  }
  PostgresDirectoryFixture(const PostgresDirectoryFixture&) = delete;
  PostgresDirectoryFixture& operator=(const PostgresDirectoryFixture&) = delete;

  // A row as given; the server's failure text, or empty. The rows go over
  // one connection: a test that seeds hundreds of rows would otherwise spend
  // its time connecting.
  template <class T>
  std::string insert_row(const std::string& table, const T& row) {
    if (!seeding) seeding.emplace(database.connect());
    return insert_row_on(*seeding, table, row);
  }

  // The same on a connection of the caller's (inside its transaction).
  template <class T>
  static std::string insert_row_on(daskor::db::PgConnection& c, const std::string& table, const T& row) {
    daskor::db::PgRowBinder binder;
    if (auto b = common::sql::bind_row(row, binder); !b) return b.error().message;
    std::string columns;
    for (auto name : common::sql::row_columns<T>()) columns += (columns.empty() ? "" : ", ") + std::string(name);
    auto done = c.execute(fmt::format("INSERT INTO vistrel.{} ({}) VALUES ({})", table, columns,
                                      daskor::db::postgres_placeholders(binder.size())),
                          binder.params());
    return done ? std::string() : done.error().message();
  }

  std::int64_t count(const std::string& sql) {
    auto c = database.connect();
    auto rows = c.query_one(sql);
    if (!rows) return -1;
    return rows->row(0).int64(0).value_or(-1);
  }

  static DirectoryUnderTest under_test(std::shared_ptr<PostgresDirectoryFixture> self) {
    return {self->directory,
            [self](const daskor::directory::KeyRecord& key) {
              ASSERT_EQ(self->insert_row("federation_keys", key), "") << key.key_id;
            },
            [self](const daskor::directory::Attestation& a) {
              ASSERT_EQ(self->insert_row("federation_attestations", a), "") << a.attestation_id;
            },
            self,
            [self](const daskor::groups::Organization& o) {
              ASSERT_EQ(self->insert_row("federation_organizations", o), "") << o.attestation_id;
            },
            [self](const std::string& sql) { return self->count(sql); },
            self->lane,
            [self] {
              auto other = daskor::db::PostgresBackend::connect(self->runtime, self->database.dsn());
              if (!other) throw std::runtime_error(other.error().message());
              return daskor::db::make_postgres_lane(*other);
            }};
  }
};

}  // namespace store_test
