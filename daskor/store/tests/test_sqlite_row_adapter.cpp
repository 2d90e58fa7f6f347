/*
 * Writes sample records through the row binder into an in-memory SQLite table and reads them back
 * through the row reader, checking round trips, stored forms, error texts and updates. A record is
 * bound to parameters, run as SQL, then fetched by a select whose column names lead the reader to
 * the members. The fixture opens a fresh database per test, so rows never carry over from one test
 * to the next; within a test, the loops empty the table before they insert again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "row_sample.hpp"
#include "sqlite/sqlite_connection.hpp"
#include "sqlite/sqlite_row_adapter.hpp"

namespace sqlite_row_adapter_test {

using daskor::db::read_sqlite_row;
using daskor::db::SqliteConnection;
using daskor::db::SqliteError;
using daskor::db::SqliteResult;
using daskor::db::SqliteRowBinder;
using daskor::db::SqlParam;
using row_sample::Sample;

// Column order matters to the failure cases: SELECT * returns this order, and the expected
// messages quote zero-based positions in it, so rank is 2, count 3 and tags 14. Moving a column
// means changing those numbers.
constexpr const char* kTable = R"(CREATE TABLE samples (
  id TEXT PRIMARY KEY, note TEXT, rank INTEGER NOT NULL, count INTEGER NOT NULL, total INTEGER NOT NULL,
  weight REAL NOT NULL, score REAL, active INTEGER, signed_at TEXT NOT NULL, until TEXT,
  tier TEXT NOT NULL, uid TEXT NOT NULL, raw BLOB NOT NULL, digest BLOB NOT NULL, tags TEXT NOT NULL,
  items TEXT NOT NULL, doc TEXT NOT NULL))";

class SqliteRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = SqliteConnection::open(":memory:");
    if (!c) throw std::runtime_error(c.error().message());
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->execute_batch(kTable));
  }

  // Columns are named in the INSERT because values pair with them by position: the names from
  // row_columns must come in the order in which bind_row adds parameters. The table's own order
  // plays no part here.
  void insert(const Sample& s) {
    SqliteRowBinder binder;
    ASSERT_TRUE(common::sql::bind_row(s, binder));
    // The parameters must stay valid when the binder moves.
    SqliteRowBinder moved = std::move(binder);
    const std::string sql =
        fmt::format("INSERT INTO samples ({}) VALUES ({})", fmt::join(common::sql::row_columns<Sample>(), ", "),
                    daskor::db::sqlite_placeholders(moved.size()));
    auto done = conn_->run(sql, moved.params());
    ASSERT_TRUE(done) << done.error().message();
  }

  SqliteResult<Sample> select(const std::string& sql = "SELECT * FROM samples") {
    return conn_->query_one(sql, {}, read_sqlite_row<Sample>);
  }

  // There is no WHERE, so the whole table changes; the callers keep one row in it.
  void change(const std::string& assignment) {
    ASSERT_TRUE(conn_->execute_batch("UPDATE samples SET " + assignment)) << assignment;
  }

  std::optional<SqliteConnection> conn_;
};

TEST_F(SqliteRows, RecordsReadBackEqual) {
  for (const Sample& s : {row_sample::full(), row_sample::sparse()}) {
    // Leaves one row for the unfiltered select to find.
    ASSERT_TRUE(conn_->execute_batch("DELETE FROM samples"));
    insert(s);
    auto back = select();
    ASSERT_TRUE(back) << back.error().message();
    // SQLite columns hold whole milliseconds: the sample's microsecond is cut.
    Sample expected = s;
    if (expected.until) expected.until = common::UtcTime::from_unix_millis(expected.until->unix_millis());
    EXPECT_EQ(*back, expected);
  }
}

TEST_F(SqliteRows, StoredInTheStoreTextForms) {
  insert(row_sample::full());
  // Joining with || yields NULL as soon as one operand is NULL, so this needs the sample with its
  // optional fields set.
  auto forms = conn_->query_one(
      "SELECT typeof(active) || ' ' || active || ' | ' || signed_at || ' | ' || until || ' | ' || typeof(digest) "
      "|| ' | ' || tags FROM samples",
      {}, [](const daskor::db::SqliteRow& r) { return r.text(0); });
  ASSERT_TRUE(forms) << forms.error().message();
  EXPECT_EQ(*forms, R"(integer 1 | 2024-05-01T10:00:00.120Z | 2024-05-01T10:00:00.000Z | blob | )"
                    R"(["a","b \"quoted\"","back\\slash","{brace}","comma,"," padded ","","NULL"])");
}

TEST_F(SqliteRows, ReadFailuresAreTheFramesOwn) {
  struct Case {
    std::string change;
    std::string select;
    std::string_view kind;
    std::string message;
  };
  const std::string all = "SELECT * FROM samples";
  // Each change is one that SQLite itself accepts, so the failure comes from the reader. An
  // INTEGER column keeps 'many' as text, stores 4294967296 (2^32) in its 64-bit integers, and
  // active is nullable in the table though the read refuses NULL.
  const std::vector<Case> cases = {
      {"", "SELECT id, note FROM samples", "sqlite_invalid_column_name", "Invalid column name: rank"},
      {"count = 'many'", all, "sqlite_invalid_column_type", "Invalid column type Text at index: 3, name: count"},
      {"rank = 40000", all, "sqlite_integer_out_of_range", "Integer 40000 out of range at index 2"},
      {"count = 4294967296", all, "sqlite_integer_out_of_range", "Integer 4294967296 out of range at index 3"},
      {"active = NULL", all, "sqlite_invalid_column_type", "Invalid column type Null at index: 7, name: active"},
      {"total = -1", all, "sqlite_conversion",
       "Conversion error from type Integer at index: 4, total: -1 is out of range for the member"},
      {"signed_at = 'yesterday'", all, "sqlite_conversion",
       "Conversion error from type Text at index: 8, signed_at parse: input contains invalid characters"},
      {"tier = 'global'", all, "sqlite_conversion",
       "Conversion error from type Text at index: 10, tier: unknown variant `global`, expected `local` or "
       "`federation`"},
      {"tags = '{\"a\":1}'", all, "sqlite_conversion",
       "Conversion error from type Text at index: 14, tags: expected a JSON array of strings"},
  };
  for (const Case& c : cases) {
    // The same sample goes in on each pass, and its id is the primary key, so a row left behind
    // would make the next insert fail.
    ASSERT_TRUE(conn_->execute_batch("DELETE FROM samples"));
    insert(row_sample::full());
    // With an empty change the UPDATE would have no assignment and be a syntax error; that case
    // varies the select instead.
    if (!c.change.empty()) change(c.change);
    auto r = select(c.select);
    ASSERT_FALSE(r) << c.change;
    EXPECT_EQ(r.error().kind(), c.kind) << c.change;
    EXPECT_EQ(r.error().message(), c.message) << c.change;
  }
}

TEST_F(SqliteRows, StatementParametersFollowTheRow) {
  insert(row_sample::full());
  Sample updated = row_sample::full();
  updated.count = 41;
  updated.tags = {"z"};
  updated.until = common::UtcTime::from_unix_millis(updated.until->unix_millis());  // SQLite holds milliseconds
  SqliteRowBinder binder;
  ASSERT_TRUE(common::sql::bind_row(updated, binder));
  const std::string key = "s-1";
  // Appended after the row's own values, the key takes the next number: with N columns the
  // assignments use ?1 to ?N and the WHERE uses ?N+1, which is binder.size() by then. Appending it
  // before bind_row would shift the values against their columns.
  binder.append(SqlParam(key));
  std::string assignments;
  const auto& columns = common::sql::row_columns<Sample>();
  for (std::size_t i = 0; i < columns.size(); ++i)
    assignments += fmt::format("{}{} = ?{}", i ? ", " : "", columns[i], i + 1);
  auto n = conn_->run(fmt::format("UPDATE samples SET {} WHERE id = ?{}", assignments, binder.size()), binder.params());
  ASSERT_TRUE(n) << n.error().message();
  // One changed row shows that the key matched the stored id; a WHERE that matches nothing is no
  // error in SQLite and would give 0.
  EXPECT_EQ(*n, 1);
  auto back = select();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, updated);
  // The second argument is the first number used: three placeholders from 4 end at 6.
  EXPECT_EQ(daskor::db::sqlite_placeholders(3, 4), "?4, ?5, ?6");
}

}  // namespace sqlite_row_adapter_test
