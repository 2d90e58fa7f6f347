// A kept statement (Db::query_kept) reads what the same query reads, on both
// dialects, each time a connection runs it, and inside a transaction; on
// PostgreSQL the connection holds it prepared once under its name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/db/db.hpp"
#include "dual_backend_support.hpp"

namespace test_kept_queries {

using daskor::db::Db;
using daskor::db::DbResult;
using daskor::db::DbRow;
using daskor::db::SqlDialect;
using daskor::db::SqlValues;

// The last test looks the statement up in pg_prepared_statements by this same constant, so both
// uses must keep one name.
constexpr const char* kName = "kept_queries_test";
// The first row echoes the bound value, so a run that kept an earlier run's values would show. The
// second row is constant.
constexpr const char* kSql = "SELECT $1 AS v UNION ALL SELECT 'second'";

// The rows' texts as `run(visit)` hands them over.
template <class Run>
DbResult<std::vector<std::string>> texts(Run run) {
  std::vector<std::string> out;
  // A row that cannot be read becomes the visitor's error, and `out` is handed back only when the
  // whole run succeeded, never half filled.
  auto ran = run([&](DbRow& row) -> DbResult<bool> {
    auto v = row.text("v");
    if (!v) return common::make_unexpected(std::move(v).error());
    out.push_back(std::move(*v));
    return true;
  });
  if (!ran) return common::make_unexpected(std::move(ran).error());
  return out;
}

class KeptQueries : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    // A skip in SetUp also keeps the test body from running, so the bodies may use db_ without a
    // null check.
    if (!db_) GTEST_SKIP() << "no PostgreSQL server configured";
  }
  std::unique_ptr<dual_test::Database> db_;
};

TEST_P(KeptQueries, ReadWhatTheQueryReadsEachRunOnOneConnection) {
  // One body, so that every run is on the same connection: the first
  // prepares, the later ones execute what it prepared, with other values.
  struct Run {
    std::vector<std::string> kept, plain;
  };
  // Failures travel out as a DbResult because ASSERT macros need a function returning void, which
  // this lambda is not.
  auto runs = db_->on_lane([](Db& db) -> DbResult<std::vector<Run>> {
    std::vector<Run> out;
    for (const char* value : {"first", "again", "third"}) {
      SqlValues values;
      values.text(value);
      auto kept = texts([&](const auto& visit) { return db.query_kept(kName, kSql, values, visit); });
      if (!kept) return common::make_unexpected(std::move(kept).error());
      auto plain = texts([&](const auto& visit) { return db.query(kSql, values, visit); });
      if (!plain) return common::make_unexpected(std::move(plain).error());
      out.push_back({std::move(*kept), std::move(*plain)});
    }
    return out;
  });
  ASSERT_TRUE(runs) << runs.error().message();
  // Checked first because the loop below indexes `firsts`, which has three entries.
  ASSERT_EQ(runs->size(), 3u);
  const std::vector<std::string> firsts{"first", "again", "third"};
  for (std::size_t i = 0; i < runs->size(); ++i) {
    EXPECT_EQ((*runs)[i].kept, (std::vector<std::string>{firsts[i], "second"}));
    EXPECT_EQ((*runs)[i].kept, (*runs)[i].plain);
  }
}

TEST_P(KeptQueries, ReadInsideATransactionAndAfterItRolledBack) {
  auto read = [](Db& db, const char* value) {
    SqlValues values;
    values.text(value);
    return db.query_optional_kept<std::string>(kName, kSql, values, [](DbRow& r) { return r.text("v"); });
  };
  auto after = db_->on_lane([&](Db& db) -> DbResult<std::optional<std::string>> {
    if (auto begun = db.begin(); !begun) return common::make_unexpected(std::move(begun).error());
    auto inside = read(db, "inside");
    // Rolled back before `inside` is examined, so that each path out of the lambda leaves the
    // connection without an open transaction.
    db.rollback_quietly();
    if (!inside) return common::make_unexpected(std::move(inside).error());
    // A wrong row is reported as a text that cannot equal "after", so the last expectation fails
    // and prints it.
    if (*inside != std::optional<std::string>("inside")) return std::optional<std::string>("wrong row inside");
    return read(db, "after");
  });
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, std::optional<std::string>("after"));
}

TEST_P(KeptQueries, PostgresPreparesItOncePerConnection) {
  if (db_->is_sqlite()) GTEST_SKIP() << "SQLite runs a kept statement as a query";
  auto held = db_->on_lane([](Db& db) -> DbResult<std::optional<std::int64_t>> {
    // Two runs with different values: preparing again under the same name would be refused by
    // PostgreSQL, and a second name would not be counted below.
    for (const char* value : {"one", "two"}) {
      SqlValues values;
      values.text(value);
      auto read = db.query_optional_kept<std::string>(kName, kSql, values, [](DbRow& r) { return r.text("v"); });
      if (!read) return common::make_unexpected(std::move(read).error());
    }
    SqlValues name;
    name.text(kName);
    // pg_prepared_statements lists only the current session's statements, so the count has to run
    // in the same lane body as the two reads.
    return db.query_optional<std::int64_t>("SELECT count(*) AS n FROM pg_prepared_statements WHERE name = $1", name,
                                           [](DbRow& r) { return r.int64("n"); });
  });
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, std::optional<std::int64_t>(1));
}

INSTANTIATE_TEST_SUITE_P(Backends, KeptQueries, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace test_kept_queries
