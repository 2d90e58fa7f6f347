// A runtime test fixture moved onto a fresh migrated PostgreSQL database
// (VISTREL_TEST_PG_DSN; the test is skipped without it), so that one test
// body runs over both backends:
//
//   using DispatcherPostgres = wendril_test::OnPostgres<Dispatcher>;
#pragma once

#include <optional>
#include <string>

#include "pg_test_support.hpp"

namespace wendril_test {

template <class Fixture>
class OnPostgres : public Fixture {
 public:
  std::string engine_dsn() override { return database_->dsn(); }
  void SetUp() override {
    VISTREL_SKIP_WITHOUT_PG();
    database_.emplace(pg_test::Database::migrated());
    Fixture::SetUp();
  }
  void TearDown() override {
    Fixture::TearDown();
    database_.reset();
  }
  std::optional<pg_test::Database> database_;
};

}  // namespace wendril_test
