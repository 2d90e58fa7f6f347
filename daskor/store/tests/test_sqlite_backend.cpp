#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/display_text.hpp"
#include "common/runtime.hpp"
#include "daskor/db/database.hpp"
#include "daskor/db/migration.hpp"
#include "daskor/db/migration_timing.hpp"
#include "printable_case.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace sqlite_backend_test {

using daskor::StoreError;
using daskor::db::MigrationRunner;
using daskor::db::MigrationTiming;
using daskor::db::SqliteBackend;
using daskor::db::SqliteConnection;
using daskor::db::SqliteResult;
using daskor::db::SqliteRow;

// The versions come from the name prefixes, so these two are reported as "1,2".
MigrationRunner short_series() {
  const daskor::db::MigrationSource sources[] = {
      {"V001__first", "CREATE TABLE a(x INTEGER);"},
      {"V002__second", "CREATE TABLE b(y INTEGER REFERENCES a(x));"},
  };
  return std::move(*MigrationRunner::from_sources(sources));
}

// Binary mode keeps line endings as stored, which the byte-for-byte comparison with the embedded
// series depends on. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Derived fixtures are suites of their own, and GoogleTest runs the set-up and tear-down below for
// each of them. They can share the static runtime because suites run one after another.
class SqliteBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }

  common::Result<std::shared_ptr<SqliteBackend>, StoreError> open(const std::string& dsn, bool in_memory,
                                                                  const MigrationRunner& series = short_series()) {
    return SqliteBackend::open(runtime_, dsn, in_memory, series);
  }

  template <class T>
  T pragma(SqliteBackend& backend, const char* name) {
    const std::string sql = std::string("PRAGMA ") + name;
    // Capturing sql by reference works because block_on waits for the task, so the string outlives
    // the body.
    auto value = runtime_->block_on(backend.run([&](SqliteConnection& c) {
      return c.query_one(sql, {}, [](const SqliteRow& r) -> SqliteResult<T> {
        if constexpr (std::is_same_v<T, std::string>)
          return r.text(0);
        else
          return r.int64(0);
      });
    }));
    EXPECT_TRUE(value.has_value()) << name;
    return value ? *value : T{};
  }

  std::int64_t history_rows(SqliteBackend& backend) {
    auto n = runtime_->block_on(backend.run([](SqliteConnection& c) {
      return c.query_one("SELECT count(*) FROM daskor_schema_history", {},
                         [](const SqliteRow& r) { return r.int64(0); });
    }));
    // A count cannot be -1, so a failed query makes the caller's comparison fail instead of
    // passing as zero rows.
    return n.value_or(-1);
  }

  static std::shared_ptr<common::Runtime> runtime_;
  store_test::TempDir dir_;
};

std::shared_ptr<common::Runtime> SqliteBackendTest::runtime_;

TEST_F(SqliteBackendTest, FileOpenSetsThePragmasAndMigrates) {
  auto backend = open("sqlite:///" + dir_.file("engine.db"), false);  // "sqlite:///" + "/tmp/...": absolute
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_.file("engine.db")));
  // foreign_keys and busy_timeout belong to a connection and not to the file, so they are read
  // through the backend's own connection; a second connection to the same file would show its own
  // settings.
  EXPECT_EQ(pragma<std::int64_t>(**backend, "foreign_keys"), 1);
  EXPECT_EQ(pragma<std::string>(**backend, "journal_mode"), "wal");
  EXPECT_EQ(pragma<std::int64_t>(**backend, "synchronous"), 1);  // NORMAL
  EXPECT_EQ(pragma<std::int64_t>(**backend, "busy_timeout"), 30000);
  EXPECT_EQ((*backend)->opened_migrations().applied_versions, "1,2");
  EXPECT_EQ((*backend)->opened_migrations().backend, "sqlite");
  EXPECT_EQ(history_rows(**backend), 2);
}

TEST_F(SqliteBackendTest, ReopeningAMigratedFileAppliesNothing) {
  const std::string dsn = "sqlite:///" + dir_.file("engine.db");
  // The result is a temporary, so this test holds no backend when the second open starts.
  ASSERT_TRUE(open(dsn, false).has_value());
  auto again = open(dsn, false);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->opened_migrations().applied_count, 0u);
  EXPECT_EQ((*again)->opened_migrations().applied_versions, "");
}

// A new file is made with 16 KiB pages; a file made before with another
// size keeps it (its pages are not rewritten) and opens as before, data kept.
TEST_F(SqliteBackendTest, NewFilesGetLargePagesAndOldFilesKeepTheirs) {
  auto fresh = open("sqlite:///" + dir_.file("new.db"), false);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(pragma<std::int64_t>(**fresh, "page_size"), 16384);

  {
    // The old connection closes at the end of this block, before the backend opens the same file.
    auto old = SqliteConnection::open(dir_.file("old.db"));
    ASSERT_TRUE(old.has_value());
    // page_size comes first because SQLite fixes it when the database is first written, and a
    // database in WAL mode cannot change it.
    ASSERT_TRUE(
        old->execute_batch("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE kept (v TEXT);"
                           "INSERT INTO kept VALUES ('before');"));
  }
  auto reopened = open("sqlite:///" + dir_.file("old.db"), false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(pragma<std::int64_t>(**reopened, "page_size"), 4096);
  EXPECT_EQ(pragma<std::string>(**reopened, "journal_mode"), "wal");
  auto kept = runtime_->block_on((*reopened)->run([](SqliteConnection& c) {
    return c.query_one("SELECT v FROM kept", {}, [](const SqliteRow& r) { return r.text(0); });
  }));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "before");
}

TEST_F(SqliteBackendTest, RelativePathIsTakenFromTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto backend = open("sqlite:///x.db", false);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "x.db"));
}

class MemoryDsn : public SqliteBackendTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MemoryDsn, OpensAPrivateMemoryDatabase) {
  const std::string dsn = GetParam();
  ASSERT_TRUE(daskor::db::is_sqlite_memory_dsn(dsn));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto backend = open(dsn, true);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_TRUE((*backend)->in_memory());
  // SQLite keeps the rollback journal of a memory database in memory and ignores a request for
  // WAL, so "wal" is not expected here.
  EXPECT_EQ(pragma<std::string>(**backend, "journal_mode"), "memory");
  EXPECT_EQ(history_rows(**backend), 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // no file named :memory:
  // Each open is a database of its own.
  auto other = open(dsn, true);
  ASSERT_TRUE(other.has_value());
  // The first backend is still open here, and both migrations run again: a shared database would
  // report 0 applied.
  EXPECT_EQ((*other)->opened_migrations().applied_count, 2u);
}

INSTANTIATE_TEST_SUITE_P(Forms, MemoryDsn,
                         ::testing::Values("sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"));

TEST(SqliteDsn, PathRules) {
  EXPECT_EQ(daskor::db::sqlite_path_from_dsn("sqlite:///data/engine.db"), "data/engine.db");
  EXPECT_EQ(daskor::db::sqlite_path_from_dsn("sqlite:////var/lib/engine.db"), "/var/lib/engine.db");
  EXPECT_EQ(daskor::db::sqlite_path_from_dsn("sqlite://rel.db"), "rel.db");
  EXPECT_EQ(daskor::db::sqlite_path_from_dsn("sqlite://"), "");
  EXPECT_EQ(daskor::db::sqlite_path_from_dsn("other.db"), "other.db");
  EXPECT_FALSE(daskor::db::is_sqlite_memory_dsn("sqlite:memory:"));
  EXPECT_FALSE(daskor::db::is_sqlite_memory_dsn("sqlite:///:memory:x"));
}

// SQLite treats an empty file name as a private on-disk temporary database that it deletes on
// close, so the flag for memory stays false.
TEST_F(SqliteBackendTest, EmptyPathOpensAPrivateTemporaryDatabase) {
  auto backend = open("sqlite://", false);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_EQ(history_rows(**backend), 2);
}

// Every failure of the open, as the store error renders it and as the engine
// reports it.
struct OpenFailureCase {
  const char* name;
  // A function, because the test's directory does not exist yet when the cases are registered. For
  // texts with {path} it is called a second time after the open, so it must give the same DSN both
  // times.
  std::function<std::string(const store_test::TempDir&)> dsn;
  bool in_memory;
  bool migration;
  const char* inner;  // the store error's own text, after "backend: " / "migration: "; {path}: the DSN's path, quoted
};
void PrintTo(const OpenFailureCase& c, std::ostream* os) { print_case_text(c.name, os); }

class OpenFailures : public SqliteBackendTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailures, LayeredTexts) {
  const auto& c = GetParam();
  // The second statement fails because the first has already made the table, so the failure comes
  // from SQLite while the migration runs, not from loading the series.
  const MigrationRunner broken = std::move(*MigrationRunner::from_sources(
      std::vector<daskor::db::MigrationSource>{{"V001__broken", "CREATE TABLE a(x INTEGER);\nCREATE TABLE a(y);"}}));
  auto backend = open(c.dsn(dir_), c.in_memory, c.migration ? broken : short_series());
  ASSERT_FALSE(backend.has_value());
  const StoreError& e = backend.error();
  std::string inner = c.inner;
  // Texts that name a file get the quoted path put in here; the directory is known only while the
  // test runs, so it cannot be written in the table. The 6 is the length of the marker {path}.
  if (const auto at = inner.find("{path}"); at != std::string::npos)
    inner.replace(at, 6, common::debug_quoted(daskor::db::sqlite_path_from_dsn(c.dsn(dir_))));
  if (c.migration) {
    ASSERT_TRUE(e.is<StoreError::Migration>());
    EXPECT_EQ(e.message(), std::string("migration: ") + inner);
    // The open's step says "migrations" once, where the error's own text would add "migration: ".
    EXPECT_EQ(daskor::db::sqlite_open_failure_text(e), std::string("migrations: ") + inner);
  } else {
    ASSERT_TRUE(e.is<StoreError::Backend>());
    EXPECT_EQ(e.message(), std::string("backend: ") + inner);
    // Its detail names the open's step already.
    EXPECT_EQ(daskor::db::sqlite_open_failure_text(e), inner);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailures,
    ::testing::Values(
        OpenFailureCase{"missing directory",
                        [](const store_test::TempDir& d) { return "sqlite:///" + d.file("no/such/x.db"); }, false,
                        false, "sqlite open: {path}: unable to open database file"},
        OpenFailureCase{"path is a directory", [](const store_test::TempDir& d) { return "sqlite:///" + d.file(""); },
                        false, false, "sqlite open: {path}: unable to open database file"},
        OpenFailureCase{"NUL byte in the path",
                        [](const store_test::TempDir&) { return std::string("sqlite:///a\0b.db", 16); }, false, false,
                        "sqlite open: \"a\\0b.db\": path contains a NUL byte"},
        OpenFailureCase{"file that is not a database",
                        [](const store_test::TempDir& d) {
                          std::ofstream(d.file("junk.db")) << std::string(4096, 'x');
                          return "sqlite:///" + d.file("junk.db");
                        },
                        false, false, "sqlite pragmas: {path}: file is not a database"},
        OpenFailureCase{"migration that fails",
                        [](const store_test::TempDir&) { return std::string("sqlite::memory:"); }, true, true,
                        "`error applying migration V1__broken`, `table a already exists`"}));

TEST_F(SqliteBackendTest, RunnerRefusalFailsTheOpenAndKeepsTheFile) {
  const std::string dsn = "sqlite:///" + dir_.file("engine.db");
  ASSERT_TRUE(open(dsn, false).has_value());
  // Just one space after the semicolon differs from the applied V001, which is enough for the
  // runner to refuse it.
  const daskor::db::MigrationSource changed[] = {
      {"V001__first", "CREATE TABLE a(x INTEGER); "},
      {"V002__second", "CREATE TABLE b(y INTEGER REFERENCES a(x));"},
  };
  auto refused = open(dsn, false, std::move(*MigrationRunner::from_sources(changed)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(daskor::db::sqlite_open_failure_text(refused.error()),
            "migrations: applied migration V1__first is different than filesystem one "
            "V1__first");
  // The refused open left the file and its history usable, so the original series opens it again.
  auto reopened = open(dsn, false);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(history_rows(**reopened), 2);
}

TEST_F(SqliteBackendTest, TaskFormOpensOffTheCallingThread) {
  auto backend = runtime_->block_on(daskor::db::open_sqlite_backend(runtime_, "sqlite::memory:", true));
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  // No series is passed, so the embedded one runs in full on the new database.
  EXPECT_EQ((*backend)->opened_migrations().applied_count, daskor::db::migrations_sqlite().migrations().size());
}

TEST_F(SqliteBackendTest, OperationsFromManyThreadsRunOneAtATime) {
  auto backend = open("sqlite:///" + dir_.file("engine.db"), false);
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE(runtime_
                  ->block_on((*backend)->run([](SqliteConnection& c) {
                    return c.execute_batch("CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0);");
                  }))
                  .has_value());
  // Read, then write what was read plus one, as two statements: bodies that
  // overlapped would lose increments.
  std::set<std::thread::id> body_threads;  // touched by the bodies only
  auto increment = [&body_threads](SqliteConnection& c) -> SqliteResult<std::int64_t> {
    body_threads.insert(std::this_thread::get_id());
    auto n = c.query_one("SELECT n FROM counter", {}, [](const SqliteRow& r) { return r.int64(0); });
    if (!n) return n;
    // Gives another thread a chance to run between the read and the write, so that an overlap
    // would be likelier to show.
    std::this_thread::yield();
    return c.run("UPDATE counter SET n = ?1", {*n + 1});
  };
  // 4 threads with 25 increments each give the 100 expected below.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT_TRUE returns from this thread's lambda only; the other threads go on.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(runtime_->block_on((*backend)->run(increment)).has_value());
    });
  }
  for (auto& t : threads) t.join();
  auto n = runtime_->block_on((*backend)->run([](SqliteConnection& c) {
    return c.query_one("SELECT n FROM counter", {}, [](const SqliteRow& r) { return r.int64(0); });
  }));
  EXPECT_EQ(n.value_or(-1), 100);
  EXPECT_EQ(body_threads.size(), 1u);  // the backend's one lane thread
}

// The embedded series is exactly the files of the source tree, byte for byte.
TEST(EmbeddedSeries, MatchesTheMigrationFiles) {
  struct Dialect {
    const char* folder;
    MigrationRunner series;
  };
  for (Dialect& d : std::vector<Dialect>{{"sqlite", daskor::db::migrations_sqlite()},
                                         {"postgres", daskor::db::migrations_postgres()}}) {
    const std::filesystem::path folder =
        std::filesystem::path(VISTREL_SOURCE_DIR) / "daskor/migrations" / d.folder / "vistrel";
    std::vector<std::pair<std::string, std::string>> files;
    // A missing folder counts as no files, and the size check then demands an empty series.
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.emplace_back(entry.path().stem().string(), slurp(entry.path()));
    }
    // Directory order is unspecified. Three-digit versions make text order equal to version order
    // up to V999.
    std::sort(files.begin(), files.end());
    auto migrations = d.series.migrations();
    ASSERT_EQ(migrations.size(), files.size()) << d.folder;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The name is rebuilt from its parsed parts: version 7 must give back V007.
      EXPECT_EQ(fmt::format("V{:03}__{}", migrations[i].version, migrations[i].bare_name), files[i].first);
      EXPECT_EQ(migrations[i].sql, files[i].second) << files[i].first;
    }
  }
}

// V001 to V076 without V002, then V078, V080, V081, V083 to V087, V090, V092,
// V096, V098, V100 to V115 and V124 to V129; V005, V008, V009, V018, V078,
// V086, V092, V103, V110, V127 and V129 are PostgreSQL's alone, V023, V040, V083, V084, V085,
// V100 and V105 SQLite's alone. A new version always comes after the highest
// one shipped: the runner refuses a pending version below what a database has
// applied.
std::vector<int> series_versions_without(std::initializer_list<int> left_out) {
  // Both lists ascend and the second starts above 76, so the result is sorted without a further
  // step. Leaving out 5 and 78, for example, drops one number from each list.
  std::vector<int> out;
  for (int v = 1; v <= 76; ++v) {
    if (v != 2 && std::find(left_out.begin(), left_out.end(), v) == left_out.end()) out.push_back(v);
  }
  for (int v : {78,  80,  81,  83,  84,  85,  86,  87,  90,  92,  96,  98,  100, 101, 102, 103, 104,
                105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 124, 125, 126, 127, 128, 129}) {
    if (std::find(left_out.begin(), left_out.end(), v) == left_out.end()) out.push_back(v);
  }
  return out;
}

// The SQLite series: the PostgreSQL-only versions left out.
std::vector<int> sqlite_series_versions() {
  return series_versions_without({5, 8, 9, 18, 78, 86, 92, 103, 110, 127, 129});
}

std::vector<int> versions_of(const MigrationRunner& runner) {
  std::vector<int> out;
  for (const auto& m : runner.migrations()) out.push_back(m.version);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EmbeddedSeries, VersionsOfEachDialect) {
  EXPECT_EQ(versions_of(daskor::db::migrations_sqlite()), sqlite_series_versions());
  EXPECT_EQ(versions_of(daskor::db::migrations_postgres()), series_versions_without({23, 40, 83, 84, 85, 100, 105}));
}

TEST_F(SqliteBackendTest, FreshFileGetsTheWholeEmbeddedSeries) {
  auto backend = SqliteBackend::open(runtime_, "sqlite:///" + dir_.file("full.db"), false);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_EQ(history_rows(**backend), static_cast<std::int64_t>(daskor::db::migrations_sqlite().migrations().size()));
  auto versions = runtime_->block_on((*backend)->run([](SqliteConnection& c) {
    return c.query_list("SELECT version FROM daskor_schema_history ORDER BY version", {},
                        [](const SqliteRow& r) { return r.int32(0); });
  }));
  ASSERT_TRUE(versions.has_value());
  EXPECT_EQ(std::vector<int>(versions->begin(), versions->end()), sqlite_series_versions());
  // Through the result, -> reaches the shared pointer: this drops the test's hold on the backend
  // before the same file is opened again.
  backend->reset();
  auto again = SqliteBackend::open(runtime_, "sqlite:///" + dir_.file("full.db"), false);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->opened_migrations().applied_count, 0u);
}

// The timing log.
TEST(MigrationTimingLog, PathExpansion) {
  using daskor::db::migration_timing_log_path;
  // {pid} is replaced wherever it stands; without a complete marker the process number is appended
  // after a dot. "{pid" with 7 thus becomes "{pid.7".
  EXPECT_EQ(migration_timing_log_path("/var/log/mig-{pid}.jsonl", 4242), "/var/log/mig-4242.jsonl");
  EXPECT_EQ(migration_timing_log_path("/var/log/mig.jsonl", 4242), "/var/log/mig.jsonl.4242");
  EXPECT_EQ(migration_timing_log_path("{pid}/{pid}.log", 4242), "4242/4242.log");
  EXPECT_EQ(migration_timing_log_path("", 4242), ".4242");
  EXPECT_EQ(migration_timing_log_path("{pid", 7), "{pid.7");
}

TEST(MigrationTimingLog, LineFormat) {
  // Nanoseconds are cut to whole microseconds, not rounded: 5,120,999 gives 5120 and the 999 below
  // gives 0.
  MigrationTiming timing{"sqlite", std::chrono::nanoseconds(5'120'999), 2, "1,3"};
  EXPECT_EQ(daskor::db::migration_timing_line(timing, 1700000000123),
            "{\"unix_ms\":1700000000123,\"backend\":\"sqlite\",\"total_wall_us\":5120,\"applied_count\":2,"
            "\"applied_versions\":\"1,3\"}\n");
  MigrationTiming none{"postgres", std::chrono::nanoseconds(999), 0, ""};
  EXPECT_EQ(
      daskor::db::migration_timing_line(none, 0),
      "{\"unix_ms\":0,\"backend\":\"postgres\",\"total_wall_us\":0,\"applied_count\":0,\"applied_versions\":\"\"}\n");
}

class TimingLogFile : public SqliteBackendTest {
 protected:
  // The variable belongs to the process, so it is cleared even after a failed assertion; left set,
  // it would make the opens of later tests log too.
  void TearDown() override { ::unsetenv("DASKOR_MIGRATION_TIMING_LOG"); }
};

TEST_F(TimingLogFile, EachOpenAppendsOneLineToTheProcessFile) {
  ::setenv("DASKOR_MIGRATION_TIMING_LOG", (dir_.path() / "mig-{pid}.jsonl").c_str(), 1);
  const std::string dsn = "sqlite:///" + dir_.file("engine.db");
  ASSERT_TRUE(open(dsn, false).has_value());
  ASSERT_TRUE(open(dsn, false).has_value());
  const std::string log = slurp(dir_.path() / fmt::format("mig-{}.jsonl", ::getpid()));
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("\"backend\":\"sqlite\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"applied_count\":2,\"applied_versions\":\"1,2\"}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"applied_count\":0,\"applied_versions\":\"\"}"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[0].starts_with("{\"unix_ms\":"));
}

TEST_F(TimingLogFile, UnwritablePathWritesNothingAndTheOpenSucceeds) {
  ::setenv("DASKOR_MIGRATION_TIMING_LOG", (dir_.path() / "missing/mig.jsonl").c_str(), 1);
  ASSERT_TRUE(open("sqlite::memory:", true).has_value());
  // The log's parent folder is not created, and the failure to write does not reach the caller.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

TEST_F(TimingLogFile, FailedRunWritesNoLine) {
  ::setenv("DASKOR_MIGRATION_TIMING_LOG", (dir_.path() / "mig.jsonl").c_str(), 1);
  const daskor::db::MigrationSource broken[] = {{"V001__broken", "NOT SQL"}};
  ASSERT_FALSE(open("sqlite::memory:", true, std::move(*MigrationRunner::from_sources(broken))).has_value());
  // The path has no marker, so a line would have gone to the name with the process number
  // appended.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / fmt::format("mig.jsonl.{}", ::getpid())));
}

}  // namespace sqlite_backend_test
