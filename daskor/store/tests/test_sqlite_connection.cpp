/*
 * Checks the SQLite connection layer: reading typed columns, binding and running statements,
 * transactions, timestamps and opening. The calls under test report failure through a result, and
 * the expected messages are compared whole, so changing a word of an error text breaks a test
 * here. Values go in as SqlParam and come back through a mapper that is given an SqliteRow. A
 * memory database is private to its connection, so the test that needs two connections to one
 * database works on a file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "printable_case.hpp"
#include "sqlite/sqlite_connection.hpp"
#include "store_test_support.hpp"

namespace sqlite_connection_test {

using daskor::db::parse_sqlite_timestamp;
using daskor::db::SqliteConnection;
using daskor::db::SqliteError;
using daskor::db::SqliteResult;
using daskor::db::SqliteRow;
using daskor::db::SqlParam;

SqliteConnection open_memory() {
  auto c = SqliteConnection::open(":memory:");
  // Throws instead of asserting, because the function returns a value and also initialises a
  // fixture member, where GoogleTest's fatal assertions cannot be used.
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// One row of every storage class, read every way.
class ColumnReads : public ::testing::Test {
 protected:
  // Runs `read` on the row: i (Integer), r (Real), t (Text), b (Blob), n (Null),
  // big (an integer beyond 32 bits), bad (text that is not UTF-8), ts (a timestamp).
  template <class Read>
  auto read(Read&& r) {
    // The column order matters to the failure cases, whose messages give the index: i is 0, big is
    // 5 and word is 8, so 9 is the first index past the end.
    return conn_.query_one(
        "SELECT 7 AS i, 2.5 AS r, 'text' AS t, x'00ff' AS b, NULL AS n, 4294967296 AS big, "
        "CAST(x'c328' AS TEXT) AS bad, '2024-05-01T10:00:00.120Z' AS ts, 'yesterday' AS word",
        {}, std::forward<Read>(r));
  }
  // A read that succeeds gives "no failure", which matches no expected message and so fails the
  // case.
  std::string failure(const std::function<SqliteResult<int>(const SqliteRow&)>& r) {
    auto out = read(r);
    return out ? std::string("no failure") : out.error().message();
  }
  SqliteConnection conn_ = open_memory();
};

TEST_F(ColumnReads, ValuesOfEachClass) {
  auto row = read([](const SqliteRow& r) -> SqliteResult<std::string> {
    auto i = r.int64("i");
    auto i32 = r.int32("I");  // names compare without ASCII case
    auto real = r.real("r");
    // An integer column may be read as a real, while the reverse is refused in the failure cases.
    auto real_from_int = r.real("i");
    auto text = r.text(2);
    auto blob = r.blob("b");
    auto none = r.optional_text("n");
    auto some = r.optional_int64("i");
    auto flag = r.boolean("i");
    // One failed read replaces the whole row with a general error, so the values below are
    // dereferenced only when all nine reads succeeded.
    if (!i || !i32 || !real || !real_from_int || !text || !blob || !none || !some || !flag)
      return common::make_unexpected(SqliteError::NoRows{});
    // The blob bytes 0x00 and 0xff print as numbers with nothing between them, which is the 0255
    // in the expected text.
    return fmt::format("{} {} {} {} {} {}{} {} {} {}", *i, *i32, *real, *real_from_int, *text, (*blob)[0], (*blob)[1],
                       none->has_value(), **some, *flag);
  });
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(*row, "7 7 2.5 7 text 0255 false 7 true");
}

struct FailureCase {
  const char* name;
  std::function<SqliteResult<int>(const SqliteRow&)> read;
  const char* text;
};
void PrintTo(const FailureCase& c, std::ostream* os) { print_case_text(c.name, os); }

class ColumnFailures : public ColumnReads, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ColumnFailures, Text) { EXPECT_EQ(failure(GetParam().read), GetParam().text); }

// Gives readers of different types the one signature the table needs. The value is dropped and the
// error is passed on unchanged.
template <class T>
SqliteResult<int> drop(SqliteResult<T> r) {
  if (!r) return common::make_unexpected(std::move(r).error());
  return 0;
}

// A wrong storage class is reported as an invalid type, while a value of the right class that
// cannot be used (too wide, not UTF-8, no timestamp) gives a range or conversion error. An
// optional read accepts NULL and still refuses another class.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnFailures,
    ::testing::Values(
        FailureCase{"unknown name", [](const SqliteRow& r) { return drop(r.text("missing")); },
                    "Invalid column name: missing"},
        FailureCase{"index past the end", [](const SqliteRow& r) { return drop(r.text(9)); },
                    "Invalid column index: 9"},
        FailureCase{"negative index", [](const SqliteRow& r) { return drop(r.int64(-1)); }, "Invalid column index: -1"},
        FailureCase{"text read of an integer", [](const SqliteRow& r) { return drop(r.text("i")); },
                    "Invalid column type Integer at index: 0, name: i"},
        FailureCase{"integer read of a real", [](const SqliteRow& r) { return drop(r.int64("r")); },
                    "Invalid column type Real at index: 1, name: r"},
        FailureCase{"blob read of text", [](const SqliteRow& r) { return drop(r.blob("t")); },
                    "Invalid column type Text at index: 2, name: t"},
        FailureCase{"real read of a blob", [](const SqliteRow& r) { return drop(r.real("b")); },
                    "Invalid column type Blob at index: 3, name: b"},
        FailureCase{"required read of NULL", [](const SqliteRow& r) { return drop(r.text("n")); },
                    "Invalid column type Null at index: 4, name: n"},
        FailureCase{"optional read of the wrong class", [](const SqliteRow& r) { return drop(r.optional_text("i")); },
                    "Invalid column type Integer at index: 0, name: i"},
        FailureCase{"32-bit read of a wider integer", [](const SqliteRow& r) { return drop(r.int32("big")); },
                    "Integer 4294967296 out of range at index 5"},
        FailureCase{"text that is not UTF-8", [](const SqliteRow& r) { return drop(r.text("bad")); },
                    "Conversion error from type Text at index: 6, invalid UTF-8 in text column"},
        FailureCase{"timestamp that does not parse", [](const SqliteRow& r) { return drop(r.timestamp("word")); },
                    "Conversion error from type Text at index: 8, word parse: input contains invalid characters"},
        FailureCase{"optional timestamp that does not parse",
                    [](const SqliteRow& r) { return drop(r.optional_timestamp("word")); },
                    "Conversion error from type Text at index: 8, word parse: input contains invalid characters"},
        FailureCase{"timestamp of an integer", [](const SqliteRow& r) { return drop(r.timestamp("i")); },
                    "Invalid column type Integer at index: 0, name: i"}));

TEST(SqliteStatements, ParameterCountMustMatchAndNothingRunsOtherwise) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a, b);").has_value());
  // The count of values must match the statement before it runs, so missing ones are not taken as
  // NULL and extra ones are not ignored.
  auto inserted = conn.run("INSERT INTO t VALUES (?1, ?2)", {SqlParam(1)});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), "Wrong number of parameters passed to query. Got 1, needed 2");
  auto too_many = conn.run("INSERT INTO t VALUES (?1, ?2)", {SqlParam(1), SqlParam(2), SqlParam(3)});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "Wrong number of parameters passed to query. Got 3, needed 2");
  auto count = conn.query_one("SELECT count(*) FROM t", {}, [](const SqliteRow& r) { return r.int64(0); });
  EXPECT_EQ(count.value_or(-1), 0);
}

TEST(SqliteStatements, ValuesBindByTypeAndReadBack) {
  auto conn = open_memory();
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // An empty vector may have a null data pointer, and SQLite binds a null blob pointer as NULL.
  // The blob expected for ?6 requires that an empty value stays a zero-length blob, distinct from
  // the absent optional in ?7.
  const std::vector<std::uint8_t> empty;
  const std::optional<std::string> absent;
  // typeof reports the storage class SQLite received; the joined names are in parameter order.
  auto types = conn.query_one(
      "SELECT typeof(?1) || typeof(?2) || typeof(?3) || typeof(?4) || typeof(?5) || typeof(?6) || typeof(?7)",
      {SqlParam(), SqlParam(std::int64_t{1} << 40), SqlParam(0.5), SqlParam("x"), SqlParam(bytes), SqlParam(empty),
       SqlParam(absent)},
      [](const SqliteRow& r) { return r.text(0); });
  ASSERT_TRUE(types.has_value()) << types.error().message();
  EXPECT_EQ(*types, "nullintegerrealtextblobblobnull");
}

TEST(SqliteStatements, RunReportsChangedRowsAndSqliteMessages) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY);").has_value());
  EXPECT_EQ(conn.run("INSERT INTO t VALUES (1), (2), (3)").value_or(-1), 3);
  // Rows 2 and 3 go, so the count is 2 and row 1 stays to clash with the insert below.
  EXPECT_EQ(conn.run("DELETE FROM t WHERE a > ?1", {SqlParam(1)}).value_or(-1), 2);
  auto duplicate = conn.run("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: t.a");
  // The extended result code, 19 + 6 * 256 = 1555; the primary code 19 would not tell a primary
  // key from other constraints.
  EXPECT_EQ(duplicate.error().code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  auto syntax = conn.run("INSERT INTO");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message(), "incomplete input");
}

TEST(SqliteStatements, BatchWithANulByteRunsNothing) {
  auto conn = open_memory();
  // The length is given because a plain literal would end at the NUL: 18 + 1 + 18 = 37. SQLite's
  // own reading of the text also ends there, so without the refusal the second table would be left
  // out with no error.
  auto refused = conn.execute_batch(std::string_view("CREATE TABLE a(x);\0CREATE TABLE b(y);", 37));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "statement text contains a NUL byte");
  auto tables = conn.query_one("SELECT count(*) FROM sqlite_master", {}, [](const SqliteRow& r) { return r.int64(0); });
  EXPECT_EQ(tables.value_or(-1), 0);
}

TEST(SqliteStatements, OneStatementPerCall) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a);").has_value());
  // SQLite compiles just the first statement of a text and hands back the rest, so the rest has to
  // be looked at to find a second one.
  auto two = conn.run("INSERT INTO t VALUES (1); DELETE FROM t");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "query text holds more than one statement");
  // 24 characters of INSERT, the NUL and 15 more make 40.
  auto nul = conn.run(std::string_view("INSERT INTO t VALUES (1)\0; DELETE FROM t", 40));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "query text holds more than one statement");
  // A trailing semicolon or comment is no second statement.
  EXPECT_EQ(conn.run("INSERT INTO t VALUES (1); -- one row").value_or(-1), 1);
  // The single row comes from the last insert: both refused calls ran nothing, not even their
  // first statement.
  auto rows = conn.query_one("SELECT count(*) FROM t", {}, [](const SqliteRow& r) { return r.int64(0); });
  EXPECT_EQ(rows.value_or(-1), 1);
}

TEST(SqliteStatements, QueryShapes) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), ('two'), (3);").has_value());
  auto none = conn.query_one("SELECT a FROM t WHERE a = 9", {}, [](const SqliteRow& r) { return r.int64(0); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Query returned no rows");
  // The same empty result is an error for query_one and an empty optional here.
  auto maybe = conn.query_optional("SELECT a FROM t WHERE a = 9", {}, [](const SqliteRow& r) { return r.int64(0); });
  ASSERT_TRUE(maybe.has_value());
  EXPECT_FALSE(maybe->has_value());
  // A list read is all rows or the first failure, never part of the list.
  auto list = conn.query_list("SELECT a FROM t ORDER BY rowid", {}, [](const SqliteRow& r) { return r.int64(0); });
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "Invalid column type Text at index: 0, name: a");
  auto ints = conn.query_list("SELECT a FROM t WHERE typeof(a) = 'integer' ORDER BY a", {},
                              [](const SqliteRow& r) { return r.int64(0); });
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(*ints, (std::vector<std::int64_t>{1, 3}));
}

TEST(SqliteStatements, CachedStatementsAreReusedAndNestedUseGetsItsOwn) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);").has_value());
  const char* sql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(conn.query_list(sql, {SqlParam(1)}, [](const SqliteRow& r) { return r.int64(0); }).has_value());
  // Three runs of one text leave one entry, since a later run takes up the statement of the
  // earlier one.
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  // The same text run again from inside the mapper of a read in progress.
  auto nested = conn.query_list(sql, {SqlParam(1)}, [&](const SqliteRow& r) -> SqliteResult<std::int64_t> {
    // With one shared statement the inner read would reset the outer one. For a = 1 the inner read
    // finds rows 1 and 2, giving 1 * 10 + 2 = 12; for a = 2 it finds one, giving 21.
    auto outer = r.int64(0);
    if (!outer) return outer;
    auto inner = conn.query_list(sql, {SqlParam(*outer)}, [](const SqliteRow& x) { return x.int64(0); });
    if (!inner) return common::make_unexpected(std::move(inner).error());
    return *outer * 10 + static_cast<std::int64_t>(inner->size());
  });
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_EQ(*nested, (std::vector<std::int64_t>{12, 21}));
  // The cache stays bounded however many different texts run.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(conn.run(fmt::format("SELECT {}", i)).has_value());
  EXPECT_EQ(conn.cached_statement_count(), SqliteConnection::kStatementCacheSize);
}

class SqliteTransactions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY);").has_value()); }
  std::int64_t rows() {
    return conn_.query_one("SELECT count(*) FROM t", {}, [](const SqliteRow& r) { return r.int64(0); }).value_or(-1);
  }
  // Declared before the connection, so it exists when the file is opened and is destroyed after
  // the connection.
  store_test::TempDir dir_;
  SqliteConnection conn_ = [this] {
    auto c = SqliteConnection::open(dir_.file("tx.db"));
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }();
};

TEST_F(SqliteTransactions, FailingSecondStatementLeavesNoRowAndNoOpenTransaction) {
  auto outcome = conn_.transaction([](SqliteConnection& c) -> SqliteResult<int> {
    // Succeeds inside the transaction, so the rollback has a row to undo.
    if (auto first = c.run("INSERT INTO t VALUES (1)"); !first) return common::make_unexpected(first.error());
    if (auto second = c.run("INSERT INTO t VALUES (1)"); !second) return common::make_unexpected(second.error());
    return 0;
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "UNIQUE constraint failed: t.a");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(rows(), 0);
  // A transaction still open would make this fail, as SQLite does not nest BEGIN.
  EXPECT_TRUE(conn_.begin().has_value());  // the next BEGIN DEFERRED works
  EXPECT_TRUE(conn_.commit_or_rollback().has_value());
}

TEST_F(SqliteTransactions, SuccessfulBodyCommits) {
  // The body neither begins nor commits: transaction() does both around it and commits when the
  // result holds a value.
  auto outcome = conn_.transaction([](SqliteConnection& c) { return c.run("INSERT INTO t VALUES (1), (2)"); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(rows(), 2);
}

TEST_F(SqliteTransactions, FailedCommitRollsBackAndIsReported) {
  // A deferred foreign key violation surfaces only at COMMIT, which then
  // fails with the transaction still open.
  ASSERT_TRUE(conn_
                  .execute_batch("PRAGMA foreign_keys = ON; CREATE TABLE child(p INTEGER REFERENCES t(a) "
                                 "DEFERRABLE INITIALLY DEFERRED);")
                  .has_value());
  // 42 has no parent row in t. The insert itself succeeds because the check is deferred.
  auto outcome = conn_.transaction([](SqliteConnection& c) { return c.run("INSERT INTO child VALUES (42)"); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "FOREIGN KEY constraint failed");
  // SQLite keeps the transaction open after such a commit, so it takes an explicit rollback to
  // close it.
  EXPECT_FALSE(conn_.in_transaction());
  auto children = conn_.query_one("SELECT count(*) FROM child", {}, [](const SqliteRow& r) { return r.int64(0); });
  EXPECT_EQ(children.value_or(-1), 0);
}

TEST_F(SqliteTransactions, BusyCommitIsReportedAndRolledBack) {
  // With the rollback journal, a reader's SHARED lock lets the INSERT
  // through but makes the COMMIT busy, leaving the transaction open.
  ASSERT_TRUE(conn_.execute_batch("PRAGMA busy_timeout = 0;").has_value());
  // With the timeout at 0 the commit fails at once; a longer one would make it wait for this
  // reader, which ends its transaction only after the writer has failed.
  auto reader = SqliteConnection::open(dir_.file("tx.db"));
  ASSERT_TRUE(reader.has_value());
  // The lock lasts as long as the reader's transaction, not just the SELECT, so it is still held
  // when the writer commits.
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT count(*) FROM t;").has_value());
  auto outcome = conn_.transaction([](SqliteConnection& c) { return c.run("INSERT INTO t VALUES (1)"); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "database is locked");
  EXPECT_FALSE(conn_.in_transaction());
  ASSERT_TRUE(reader->execute_batch("COMMIT;").has_value());
  EXPECT_EQ(rows(), 0);
}

// Timestamps: the one writer form, and what reads as which instant.
TEST(SqliteTimestamps, WriterFormHasMillisecondsAndZ) {
  // 1714557600 seconds are 10:00:00 UTC on that day, and the remaining 120 are the milliseconds.
  const auto at = common::UtcTime::from_unix_millis(1714557600120);
  EXPECT_EQ(daskor::db::sqlite_timestamp_text(at), "2024-05-01T10:00:00.120Z");
  EXPECT_EQ(daskor::db::sqlite_timestamp_text(common::UtcTime::from_unix_seconds(1714557600)),
            "2024-05-01T10:00:00.000Z");
  // Sub-millisecond digits are cut, so that every written text has one length
  // and text order is time order.
  EXPECT_EQ(daskor::db::sqlite_timestamp_text(common::UtcTime{1714557600, 1'999}), "2024-05-01T10:00:00.000Z");
}

struct ReadCase {
  const char* text;
  // The mark works because none of the instants in the table lies before 1970.
  std::int64_t unix_millis;  // -1: refused
};
void PrintTo(const ReadCase& c, std::ostream* os) { print_case_text(c.text, os); }

class SqliteTimestampReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SqliteTimestampReads, ReadsAsOrRefuses) {
  const auto& c = GetParam();
  auto parsed = parse_sqlite_timestamp(c.text);
  if (c.unix_millis < 0) {
    EXPECT_FALSE(parsed.has_value());
  } else {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->unix_millis(), c.unix_millis);
  }
}

// The offset is taken off to get UTC: 12:00:00+02:00 is 10:00:00Z. An offset needs its minutes, a
// date needs a time, and a trailing blank is refused. The form without a zone is accepted with a
// blank between date and time but not with a T.
INSTANTIATE_TEST_SUITE_P(Cases, SqliteTimestampReads,
                         ::testing::Values(ReadCase{"2024-05-01T10:00:00.120Z", 1714557600120},
                                           ReadCase{"2024-05-01T10:00:00+00:00", 1714557600000},
                                           ReadCase{"2024-05-01 10:00:00Z", 1714557600000},
                                           ReadCase{"2024-05-01t12:00:00+02:00", 1714557600000},
                                           // SQLite's own zone-less defaults are UTC.
                                           ReadCase{"2024-05-01 10:00:00", 1714557600000},
                                           ReadCase{"2024-05-01 10:00:00.250", 1714557600250},
                                           ReadCase{"yesterday", -1}, ReadCase{"", -1}, ReadCase{"2024-05-01", -1},
                                           ReadCase{"2024-05-01T10:00:00",
                                                    -1},  // zone-less is only SQLite's blank form
                                           ReadCase{"2024-05-01 10:00:00+02", -1}, ReadCase{"2024-13-01 10:00:00", -1},
                                           ReadCase{"2024-05-01 10:00:00 ", -1},
                                           // Rows stored before input was held to years 1 to 9999 still read.
                                           ReadCase{"+10000-01-01T00:00:00.000Z", 253402300800000}));

TEST(SqliteTimestamps, SqliteDefaultsReadBackAsTheirInstant) {
  auto conn = open_memory();
  // The three texts are SQLite's default with whole seconds, the same form with milliseconds, and
  // the form the writer uses.
  auto row = conn.query_one(
      "SELECT CURRENT_TIMESTAMP AS a, strftime('%Y-%m-%d %H:%M:%f', 'now') AS b, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
      "AS c",
      {}, [](const SqliteRow& r) -> SqliteResult<std::vector<common::UtcTime>> {
        std::vector<common::UtcTime> out;
        for (const char* name : {"a", "b", "c"}) {
          auto t = r.timestamp(name);
          if (!t) return common::make_unexpected(std::move(t).error());
          out.push_back(*t);
        }
        return out;
      });
  ASSERT_TRUE(row.has_value()) << row.error().message();
  const auto now = common::utc_now();
  // The difference is taken without sign, and 5 seconds allow for the cut fraction of
  // CURRENT_TIMESTAMP and a slow run.
  for (const auto& t : *row) EXPECT_LT(std::chrono::abs(now - t), std::chrono::seconds(5));
}

TEST(SqliteTimestamps, WrittenTimestampReadsBack) {
  auto conn = open_memory();
  // Whole milliseconds, 120,000,000 ns being 120 ms. Finer digits would be cut on writing and the
  // comparison for equality would fail.
  const common::UtcTime at{1714557600, 120'000'000};
  auto back = conn.query_one("SELECT ?1 AS at", {SqlParam::timestamp(at)},
                             [](const SqliteRow& r) { return r.timestamp("at"); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, at);
}

TEST(SqliteOpen, FailuresCarrySqliteText) {
  store_test::TempDir dir;
  auto missing_dir = SqliteConnection::open(dir.file("no/such/dir/x.db"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(), "unable to open database file");
  // The length 3 is needed: without it the name would end at the NUL and the path would be just
  // "a".
  auto nul = SqliteConnection::open(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "path contains a NUL byte");
}

TEST(SqliteOpen, UriNamesAreAccepted) {
  store_test::TempDir dir;
  auto conn = SqliteConnection::open("file:" + dir.file("uri.db") + "?mode=rwc");
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(a);").has_value());
  // Checks the plain path: if the URI were taken literally, the file would carry the prefix and
  // the query in its name.
  EXPECT_TRUE(std::filesystem::exists(dir.file("uri.db")));
}

}  // namespace sqlite_connection_test
