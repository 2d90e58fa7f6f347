/*
 * Checks that a sample record survives the trip into a PostgreSQL table and back, and that
 * unreadable rows and array texts are refused. insert() binds a record to numbered parameters, and
 * select() reads it back, optionally with some columns swapped for SQL expressions that provoke a
 * chosen error. Both take their column names from the record's own description, so the table has
 * to use the same names. The last test needs no server and covers the text form of arrays alone.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pg_test_support.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres/postgres_row_adapter.hpp"
#include "row_sample.hpp"

namespace postgres_row_adapter_test {

using daskor::db::parse_postgres_text_array;
using daskor::db::PgConnection;
using daskor::db::PgParam;
using daskor::db::PgRowBinder;
using daskor::db::postgres_placeholders;
using daskor::db::postgres_text_array_literal;
using daskor::db::read_pg_row;
using daskor::db::read_pg_rows;
using row_sample::Sample;

// Only note, score and until accept NULL; a sparse record must fill the rest. The enum type has to
// be created before the table that uses it.
constexpr const char* kTable = R"(
CREATE TYPE tier AS ENUM ('local', 'federation');
CREATE TABLE samples (
  id text PRIMARY KEY, note text, rank smallint NOT NULL, count integer NOT NULL, total bigint NOT NULL,
  weight double precision NOT NULL, score double precision, active boolean NOT NULL,
  signed_at timestamptz NOT NULL, until timestamptz, tier tier NOT NULL, uid uuid NOT NULL,
  raw bytea NOT NULL, digest bytea NOT NULL, tags text[] NOT NULL, items jsonb NOT NULL, doc jsonb NOT NULL))";

class PostgresRows : public ::testing::Test {
 protected:
  void SetUp() override {
    VISTREL_SKIP_WITHOUT_PG();
    db_.emplace(pg_test::Database::empty());
    conn_.emplace(db_->connect());
    ASSERT_TRUE(conn_->execute_batch(kTable));
  }
  // GoogleTest calls this after a skipped SetUp too; both optionals are then empty and reset()
  // does nothing.
  void TearDown() override {
    conn_.reset();  // before the database is dropped
    db_.reset();
  }

  void insert(const Sample& s) {
    PgRowBinder binder;
    ASSERT_TRUE(common::sql::bind_row(s, binder));
    // Names and values are matched by position, so bind_row must append its parameters in the
    // order in which row_columns lists the names. There is one placeholder for each bound
    // parameter.
    const std::string sql =
        fmt::format("INSERT INTO samples ({}) VALUES ({})", fmt::join(common::sql::row_columns<Sample>(), ", "),
                    postgres_placeholders(binder.size()));
    auto done = conn_->execute(sql, binder.params());
    ASSERT_TRUE(done) << done.error().message();
  }

  // Every column of the table, with `replaced` columns given by expressions.
  daskor::db::PgResultOr<Sample> select(const std::map<std::string_view, std::string>& replaced = {}) {
    std::vector<std::string> list;
    for (std::string_view column : common::sql::row_columns<Sample>()) {
      auto r = replaced.find(column);
      // The alias keeps the column's name, by which the reader looks it up. Replacing rank with
      // 40000 yields "40000 AS rank", and the stored value is not read.
      list.push_back(r == replaced.end() ? std::string(column) : fmt::format("{} AS {}", r->second, column));
    }
    auto rows = conn_->query_one(fmt::format("SELECT {} FROM samples", fmt::join(list, ", ")), {});
    if (!rows) return common::make_unexpected(std::move(rows).error());
    return read_pg_row<Sample>(rows->row(0));
  }

  std::optional<pg_test::Database> db_;
  std::optional<PgConnection> conn_;
};

TEST_F(PostgresRows, RecordsReadBackEqualInAnySessionTimeZone) {
  // The server writes timestamptz in the session's zone. Besides UTC, the zones lie half an hour
  // off the full hour, one east and one west, so an offset whose minutes or sign were misread
  // would change the instant.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    ASSERT_TRUE(conn_->execute_batch(fmt::format("SET TimeZone = '{}'", zone)));
    for (const Sample& s : {row_sample::full(), row_sample::sparse()}) {
      // select() reads row 0 without a filter, so the table may hold just the record under test.
      ASSERT_TRUE(conn_->execute_batch("DELETE FROM samples"));
      insert(s);
      auto back = select();
      ASSERT_TRUE(back) << zone << ": " << back.error().message();
      EXPECT_EQ(*back, s) << zone;
    }
  }
}

TEST_F(PostgresRows, StoredAsTheColumnTypesHoldThem) {
  insert(row_sample::full());
  // The server itself evaluates these expressions, so a mistake made alike in writing and reading
  // cannot cancel out. SQL arrays count from 1 and JSON arrays from 0: tags[2] and ->>1 both pick
  // the second element.
  auto forms = conn_->query_one(
      "SELECT signed_at = '2024-05-01T10:00:00.120Z'::timestamptz AS at, "
      "until - signed_at AS gap, array_length(tags, 1) AS tags, tags[2] AS second, "
      "encode(digest, 'hex') AS digest, doc->'b'->>1 AS doc, uid = '6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61' AS uid "
      "FROM samples",
      {});
  ASSERT_TRUE(forms) << forms.error().message();
  auto row = forms->row(0);
  EXPECT_EQ(row.boolean("at"), true);
  // `until` lies before signed_at. With signed_at at 10:00:00.120000, a gap of -0.119999 s puts it
  // at 10:00:00.000001, so single microseconds are kept.
  EXPECT_EQ(row.text("gap"), "-00:00:00.119999");
  EXPECT_EQ(row.int64("tags"), 8);
  EXPECT_EQ(row.text("second"), "b \"quoted\"");
  EXPECT_EQ(row.text("digest"), "00ab12");
  EXPECT_EQ(row.text("doc"), "two");
  EXPECT_EQ(row.boolean("uid"), true);
}

TEST_F(PostgresRows, ReadFailuresAreTheFramesOwn) {
  insert(row_sample::full());
  struct Case {
    std::string column;
    std::string expression;  // empty: the row holds only id and note
    std::string message;
  };
  // The numbers lie just past or well past a limit: 40000 exceeds the 16-bit maximum of 32767, and
  // 4294967296 is 2 to the 32nd. The literals 'yesterday' and 'global' carry no cast, so the
  // server sends them as plain text and the reader, not the server, has to reject them.
  const std::vector<Case> cases = {
      {"rank", "", "invalid column `rank`"},
      {"active", "NULL::boolean", "error deserializing column active: unexpected NULL"},
      {"rank", "40000", "error deserializing column rank: 40000 is not a 16-bit integer"},
      {"count", "4294967296::int8", "error deserializing column count: 4294967296 is not a 32-bit integer"},
      {"total", "-1::int8", "error deserializing column total: -1 is out of range for the member"},
      {"signed_at", "'yesterday'", "error deserializing column signed_at: input contains invalid characters"},
      {"tier", "'global'",
       "error deserializing column tier: unknown variant `global`, expected `local` or `federation`"},
      {"tags", "ARRAY[NULL, 'a']::text[]", "error deserializing column tags: a NULL element in a list of text"},
      {"items", "'{\"name\": 1}'::jsonb",
       "error deserializing column items: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    daskor::db::PgResultOr<Sample> r;
    if (c.expression.empty()) {
      // rank is absent from this row altogether, which is reported as an unknown column and not as
      // a failed conversion.
      auto rows = conn_->query_one("SELECT id, note FROM samples", {});
      ASSERT_TRUE(rows);
      r = read_pg_row<Sample>(rows->row(0));
    } else {
      r = select({{c.column, c.expression}});
    }
    ASSERT_FALSE(r) << c.column;
    EXPECT_EQ(r.error().message(), c.message) << c.column;
    EXPECT_EQ(r.error().kind(), c.expression.empty() ? "postgres_unknown_column" : "postgres_conversion");
  }
}

TEST_F(PostgresRows, StatementParametersFollowTheRow) {
  Sample first = row_sample::full();
  Sample second = row_sample::sparse();
  // id is the primary key, so the two rows need different ids.
  second.id = "s-2";
  insert(first);
  insert(second);
  PgRowBinder binder;
  binder.append(PgParam(std::string("s-2")));
  // With $1 already taken by a bound value, the placeholders for two further ones continue at $2.
  EXPECT_EQ(postgres_placeholders(2, 2), "$2, $3");
  // The order is fixed by id because the result is compared with a vector in sequence.
  auto rows = conn_->query("SELECT * FROM samples WHERE id <= $1 ORDER BY id", binder.params());
  ASSERT_TRUE(rows) << rows.error().message();
  auto all = read_pg_rows<Sample>(*rows);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<Sample>{first, second}));
}

TEST(PostgresTextArray, LiteralsAndServerForms) {
  EXPECT_EQ(postgres_text_array_literal(std::vector<std::string>{}), "{}");
  EXPECT_EQ(postgres_text_array_literal(std::vector<std::string>{"a", "b\"c\\"}), R"({"a","b\"c\\"})");

  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> items;  // nullopt: refused
  };
  using L = std::vector<std::string>;
  // An unquoted NULL in upper or lower case is refused since a list of strings cannot hold it,
  // while "NULL" in quotes and words such as null2 are ordinary text. Blanks around an unquoted
  // element are dropped, those inside it stay, and an escaped blank is kept even at the end.
  // Nested arrays, explicit bounds, unclosed braces or quotes, a trailing comma and text after the
  // closing brace are refused.
  const std::vector<Case> cases = {
      {"{}", L{}},
      {"{a,b}", L{"a", "b"}},
      {R"({"b \"q\"","back\\slash","",NULL-ish})", L{"b \"q\"", "back\\slash", "", "NULL-ish"}},
      {R"({"NULL",null2})", L{"NULL", "null2"}},
      {R"( { a b , c\,d } )", L{"a b", "c,d"}},
      {R"({a\ })", L{"a "}},
      {"{a,NULL}", std::nullopt},
      {"{a,null}", std::nullopt},
      {"{{a},{b}}", std::nullopt},
      {"[0:1]={a,b}", std::nullopt},
      {"{a,b", std::nullopt},
      {"{\"a}", std::nullopt},
      {"{a,}", std::nullopt},
      {"{a} x", std::nullopt},
      {"a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto items = parse_postgres_text_array(c.text);
    // An empty list is still a value here: "{}" must parse to no elements, whereas nullopt demands
    // an error.
    if (c.items) {
      ASSERT_TRUE(items) << c.text << ": " << items.error();
      EXPECT_EQ(*items, *c.items) << c.text;
    } else {
      EXPECT_FALSE(items) << c.text;
    }
  }
}

}  // namespace postgres_row_adapter_test
