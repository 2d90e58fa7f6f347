// The maintenance umbrella and the dispatch to the backend's operations, on a
// SQLite file and on PostgreSQL (VISTREL_TEST_PG_DSN; skipped without it).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/record.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "engine_test_support.hpp"
#include "maintenance_runs.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace maintenance_test {

using daskor::store::Store;

// Runs each test once per backend. The parameter picks the backend in SetUp and is also the
// dialect name that the vacuum report must carry.
class Maintain : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Created before the branch that may skip, because gtest still calls TearDown after a skip in
    // SetUp and that uses runtime_ unconditionally.
    runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
    if (GetParam() == "postgres") {
      VISTREL_SKIP_WITHOUT_PG();
      db_ = std::make_unique<pg_test::Database>(pg_test::Database::migrated());
      auto opened = runtime_->block_on(daskor::db::open_postgres_backend(runtime_, db_->dsn()));
      ASSERT_TRUE(opened) << opened.error().message();
      // Kept beside the Store so that TearDown can close the backend explicitly; on SQLite it
      // stays null.
      postgres_ = *opened;
      backend_ = std::make_unique<Store>(postgres_);
    } else {
      auto opened = daskor::db::SqliteBackend::open(runtime_, "sqlite:///" + dir_.file("m.db"), false);
      ASSERT_TRUE(opened) << opened.error().message();
      backend_ = std::make_unique<Store>(*opened);
    }
  }
  // Undoes SetUp in reverse: the Store goes first, then the PostgreSQL backend is closed, and the
  // runtime they were opened on stops last. The database and the directory are members, so they
  // outlive all of this.
  void TearDown() override {
    backend_.reset();
    if (postgres_) postgres_->close();
    postgres_.reset();
    runtime_->shutdown();
  }

  std::shared_ptr<common::Runtime> runtime_;
  engine_test::TempDir dir_;
  std::unique_ptr<pg_test::Database> db_;
  std::shared_ptr<daskor::db::PostgresBackend> postgres_;
  std::unique_ptr<Store> backend_;
};

TEST_P(Maintain, VacuumsThenArchivesWithTheDefaultsAndTimesTheWhole) {
  const common::UtcTime before = common::utc_now();
  auto report = runtime_->block_on(daskor::engine::maintain(*backend_));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->vacuum.dialect, GetParam());
  // Nothing has been stored, so no rows are removed, yet each of the four modules still has its
  // entry.
  EXPECT_EQ(report->archive.per_module.size(), 4u);
  EXPECT_EQ(report->archive.total_removed, 0u);
  EXPECT_GE(report->started_at, before);
  EXPECT_LE(report->started_at, common::utc_now());
  // The total covers the vacuum as well as the archiving, so it can never be the smaller number.
  EXPECT_GE(report->elapsed_ms, report->vacuum.elapsed_ms);
  const std::string text = common::json::to_text(*report);
  EXPECT_TRUE(text.starts_with(R"({"vacuum":{"dialect":")")) << text;
  EXPECT_NE(text.find(R"("started_at":")" + common::format_rfc3339(report->started_at) + "\""), std::string::npos)
      << text;
}

TEST_P(Maintain, DispatchesArchiveAndPruneToTheOpenedBackend) {
  auto archived =
      runtime_->block_on(daskor::engine::archive_expired(*backend_, daskor::maintenance::ArchiveWindow::custom(0)));
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_EQ(archived->per_module.size(), 4u);
  // With no entries for the tenant there is nothing to cut off, so no new anchor is made.
  auto pruned = runtime_->block_on(
      daskor::engine::prune_audit_chain(*backend_, "t1", common::UtcTime::from_unix_seconds(1'735'689'600)));
  EXPECT_EQ(pruned.entries_removed, 0u);
  EXPECT_FALSE(pruned.new_anchor_id.has_value());
}

// The strings serve as test names too, so they must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(Backends, Maintain, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

}  // namespace maintenance_test
