// Columns found by name on both dialects: a row read in the statement's
// order, out of it, and with a name two columns share, each column where a
// search by name from the first column finds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daskor/db/db.hpp"
#include "dual_backend_support.hpp"

namespace {

using daskor::db::Db;
using daskor::db::DbResult;
using daskor::db::DbRow;
using daskor::db::SqlDialect;
using daskor::db::SqlValues;

class RowColumnNames : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "no PostgreSQL server configured";
  }

  // Each row of `sql` read as the texts of `names`, in that order, or the
  // read's failure.
  DbResult<std::vector<std::vector<std::string>>> read(const std::string& sql, std::vector<std::string> names) {
    return db_->on_lane([&](Db& db) -> DbResult<std::vector<std::vector<std::string>>> {
      std::vector<std::vector<std::string>> rows;
      auto ran = db.query(sql, SqlValues(), [&](DbRow& row) -> DbResult<bool> {
        std::vector<std::string> texts;
        for (const auto& name : names) {
          auto text = row.text(name);
          if (!text) return common::make_unexpected(std::move(text).error());
          texts.push_back(std::move(*text));
        }
        rows.push_back(std::move(texts));
        return true;
      });
      if (!ran) return common::make_unexpected(std::move(ran).error());
      return rows;
    });
  }

  std::unique_ptr<dual_test::Database> db_;
};

struct ColumnNamesCase {
  const char* what;
  std::vector<std::string> names;
  std::vector<std::string> first_row;
};

TEST_P(RowColumnNames, EachNameReadsTheFirstColumnOfThatName) {
  // Two rows, so that later rows read through what the first one learned.
  const std::string sql =
      "SELECT 'a1' AS a, 'b1' AS b, 'x1' AS x, 'c1' AS c, 'x2' AS x UNION ALL "
      "SELECT 'a2', 'b2', 'x3', 'c2', 'x4'";
  const ColumnNamesCase cases[] = {
      {"in the statement's order, the shared name read where it first stands",
       {"a", "b", "x", "c"},
       {"a1", "b1", "x1", "c1"}},
      // After c the column that follows is the second x: a search by name
      // still answers the first.
      {"the shared name read after the column before its second place", {"c", "x", "a"}, {"c1", "x1", "a1"}},
      {"backwards", {"c", "b", "a"}, {"c1", "b1", "a1"}},
      {"one name read twice", {"b", "b", "a"}, {"b1", "b1", "a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read_rows = read(sql, c.names);
    ASSERT_TRUE(read_rows) << read_rows.error().message();
    const auto& rows = *read_rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], c.first_row);
    // The second row's columns are the first row's with 2 for 1 (x: 3).
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      std::string expected = c.first_row[i];
      expected.back() = expected == "x1" ? '3' : '2';
      EXPECT_EQ(rows[1][i], expected) << c.names[i];
    }
  }
}

TEST_P(RowColumnNames, AMissingNameIsRefusedNamingIt) {
  for (const std::vector<std::string>& names : {std::vector<std::string>{"a", "b", "nope"}, {"nope"}}) {
    const auto rows = read("SELECT 'a1' AS a, 'b1' AS b", names);
    ASSERT_FALSE(rows);
    ASSERT_TRUE(rows.error().is<daskor::db::DbError::Decode>()) << rows.error().message();
    EXPECT_EQ(rows.error().get_if<daskor::db::DbError::Decode>()->column, "nope");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RowColumnNames, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace
