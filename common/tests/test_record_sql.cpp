/*
 * Checks that one record description drives both JSON and SQL rows. Sample's json_record lists its
 * fields, row_columns turns them into column names, bind_row passes the members to a binder and
 * read_row rebuilds a Sample from a reader. The SQLite tests do this against a real table through
 * the fixture's insert and select; the Postgres tests keep the parameters as text and feed them
 * back to a reader without a server. Column order ties it together: the table, the generated
 * INSERT, the indices in error messages and the numbered Postgres parameters follow the order of
 * the fields.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_sql.hpp"
#include "common/record_uuid.hpp"
#include "sql_row_fakes.hpp"

namespace record_sql_test {

using common::UtcTime;
using common::sql::read_row;
using common::sql::row_columns;
using sql_fakes::PgTextBinder;
using sql_fakes::PgTextReader;
using sql_fakes::SqliteBinder;
using sql_fakes::SqliteDb;
using sql_fakes::SqliteReader;
using sql_fakes::SqliteStatement;

// The namespace closes right after this enum because the EnumNames specialization below belongs to
// common::json, and it has to be declared before Sample's description makes use of it.
enum class Tier { local, federation };

}  // namespace record_sql_test

// These names are the stored text of the tier column, and they also make up the list in the error
// for an unknown variant, in this order.
template <>
struct common::json::EnumNames<record_sql_test::Tier> {
  static constexpr std::array<std::pair<record_sql_test::Tier, std::string_view>, 2> names{
      {{record_sql_test::Tier::local, "local"}, {record_sql_test::Tier::federation, "federation"}}};
};

namespace record_sql_test {

// Has no table of its own: a list of these is stored as JSON text in the single column items.
struct Item {
  std::string name;
  std::int32_t size = 0;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<Item>("Item", field("name", &Item::name), field("size", &Item::size));
    return r;
  }
  friend bool operator==(const Item&, const Item&) = default;
};

// Two members every signed sample repeats.
template <class T>
auto stamp_members() {
  using namespace common::json;
  // The group is flattened where it is placed, so in Sample these become two ordinary columns, at
  // indices 7 and 8. T must have members with both names.
  return field_group(field("signed_by", &T::signed_by), field("signed_at", &T::signed_at));
}

// One member of every kind of column.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int32_t count = 0;
  // Unsigned here but stored in a signed 64-bit column, so values above 9223372036854775807 fail
  // to bind and a negative stored value fails to read.
  std::uint64_t total = 0;
  double weight = 0;
  std::optional<double> score;
  bool active = false;
  std::string signed_by;
  UtcTime signed_at;
  std::optional<UtcTime> until;
  Tier tier = Tier::local;
  common::Uuid uid;
  std::vector<std::uint8_t> raw;
  // Hexadecimal text in the record, raw bytes in the column: "00ab12" is stored as the three bytes
  // 00 AB 12.
  std::string digest;
  std::vector<std::string> tags;
  std::vector<Item> items;
  common::json::Value doc;
  std::string label;
  // Part of the JSON form but not of the row, so a Sample read from a row has the default "none"
  // here.
  std::string cached;

  static const auto& json_record() {
    using namespace common::json;
    using S = Sample;
    // The order of the fields is the order of the columns. Moving one shifts the indices that the
    // error texts and the Postgres tests below spell out, and kSampleTable has to keep the same
    // order for SELECT * to match them.
    static const auto r = record<S>(
        "Sample", field("id", &S::id), field("note", &S::note), field("count", &S::count), field("total", &S::total),
        field("weight", &S::weight), field("score", &S::score), field("active", &S::active), stamp_members<S>(),
        field("until", &S::until), field("tier", &S::tier), field("uid", &S::uid),
        field<Base64BytesCodec>("raw", &S::raw), field("digest", &S::digest).column_codec<common::sql::HexBlobColumn>(),
        field("tags", &S::tags).column_codec<common::sql::TextListColumn>(), field("items", &S::items),
        field("doc", &S::doc), field("label", &S::label).column("display_label"),
        field("cached", &S::cached).with_default("none").no_column());
    return r;
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The columns stand in field order, with label under its column name display_label and no column
// for cached. The columns active and tags accept NULL although their members are not optional,
// which lets the tests store a NULL there and see how reading treats it.
constexpr const char* kSampleTable = R"(CREATE TABLE samples (
  id TEXT PRIMARY KEY, note TEXT, count INTEGER NOT NULL, total INTEGER NOT NULL,
  weight REAL NOT NULL, score REAL, active INTEGER, signed_by TEXT NOT NULL,
  signed_at TEXT NOT NULL, until TEXT, tier TEXT NOT NULL, uid TEXT NOT NULL, raw BLOB NOT NULL,
  digest BLOB NOT NULL, tags TEXT, items TEXT NOT NULL, doc TEXT NOT NULL,
  display_label TEXT NOT NULL))";

UtcTime at_millis(std::int64_t ms) { return UtcTime::from_unix_millis(ms); }

Sample full_sample() {
  Sample s;
  s.id = "s-1";
  s.note = "first";
  s.count = -7;
  // Above 4294967295, so a path that narrowed the value to 32 bits would show.
  s.total = 9'000'000'000ull;
  s.weight = 0.25;
  s.score = 1e20;
  s.active = true;
  s.signed_by = "key-1";
  s.signed_at = at_millis(1'714'557'600'120);  // 2024-05-01T10:00:00.120Z
  s.until = UtcTime{1'714'557'600, 1'000};     // one microsecond past 10:00:00
  s.tier = Tier::federation;
  s.uid = *common::parse_uuid("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61");
  s.raw = {0x00, 0xff, 0x10};
  s.digest = "00ab12";
  // The embedded quotes exercise the escaping of both list forms, the JSON array in SQLite and the
  // array literal in Postgres.
  s.tags = {"a", "b \"quoted\""};
  s.items = {{"x", 1}, {"y", 2}};
  // Keys are given out of order on purpose of comparison: the stored text comes out as
  // {"a":null,"b":[1,2]}.
  s.doc = *common::json::parse(R"({"b":[1,2],"a":null})");
  s.label = "shown";
  // Has to equal the field's default: the row does not carry it, so any other value would make the
  // read-back comparisons fail.
  s.cached = "none";
  return s;
}

// The emptied members take different forms: the three optionals become SQL NULL, the lists become
// empty lists, and doc becomes the JSON value null, stored as text. The id stays "s-1", so both
// samples cannot be in the table together.
Sample sparse_sample() {
  Sample s = full_sample();
  s.note.reset();
  s.score.reset();
  s.until.reset();
  s.tags.clear();
  s.items.clear();
  s.doc = common::json::Value();
  return s;
}

// Builds the statement from row_columns, so it follows the record. Its start is INSERT INTO
// samples (id, note, ...) VALUES (?1, ?2, ...), or (:id, :note, ...) by name; SQLite numbers its
// parameters from 1, hence i + 1.
std::string insert_sql(bool by_name) {
  const auto& columns = row_columns<Sample>();
  std::string names, params;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      names += ", ";
      params += ", ";
    }
    names += columns[i];
    if (by_name) {
      params += ':';
      params += columns[i];
    } else {
      params += '?';
      params += std::to_string(i + 1);
    }
  }
  return "INSERT INTO samples (" + names + ") VALUES (" + params + ")";
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own SqliteDb
// and an empty samples table.
class SqliteSampleTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(db.exec(kSampleTable), ""); }

  common::sql::RowResult<void> insert(const Sample& s, bool by_name = false) {
    SqliteStatement st(db.get(), insert_sql(by_name));
    EXPECT_EQ(st.error(), "");
    SqliteBinder binder(st.get(), by_name);
    // A failed bind returns before step, so the INSERT does not run and the caller gets the
    // column's error.
    if (auto b = common::sql::bind_row(s, binder); !b) return b;
    EXPECT_EQ(st.step(), SQLITE_DONE) << sqlite3_errmsg(db.get());
    return {};
  }
  // The statement has to stay alive and on its row while read_row works, since the reader takes
  // the columns from it; the Sample is returned by value. The expectations here don't stop the
  // test, so callers still check the result.
  common::sql::RowResult<Sample> select(const std::string& sql = "SELECT * FROM samples") {
    SqliteStatement st(db.get(), sql);
    EXPECT_EQ(st.error(), "");
    EXPECT_EQ(st.step(), SQLITE_ROW);
    SqliteReader reader(st.get());
    return read_row<Sample>(reader);
  }
  // One column of the stored row as SQLite's typeof() and quote() see it.
  std::string stored(const std::string& column) {
    // Gives, for example, "integer -7" or "null NULL". quote() turns NULL into a word, so the
    // joined text is not itself NULL. The column is pasted in because a bound parameter cannot
    // stand for an identifier.
    SqliteStatement st(db.get(), "SELECT typeof(" + column + ") || ' ' || quote(" + column + ") FROM samples");
    if (st.step() != SQLITE_ROW) return "no row";
    // The characters belong to the statement, so they are copied into the returned string before
    // st goes away.
    return reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  }

  SqliteDb db;
};

TEST(RecordSql, ColumnsInDeclarationOrderWithGroupsAndRenames) {
  const std::vector<std::string_view> expected = {
      "id",    "note", "count", "total", "weight", "score", "active", "signed_by", "signed_at",
      "until", "tier", "uid",   "raw",   "digest", "tags",  "items",  "doc",       "display_label"};
  EXPECT_EQ(row_columns<Sample>(), expected);
}

TEST_F(SqliteSampleTable, RowsReadBackEqual) {
  for (const Sample& s : {full_sample(), sparse_sample()}) {
    // Both samples have the id "s-1", the primary key, so the previous row has to go before the
    // next insert.
    ASSERT_EQ(db.exec("DELETE FROM samples"), "");
    ASSERT_TRUE(insert(s));
    auto back = select();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // The same record through its JSON form, untouched by the row mapping.
    EXPECT_EQ(common::json::from_text<Sample>(common::json::to_text(s)), s);
  }
}

TEST_F(SqliteSampleTable, BindsByParameterName) {
  // Only the binding differs from the other tests: parameters are found as :id, :note and so on
  // instead of by number.
  ASSERT_TRUE(insert(full_sample(), /*by_name=*/true));
  EXPECT_EQ(select(), full_sample());
}

TEST_F(SqliteSampleTable, StoredForms) {
  ASSERT_TRUE(insert(full_sample()));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"note", "text 'first'"},
      {"count", "integer -7"},
      {"total", "integer 9000000000"},
      {"weight", "real 0.25"},
      {"active", "integer 1"},
      {"signed_at", "text '2024-05-01T10:00:00.120Z'"},
      {"until", "text '2024-05-01T10:00:00.000001Z'"},
      {"tier", "text 'federation'"},
      {"uid", "text '6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61'"},
      {"raw", "blob X'00FF10'"},
      {"digest", "blob X'00AB12'"},
      {"tags", R"(text '["a","b \"quoted\""]')"},
      {"items", R"(text '[{"name":"x","size":1},{"name":"y","size":2}]')"},
      {"doc", R"(text '{"a":null,"b":[1,2]}')"},
      {"display_label", "text 'shown'"},
  };
  // Looks at the stored bytes and types themselves; a round trip alone would not notice a form
  // that is wrong in the same way on writing and reading.
  for (const auto& [column, form] : cases) EXPECT_EQ(stored(column), form) << column;

  ASSERT_EQ(db.exec("DELETE FROM samples"), "");
  ASSERT_TRUE(insert(sparse_sample()));
  for (const char* column : {"note", "score", "until"}) EXPECT_EQ(stored(column), "null NULL") << column;
  EXPECT_EQ(stored("doc"), "text 'null'");  // a JSON null is a value, not a missing one
  EXPECT_EQ(stored("tags"), "text '[]'");
}

TEST_F(SqliteSampleTable, ReadFailuresNameTheColumn) {
  ASSERT_TRUE(insert(full_sample()));
  struct Case {
    std::string change;  // an UPDATE applied to the stored row
    std::string select;
    std::string error;
  };
  const std::string all = "SELECT * FROM samples";
  // SQLite column types are affinities, so an INTEGER column keeps 'many' as text and the mismatch
  // only appears on reading. Indices count from 0: id is 0, note 1, count 2. 4294967296 is an
  // integer to SQLite but too large for the 32-bit count.
  const std::vector<Case> cases = {
      {"", "SELECT id, note FROM samples", "Invalid column name: count"},
      {"count = 'many'", all, "Invalid column type Text at index: 2, name: count"},
      {"count = 4294967296", all, "Integer 4294967296 out of range at index 2"},
      {"active = NULL", all, "Invalid column type Null at index: 6, name: active"},
      {"total = -1", all, "Conversion error from type Integer at index: 3, -1 is out of range for the member"},
      {"signed_at = 'yesterday'", all,
       "Conversion error from type Text at index: 8, input contains invalid characters"},
      {"tier = 'global'", all,
       "Conversion error from type Text at index: 10, unknown variant `global`, expected `local` or `federation`"},
      {"uid = 'nope'", all,
       "Conversion error from type Text at index: 11, UUID parsing failed: invalid length: "
       "expected 32, 36, 38 or 45 characters, found 4"},
      {"items = '[{\"name\":1}]'", all,
       "Conversion error from type Text at index: 15, invalid type: integer `1`, expected a string at line 1 "
       "column 10"},
      {"tags = '{\"a\":1}'", all, "Conversion error from type Text at index: 14, expected a JSON array of strings"},
  };
  for (const Case& c : cases) {
    if (!c.change.empty()) {
      ASSERT_EQ(db.exec("UPDATE samples SET " + c.change), "") << c.change;
    }
    auto r = select(c.select);
    ASSERT_FALSE(r) << c.change;
    EXPECT_EQ(r.error().message, c.error) << c.change;
    // The UPDATE changed the only row, so it is replaced by an intact one; otherwise the next case
    // could report this case's error.
    ASSERT_EQ(db.exec("DELETE FROM samples"), "");
    ASSERT_TRUE(insert(full_sample()));
  }
}

TEST_F(SqliteSampleTable, NullListColumnReadsAsEmpty) {
  Sample sample = full_sample();
  // The list must start non-empty, or the empty result below would prove nothing about the NULL.
  ASSERT_FALSE(sample.tags.empty());
  ASSERT_TRUE(insert(sample));
  ASSERT_EQ(db.exec("UPDATE samples SET tags = NULL"), "");
  auto r = select();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->tags.empty());
  sample.tags.clear();
  EXPECT_EQ(*r, sample);
}

TEST_F(SqliteSampleTable, ReadsTheClockDefaultsOfTheDatabase) {
  ASSERT_TRUE(insert(full_sample()));
  // The inner quotes are part of the SQL literal, because the text is pasted straight into the
  // UPDATE. In the last case 12:00 at +02:00 is 10:00 UTC, the same instant as the first.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"'2024-05-01 10:00:00'", 1'714'557'600'000},        // CURRENT_TIMESTAMP
      {"'2024-05-01 10:00:00.250'", 1'714'557'600'250},    // datetime('now', 'subsec')
      {"'2024-05-01T10:00:00.250Z'", 1'714'557'600'250},   // strftime(... %fZ)
      {"'2024-05-01t12:00:00+02:00'", 1'714'557'600'000},  // any RFC 3339 offset
  };
  for (const auto& [text, millis] : cases) {
    ASSERT_EQ(db.exec("UPDATE samples SET signed_at = " + text), "");
    auto r = select();
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->signed_at, at_millis(millis)) << text;
  }
}

TEST_F(SqliteSampleTable, BindFailuresStoreNothing) {
  struct Case {
    std::string name;
    Sample sample;
    std::string error;
  };
  // Each case starts from a full sample that binds, then spoils one member through cases.back(),
  // so the expected error can come from that column alone.
  std::vector<Case> cases;
  cases.push_back({"nan", full_sample(), "column weight: cannot store a NaN or infinite number"});
  cases.back().sample.weight = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"infinite optional", full_sample(), "column score: cannot store a NaN or infinite number"});
  cases.back().sample.score = std::numeric_limits<double>::infinity();
  cases.push_back({"upper-case hex", full_sample(), "column digest: expected lower-case hexadecimal"});
  // A blob keeps no letter case: these bytes would read back as "00ab12" and no longer equal the
  // member, so upper case is refused on binding.
  cases.back().sample.digest = "00AB12";
  cases.push_back({"odd hex", full_sample(), "column digest: Odd number of digits"});
  cases.back().sample.digest = "abc";
  cases.push_back({"u64 beyond i64", full_sample(),
                   "column total: 18446744073709551615 does not fit a 64-bit "
                   "signed column"});
  cases.back().sample.total = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : cases) {
    auto r = insert(c.sample);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // Counted after each case without clearing the table: a row left by one failed insert would
    // show at once.
    SqliteStatement count(db.get(), "SELECT count(*) FROM samples");
    ASSERT_EQ(count.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count.get(), 0), 0) << c.name;
  }
}

TEST(RecordSql, PostgresTextParameters) {
  PgTextBinder binder;
  ASSERT_TRUE(common::sql::bind_row(full_sample(), binder));
  // One entry per column, at the same index. Compared with SQLite's forms, the boolean is the word
  // true, bytes are written as \x and hexadecimal digits, and tags is a Postgres array in braces,
  // while items and doc remain JSON.
  const sql_fakes::TextParams expected = {
      "s-1",
      "first",
      "-7",
      "9000000000",
      "0.25",
      "1e20",
      "true",
      "key-1",
      "2024-05-01T10:00:00.120Z",
      "2024-05-01T10:00:00.000001Z",
      "federation",
      "6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61",
      "\\x00ff10",
      "\\x00ab12",
      R"({"a","b \"quoted\""})",
      R"([{"name":"x","size":1},{"name":"y","size":2}])",
      R"({"a":null,"b":[1,2]})",
      "shown",
  };
  EXPECT_EQ(binder.params, expected);
  // The iterators come from two calls, which works because row_columns hands out a reference to
  // one container. The names are copied into strings to match the type of binder.columns.
  std::vector<std::string> columns(row_columns<Sample>().begin(), row_columns<Sample>().end());
  EXPECT_EQ(binder.columns, columns);

  PgTextBinder sparse;
  ASSERT_TRUE(common::sql::bind_row(sparse_sample(), sparse));
  // Index 1 is note, an absent optional and so a NULL parameter; index 14 is tags, where an empty
  // list is the array {} and not NULL.
  EXPECT_EQ(sparse.params[1], std::nullopt);
  EXPECT_EQ(sparse.params[14], "{}");
}

TEST(RecordSql, PostgresTextRowsReadBack) {
  for (const Sample& s : {full_sample(), sparse_sample()}) {
    PgTextBinder binder;
    ASSERT_TRUE(common::sql::bind_row(s, binder));
    // The server answers instants in its own text form.
    binder.params[8] = "2024-05-01 10:00:00.12+00";
    // Parameter 8 is signed_at, and .12+00 names the same instant as the .120Z that was bound, so
    // the record still has to compare equal.
    PgTextReader reader(binder.columns, binder.params);
    EXPECT_EQ(read_row<Sample>(reader), s);
  }

  PgTextBinder binder;
  ASSERT_TRUE(common::sql::bind_row(full_sample(), binder));
  auto names = binder.columns;
  // Renames column 2 while its value stays in place: the reader finds columns by name, so count is
  // reported missing.
  names[2] = "other";
  PgTextReader missing(names, binder.params);
  EXPECT_EQ(read_row<Sample>(missing).error().message, "decode column count: invalid column `count`");
  auto params = binder.params;
  // Index 6 is active, a plain bool with no way to hold NULL, so the read fails.
  params[6] = std::nullopt;
  PgTextReader null_bool(binder.columns, params);
  EXPECT_EQ(read_row<Sample>(null_bool).error().message, "decode column active: error deserializing column 6");
}

TEST(RecordSql, TimeText) {
  struct Case {
    UtcTime t;
    std::string text;
  };
  // The fraction has three digits at least and grows to six or nine when needed: 1000 ns is
  // .000001 and 7 ns is .000000007, so no precision is lost on the way back.
  const std::vector<Case> cases = {
      {UtcTime{1'714'557'600, 0}, "2024-05-01T10:00:00.000Z"},
      {UtcTime{1'714'557'600, 120'000'000}, "2024-05-01T10:00:00.120Z"},
      {UtcTime{1'714'557'600, 1'000}, "2024-05-01T10:00:00.000001Z"},
      {UtcTime{1'714'557'600, 7}, "2024-05-01T10:00:00.000000007Z"},
      {UtcTime{0, 0}, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::sql::format_sql_time(c.t), c.text);
    EXPECT_EQ(common::sql::parse_sql_time(c.text), c.t) << c.text;
  }
  // An offset of hours alone is accepted: 10:00 at +05 is 05:00 UTC, 18000 seconds earlier.
  EXPECT_EQ(common::sql::parse_sql_time("2024-05-01 10:00:00+05"), (UtcTime{1'714'557'600 - 5 * 3600, 0}));
  // A stored row outside the years that input may name still reads back, in
  // either store's writing of it.
  const UtcTime year_10000{253'402'300'800, 0};
  EXPECT_EQ(common::sql::parse_sql_time("+10000-01-01T00:00:00.000Z"), year_10000);
  EXPECT_EQ(common::sql::parse_sql_time("10000-01-01 00:00:00+00"), year_10000);
  EXPECT_EQ(common::sql::parse_sql_time("0000-01-01T00:00:00.000Z"), (UtcTime{-62'167'219'200, 0}));
  // A time without seconds is TooShort, while "yesterday", though shorter, is Invalid, so the
  // error kind does not follow from length alone.
  EXPECT_EQ(common::sql::parse_sql_time("2024-05-01 10:00"),
            tl::unexpected(common::TimeParseError(common::TimeParseError::TooShort{})));
  EXPECT_EQ(common::sql::parse_sql_time("yesterday"),
            tl::unexpected(common::TimeParseError(common::TimeParseError::Invalid{})));
}

}  // namespace record_sql_test
