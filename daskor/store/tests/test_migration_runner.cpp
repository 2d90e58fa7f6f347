/*
 * Checks how SQL migrations are parsed, ordered, checksummed, applied and recorded in a history
 * table, and when a run is refused. The database tests share a fixture with a fresh SQLite file:
 * they run a series, then look at the report, the history rows and the tables that exist. Refusal
 * cases first apply the known series, then change either the series or the stored history and run
 * again. Names and checksums are tested without a database, and a scripted connection that fails
 * at a chosen step shows the runner's exact order of calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/db/migration.hpp"
#include "printable_case.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_connection.hpp"
#include "store_test_support.hpp"

namespace migration_runner_test {

using daskor::db::DatabaseFailure;
using daskor::db::HistoryRow;
using daskor::db::Migration;
using daskor::db::MigrationError;
using daskor::db::MigrationRunner;
using daskor::db::MigrationSource;
using daskor::db::SqliteConnection;
using daskor::db::SqliteMigrationConnection;
using daskor::db::SqliteResult;
using daskor::db::SqliteRow;

// A refused name records a failure and yields an empty Migration instead of throwing, because the
// series below are built while the program starts, where an exception would end it.
Migration migration(std::string_view name, std::string_view sql) {
  auto m = daskor::db::parse_migration(name, sql);
  EXPECT_TRUE(m.has_value()) << name;
  return m ? *m : Migration{};
}

// The second text has a comment and an insert on purpose: the comment is where a later case
// changes one byte, and the insert would leave two rows if the migration ever ran twice.
const std::vector<Migration> kSeries = {
    migration("V001__first", "CREATE TABLE a(x INTEGER);"),
    migration("V002__second", "-- the second table\nCREATE TABLE b(y INTEGER);\nINSERT INTO b VALUES (7);"),
    migration("V003__third", "CREATE TABLE c(z INTEGER);"),
};

// A fresh SQLite file per test, and the runner's view of it.
class RunnerOnSqlite : public ::testing::Test {
 protected:
  // open() uses dir_, and the migration connection is built from connection_, so the three members
  // must stay declared in the order below.
  RunnerOnSqlite() : connection_(open()), migration_connection_(connection_) {}

  SqliteConnection open() {
    auto c = SqliteConnection::open(dir_.file("runner.db"));
    // Thrown because a constructor cannot use ASSERT macros; GoogleTest reports it as a failure of
    // the test.
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  // Builds a new runner for each call, so what a second run knows of the first comes only from the
  // history table in the database.
  auto run(std::vector<Migration> series) { return MigrationRunner(std::move(series)).run(migration_connection_); }

  std::vector<HistoryRow> history() {
    // This is the runner's default table name; a test that sets another name cannot read its
    // history through this helper.
    auto rows = migration_connection_.read_history("daskor_schema_history");
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<HistoryRow>{};
  }

  std::vector<int> history_versions() {
    std::vector<int> out;
    for (const auto& row : history()) out.push_back(row.version);
    return out;
  }

  // A failed query counts as "not there", the same as an empty result.
  bool table_exists(const std::string& name) {
    auto found = connection_.query_optional("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1", {name},
                                            [](const SqliteRow& r) { return r.text(0); });
    return found && found->has_value();
  }

  void exec(std::string_view sql) { ASSERT_TRUE(connection_.execute_batch(sql).has_value()) << sql; }

  store_test::TempDir dir_;
  SqliteConnection connection_;
  SqliteMigrationConnection migration_connection_;
};

TEST_F(RunnerOnSqlite, FreshDatabaseAppliesTheSeriesInOrderAndRecordsEachMigration) {
  // Given out of order: the runner sorts by version.
  auto report = run({kSeries[2], kSeries[0], kSeries[1]});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->applied_versions(), "1,2,3");

  const auto rows = history();
  ASSERT_EQ(rows.size(), 3u);
  // Row i is compared with kSeries[i], so the history has to come back in version order, not in
  // the order the series was given. The name is stored without its version prefix and the checksum
  // as decimal text.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, kSeries[i].version);
    EXPECT_EQ(rows[i].name, kSeries[i].bare_name);
    EXPECT_EQ(rows[i].checksum, std::to_string(kSeries[i].checksum));
    EXPECT_TRUE(common::parse_rfc3339_utc(rows[i].applied_on).has_value()) << rows[i].applied_on;
  }
  EXPECT_TRUE(table_exists("a") && table_exists("b") && table_exists("c"));
}

TEST_F(RunnerOnSqlite, SecondRunAppliesNothingAndChangesNothing) {
  ASSERT_TRUE(run(kSeries).has_value());
  const auto before = history();
  auto again = run(kSeries);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->applied_versions(), "");
  const auto after = history();
  ASSERT_EQ(after.size(), before.size());
  // Equal times show that the second run did not rewrite the rows, which equal versions alone
  // would not.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].applied_on, before[i].applied_on);
  auto sevens = connection_.query_one("SELECT count(*) FROM b", {}, [](const SqliteRow& r) { return r.int64(0); });
  // A failed count gives -1, which cannot pass for 1.
  EXPECT_EQ(sevens.value_or(-1), 1);  // V002's insert ran once
}

TEST_F(RunnerOnSqlite, NewMigrationsAfterTheAppliedOnesAreApplied) {
  ASSERT_TRUE(run({kSeries[0]}).has_value());
  // The series passed must still contain the applied V001: the runner compares it with the history
  // and then applies only 2 and 3.
  auto report = run(kSeries);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->applied_versions(), "2,3");
}

// Every way the applied history can disagree with the series, and the text
// of the refusal. Each case starts from the series applied, then changes the
// series or the history.
struct RefusalCase {
  const char* name;
  std::vector<Migration> series;  // what the second run is given
  // Empty for no change, never null: the test reads its first character to decide.
  const char* history_change;     // run on the database before the second run
  const char* error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { print_case_text(c.name, os); }

// Adds parameters to the SQLite fixture, so each case begins with its own empty database file.
class RunnerRefusal : public RunnerOnSqlite, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RunnerRefusal, RefusesWithItsTextAndAppliesNothing) {
  const auto& c = GetParam();
  ASSERT_TRUE(run(kSeries).has_value());
  if (*c.history_change) exec(c.history_change);
  // Taken after the history change, so the comparison below covers only what the refused run did.
  const auto versions_before = history_versions();

  auto report = run(c.series);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), c.error);
  EXPECT_EQ(history_versions(), versions_before);
  // Table d is created only by V004, which most of the cases have pending; if the runner applied
  // migrations before checking the history, d would exist.
  EXPECT_FALSE(table_exists("d"));
}

// Only the last letter of "table" in the comment differs. Version and name still match, so the
// checksum alone causes the refusal, and the message shows the same name twice.
const std::vector<Migration> kWithOneByteChanged = {
    kSeries[0], migration("V002__second", "-- the second tablE\nCREATE TABLE b(y INTEGER);\nINSERT INTO b VALUES (7);"),
    kSeries[2], migration("V004__fourth", "CREATE TABLE d(w INTEGER);")};
// Takes the text from kSeries so that only the name differs. Reading kSeries here works because it
// is defined earlier in the same file and therefore initialised first.
const std::vector<Migration> kWithRenamed = {kSeries[0], migration("V002__second_renamed", kSeries[1].sql), kSeries[2],
                                             migration("V004__fourth", "CREATE TABLE d(w INTEGER);")};
const std::vector<Migration> kWithFourth = {kSeries[0], kSeries[1], kSeries[2],
                                            migration("V004__fourth", "CREATE TABLE d(w INTEGER);")};
// Two migrations with version 2 and different names; the refusal names the second of them.
const std::vector<Migration> kRepeated = {kSeries[0], kSeries[1], migration("V002__other", "SELECT 1;"), kSeries[2]};

// An applied version the series does not have is judged against the newest one it does have: 74 is
// above 4 and gets the newer-release text, 0 is below 4 and gets the "missing" text. The hole case
// gets that same "missing" text for the opposite situation, a version in the series that the
// history lacks below its highest. A stored checksum that is no number counts as different rather
// than as a read error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerRefusal,
    ::testing::Values(
        RefusalCase{"one changed byte in a comment", kWithOneByteChanged, "",
                    "applied migration V2__second is different than filesystem one V2__second"},
        RefusalCase{"same version, other bare name", kWithRenamed, "",
                    "applied migration V2__second is different than filesystem one V2__second_renamed"},
        RefusalCase{"stored checksum that is not decimal", kWithFourth,
                    "UPDATE daskor_schema_history SET checksum = 'x' || checksum WHERE version = 3",
                    "applied migration V3__third is different than filesystem one V3__third"},
        RefusalCase{"applied version unknown to this build", kWithFourth,
                    "INSERT INTO daskor_schema_history VALUES (74, 'from_a_newer_build', '2026-01-01T00:00:00Z', '1')",
                    "this database was migrated by a newer release: its migration V74__from_a_newer_build is newer "
                    "than the newest this release knows (V4__fourth); open it with that release or a later one, or "
                    "restore the copy made before the upgrade (docs/upgrades.md)"},
        RefusalCase{"applied version unknown to this build, below its newest", kWithFourth,
                    "INSERT INTO daskor_schema_history VALUES (0, 'before_the_series', '2026-01-01T00:00:00Z', '1')",
                    "migration V0__before_the_series is missing from the filesystem"},
        RefusalCase{"a hole below the current version", kWithFourth,
                    "DELETE FROM daskor_schema_history WHERE version = 2",
                    "migration V2__second is missing from the filesystem"},
        RefusalCase{"repeated version in the series", kRepeated, "",
                    "migration V2__other is repeated, migration versions must be unique"}));

TEST_F(RunnerOnSqlite, HoleIsNamedWithoutLeadingZerosAndNotApplied) {
  // History 1..10 and 12, not 11: V11 is named and not applied.
  std::vector<Migration> series;
  // Gives V001__step_1 to V012__step_12, each creating its own table t1 to t12, so the existence
  // of a table tells whether its migration ran.
  for (int v = 1; v <= 12; ++v)
    series.push_back(migration(fmt::format("V{:03}__step_{}", v, v), fmt::format("CREATE TABLE t{}(x);", v)));
  std::vector<Migration> without_eleven = series;
  // Index 10 is the eleventh entry, V011.
  without_eleven.erase(without_eleven.begin() + 10);
  ASSERT_TRUE(run(without_eleven).has_value());

  auto report = run(series);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "migration V11__step_11 is missing from the filesystem");
  EXPECT_FALSE(table_exists("t11"));
}

TEST_F(RunnerOnSqlite, SharedBareNamesAreRecordedUnderTheirOwnVersions) {
  auto report = run({migration("V041__trace_events_analytics_indexes", "CREATE TABLE i41(x);"),
                     migration("V042__trace_events_analytics_indexes", "CREATE TABLE i42(x);")});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const auto rows = history();
  ASSERT_EQ(rows.size(), 2u);
  // The name alone does not identify a migration; the version does. The checksums differ because
  // both the version and the text go into them.
  EXPECT_EQ(rows[0].name, rows[1].name);
  EXPECT_NE(rows[0].checksum, rows[1].checksum);
}

TEST_F(RunnerOnSqlite, FailingMigrationKeepsEarlierOnesAndTheNextRunResumesAtIt) {
  // The first statement succeeds and the second fails, so the absence of table b later shows a
  // rollback and not merely a text that never started.
  const Migration broken =
      migration("V002__second", "CREATE TABLE b(y INTEGER);\nINSERT INTO no_such_table VALUES (1);");
  auto failed = run({kSeries[0], broken, kSeries[2]});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "`error applying migration V2__second`, `no such table: no_such_table`");
  EXPECT_TRUE(failed.error().is<MigrationError::Connection>());
  // V003 was not tried after the failure either: applying stops at the first migration that fails.
  EXPECT_EQ(history_versions(), std::vector<int>{1});
  EXPECT_TRUE(table_exists("a"));
  EXPECT_FALSE(table_exists("b"));  // its first statement was rolled back with it
  // An open transaction would make the next run's own begin fail on this connection.
  EXPECT_FALSE(connection_.in_transaction());

  // V002 has another text this time and is still accepted: the failed attempt left no history row,
  // so there is no checksum to compare with.
  auto resumed = run(kSeries);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(resumed->applied_versions(), "2,3");
}

TEST_F(RunnerOnSqlite, MigrationTextWithItsOwnTransactionFailsAndLeavesNothing) {
  // SQLite refuses a transaction inside the runner's: the text is wrong, and
  // the run says so instead of committing half of it.
  auto failed = run({migration("V001__first", "BEGIN;\nCREATE TABLE a(x);\nCOMMIT;")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "`error applying migration V1__first`, `cannot start a transaction within a transaction`");
  // The history table is created ahead of the first migration, so it can be read here and is
  // empty.
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(table_exists("a"));
}

TEST_F(RunnerOnSqlite, HistoryTableNameCanBeSetAndMustBeAnIdentifier) {
  MigrationRunner runner(kSeries);
  // Must be set before run, which creates and reads the table under this name.
  ASSERT_TRUE(runner.set_history_table("my_history").has_value());
  ASSERT_TRUE(runner.run(migration_connection_).has_value());
  EXPECT_TRUE(table_exists("my_history"));
  EXPECT_FALSE(table_exists("daskor_schema_history"));

  // A table name goes into the SQL text and cannot be bound as a value, so only a plain identifier
  // is accepted: not empty, no leading digit, no dot, hyphen, space or semicolon.
  for (std::string_view bad : {"", "1table", "history; DROP TABLE a", "a.b", "a-b"}) {
    auto refused = runner.set_history_table(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().is<MigrationError::InvalidHistoryTable>());
  }
  // A refused name leaves the one set earlier in place.
  EXPECT_EQ(runner.history_table(), "my_history");
}

struct NameCase {
  const char* name;
  // Zero is a valid version, which is why refusal is marked with a negative number.
  int version;  // -1: refused
};

void PrintTo(const NameCase& c, std::ostream* os) { print_case_text(c.name, os); }

class MigrationNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MigrationNames, ParseOrRefuse) {
  const auto& c = GetParam();
  auto parsed = daskor::db::parse_migration(c.name, "SELECT 1;");
  if (c.version < 0) {
    ASSERT_FALSE(parsed.has_value());
    // The refused name is repeated in the message exactly as given, even when it is empty.
    EXPECT_EQ(parsed.error().message(),
              fmt::format("invalid migration name {}: expected V, three digits, __ and lower-case words joined by _",
                          c.name));
  } else {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version, c.version);
    // Rebuilding the name from its parts must give the input back: version 16 is padded to "016"
    // and joined to the bare name, so parsing loses nothing.
    EXPECT_EQ(fmt::format("V{:03}__{}", parsed->version, parsed->bare_name), c.name);
  }
}

// The accepted names show that words may contain digits, as in "v4_0", and that 0 and 999 are the
// ends of the version range. The refused ones each break one rule, such as the number of digits,
// the case of a letter or where the underscores stand.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationNames,
    ::testing::Values(NameCase{"V016__vistrel_incident_records", 16}, NameCase{"V001__trace_events", 1},
                      NameCase{"V060__v4_0_communities_and_das_indexes", 60}, NameCase{"V999__x", 999},
                      NameCase{"V000__zero", 0}, NameCase{"V16__short_version", -1},
                      NameCase{"V0016__long_version", -1}, NameCase{"v016__lower_v", -1},
                      NameCase{"V016_one_underscore", -1}, NameCase{"V016__Upper", -1}, NameCase{"V016__", -1},
                      NameCase{"V016__double__underscore", -1}, NameCase{"V016__trailing_", -1},
                      NameCase{"V016___leading", -1}, NameCase{"V016__hyphen-ated", -1}, NameCase{"V01a__letter", -1},
                      NameCase{"V016__name.sql", -1}, NameCase{"", -1}));

TEST(MigrationDisplay, DropsLeadingZeros) {
  // The text is empty here: parsing checks the name only.
  EXPECT_EQ(migration("V016__vistrel_incident_records", "").display(), "V16__vistrel_incident_records");
}

TEST(MigrationChecksum, CoversNameVersionAndEveryByteOfTheText) {
  // Cross-checked with the independent SipHash in crypto/tests/python.
  EXPECT_EQ(daskor::db::migration_checksum("trace_events", 1, "CREATE TABLE t (x INTEGER);\n"), 7056155959433394949ULL);
  // Each comparison below changes just one of the three inputs, so an input left out of the
  // checksum would show as an equal value.
  const auto base = daskor::db::migration_checksum("a", 1, "x");
  EXPECT_NE(daskor::db::migration_checksum("b", 1, "x"), base);
  EXPECT_NE(daskor::db::migration_checksum("a", 2, "x"), base);
  EXPECT_NE(daskor::db::migration_checksum("a", 1, "x "), base);
  // The separator keeps name and text apart.
  EXPECT_NE(daskor::db::migration_checksum("ab", 1, ""), daskor::db::migration_checksum("a", 1, "b"));
}

TEST(MigrationSources, ParseEveryNameOrFail) {
  const MigrationSource good[] = {{"V001__a", "SELECT 1;"}, {"V002__b", "SELECT 2;"}};
  auto runner = MigrationRunner::from_sources(good);
  ASSERT_TRUE(runner.has_value());
  EXPECT_EQ(runner->migrations().size(), 2u);
  const MigrationSource bad[] = {{"V001__a", "SELECT 1;"}, {"V2__b", "SELECT 2;"}};
  // One refused name fails the whole list; no runner is built from the valid remainder.
  EXPECT_FALSE(MigrationRunner::from_sources(bad).has_value());
}

// A connection whose statements fail on demand, for the failures a real
// database rarely gives.
class ScriptedConnection : public daskor::db::MigrationConnection {
 public:
  // Empty means that nothing fails. A migration's own text is logged as "batch" and cannot be made
  // to fail here.
  std::string fail_on;  // "create", "read", "begin", "insert", "commit"
  std::vector<std::string> calls;

  // Tells the creation of the history table from a migration's text by its opening words, so a
  // migration used with this class must not begin with IF NOT EXISTS wording; "CREATE TABLE a" in
  // V001 does not.
  common::Result<void, DatabaseFailure> execute_batch(std::string_view sql) override {
    const bool create = sql.starts_with("CREATE TABLE IF NOT EXISTS");
    calls.push_back(create ? "create" : "batch");
    if (create && fail_on == "create") return fail();
    return {};
  }
  // Reports an empty history, so the runner treats the whole series as pending.
  common::Result<std::vector<HistoryRow>, DatabaseFailure> read_history(std::string_view) override {
    calls.push_back("read");
    if (fail_on == "read") return common::make_unexpected(fail().error());
    return std::vector<HistoryRow>{};
  }
  common::Result<void, DatabaseFailure> begin() override { return step("begin"); }
  common::Result<void, DatabaseFailure> commit() override { return step("commit"); }
  common::Result<void, DatabaseFailure> rollback() override { return step("rollback"); }
  common::Result<void, DatabaseFailure> insert_history(std::string_view, const HistoryRow&) override {
    return step("insert");
  }

 private:
  // Logs the call before failing it, so the failing step is itself the last entry unless the
  // runner goes on to roll back.
  common::Result<void, DatabaseFailure> step(const char* name) {
    calls.push_back(name);
    if (fail_on == name) return fail();
    return {};
  }
  // 42501 is PostgreSQL's code for insufficient privilege; the tests check that it reaches the
  // caller beside the text.
  static common::Result<void, DatabaseFailure> fail() {
    return common::make_unexpected(DatabaseFailure{"permission denied for schema public", "42501"});
  }
};

TEST(RunnerSteps, EachFailingStepIsNamedAndKeepsTheSqlstate) {
  struct Case {
    const char* fail_on;
    const char* step;
    std::vector<std::string> calls;
  };
  // The expected calls fix when a rollback follows. A failed begin opened nothing to roll back, a
  // failed insert is rolled back, and after a failed commit the runner makes no further call. The
  // first two steps happen outside any migration, so their labels name no version.
  for (const Case& c : {
           Case{"create", "error asserting migrations table", {"create"}},
           Case{"read", "error getting applied migrations", {"create", "read"}},
           Case{"begin", "error applying migration V1__first", {"create", "read", "begin"}},
           Case{"insert",
                "error applying migration V1__first",
                {"create", "read", "begin", "batch", "insert", "rollback"}},
           Case{"commit",
                "error applying migration V1__first",
                {"create", "read", "begin", "batch", "insert", "commit"}},
       }) {
    ScriptedConnection connection;
    connection.fail_on = c.fail_on;
    // A series of one keeps the call list to a single begin-to-commit round.
    auto report = MigrationRunner({kSeries[0]}).run(connection);
    ASSERT_FALSE(report.has_value()) << c.fail_on;
    EXPECT_EQ(report.error().message(), fmt::format("`{}`, `permission denied for schema public`", c.step));
    EXPECT_EQ(report.error().sqlstate(), "42501");
    EXPECT_EQ(connection.calls, c.calls) << c.fail_on;
  }
}

TEST(RunnerSteps, HistoryReadStepCanBeRenamed) {
  ScriptedConnection connection;
  connection.fail_on = "read";
  MigrationRunner runner({kSeries[0]});
  // Replaces only the label in the message; the step, its place in the order and the database's
  // text stay the same.
  runner.set_history_read_step("error getting current schema version");
  auto report = runner.run(connection);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "`error getting current schema version`, `permission denied for schema public`");
}

}  // namespace migration_runner_test
