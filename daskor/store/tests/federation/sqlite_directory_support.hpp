// The store's directory (StoreDirectory) over a migrated SQLite file of its own (a copy of the template), with seeders
// that store key and attestation rows as given (the public writes admit them only with signatures), for the directory
// tests on SQLite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/record_sql.hpp"
#include "common/runtime.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_test_support.hpp"
#include "sql/sqlite_db.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_row_adapter.hpp"
#include "sqlite_test_support.hpp"
#include "store_test_support.hpp"

namespace store_test {

// Opens a backend on a private copy of the migrated file and builds one lane and one directory
// over it. Rows are seeded through the lane, while exec and count go straight to the backend, so
// all of them reach the same file. A failed setup throws, insert_row and exec answer with the
// failure text, and count falls back to -1. under_test hands out callbacks that hold their own
// copy of the fixture.
struct SqliteDirectoryFixture {
  // Declared first and so released last: the file's directory outlives this object's backend, lane
  // and directory references. Copies of the fixture share it.
  std::shared_ptr<TempDir> dir = std::make_shared<TempDir>();
  std::shared_ptr<daskor::db::SqliteBackend> backend;
  std::shared_ptr<daskor::db::DbLane> lane;
  std::shared_ptr<daskor::store::federation::StoreDirectory> directory;
  std::shared_ptr<common::Runtime> runtime;

  explicit SqliteDirectoryFixture(std::shared_ptr<common::Runtime> rt) : runtime(std::move(rt)) {
    // The copy must be in place before the backend opens the path, as nothing here creates the
    // tables.
    sqlite_test::copy_migrated(dir->file("directory.db"));
    auto opened = daskor::db::SqliteBackend::open(runtime, "sqlite:///" + dir->file("directory.db"), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    backend = *opened;
    lane = daskor::db::make_sqlite_lane(backend);
    directory = std::make_shared<daskor::store::federation::StoreDirectory>(lane);
  }

  // The row as the directory writes it: its instants to the microsecond.
  template <class T>
  std::string insert_row(const std::string& table, const T& row) {
    daskor::db::SqlValues values(daskor::db::SqlValues::Times::microseconds);
    if (auto b = common::sql::bind_row(row, values); !b) return b.error().message;
    std::string columns;
    // Names and bound values come from the same record type and must agree in order and number,
    // since the statement pairs them by position.
    for (auto name : common::sql::row_columns<T>()) columns += (columns.empty() ? "" : ", ") + std::string(name);
    const std::string sql =
        fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, daskor::db::placeholders(values.size()));
    // Capturing by reference holds only because block_on waits for the body to finish.
    auto body = [&](daskor::db::Db& db) { return db.execute(sql, values); };
    auto done = runtime->block_on(lane->run(body));
    // There are two layers of failure: the lane's run itself, then the statement it carried.
    if (!done) return done.error().message();
    return *done ? std::string() : done->error().message();
  }

  // One statement for its effect; the SQLite failure text, or empty.
  std::string exec(const std::string& sql) {
    auto body = [&](daskor::db::SqliteConnection& c) { return c.run(sql); };
    auto done = runtime->block_on(backend->run(body));
    return done ? std::string() : done.error().message();
  }

  // A failed query gives -1, which no row count can equal, so it stays apart from an empty table's
  // 0.
  std::int64_t count(const std::string& sql) {
    auto body = [&](daskor::db::SqliteConnection& c) {
      return c.query_one(sql, {}, [](const daskor::db::SqliteRow& r) { return r.int64(0); });
    };
    return runtime->block_on(backend->run(body)).value_or(-1);
  }

  DirectoryUnderTest under_test() {
    // The callbacks keep this copy and not `this`, so they stay valid after the original fixture
    // is gone; the copy shares its pointers.
    auto self = std::make_shared<SqliteDirectoryFixture>(*this);
    return {directory,
            [self](const daskor::directory::KeyRecord& key) {
              // ASSERT_EQ leaves only this lambda: the failure is recorded, but the calling test
              // runs on.
              ASSERT_EQ(self->insert_row("federation_keys", key), "") << key.key_id;
            },
            [self](const daskor::directory::Attestation& a) {
              ASSERT_EQ(self->insert_row("federation_attestations", a), "") << a.attestation_id;
            },
            self,
            [self](const daskor::groups::Organization& o) {
              ASSERT_EQ(self->insert_row("federation_organizations", o), "") << o.attestation_id;
            },
            [self](const std::string& sql) { return self->count(daskor::db::sqlite_statement_text(sql)); },
            lane,
            [self] {
              // A second backend on the same file, so its lane shares the stored rows but not the
              // first backend object.
              auto other = daskor::db::SqliteBackend::open(self->runtime, "sqlite:///" + self->dir->file("directory.db"),
                                                           false);
              if (!other) throw std::runtime_error(other.error().message());
              return daskor::db::make_sqlite_lane(*other);
            },
            dir->file("directory.db")};
  }
};

}  // namespace store_test
