// The store's directory on each database the tests can reach: SQLite always,
// PostgreSQL when VISTREL_TEST_PG_DSN names a server. For suites that run
// the same cases against the real directory on both dialects.
#pragma once

#include <memory>
#include <vector>

#include "common/runtime.hpp"
#include "directory_test_support.hpp"
#include "pg_test_support.hpp"
#include "postgres_directory_support.hpp"
#include "sqlite_directory_support.hpp"

namespace store_test {

inline std::vector<DirectoryBackend> database_directory_backends() {
  std::vector<DirectoryBackend> out{{"sqlite", [](const std::shared_ptr<common::Runtime>& runtime) {
                                       return SqliteDirectoryFixture(runtime).under_test();
                                     }}};
  if (pg_test::server_dsn())
    out.push_back({"postgres", [](const std::shared_ptr<common::Runtime>& runtime) {
                     return PostgresDirectoryFixture::under_test(std::make_shared<PostgresDirectoryFixture>(runtime));
                   }});
  return out;
}

}  // namespace store_test
