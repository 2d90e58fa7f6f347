#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "daskor/db/migration.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace postgres_backend_test {

// Every migration of the embedded PostgreSQL series.
const std::size_t kSeriesSize = daskor::db::migrations_postgres().migrations().size();

using common::log::Level;
using daskor::StoreError;
using daskor::db::Migration;
using daskor::db::MigrationError;
using daskor::db::MigrationRunner;
using daskor::db::PgConnection;
using daskor::db::PgError;
using daskor::db::PgParam;
using daskor::db::PostgresBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kTarget = "daskor::store::postgres";

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Migration migration(const std::string& name, const std::string& sql) {
  auto m = daskor::db::parse_migration(name, sql);
  EXPECT_TRUE(m.has_value()) << name;
  return m ? *m : Migration{};
}

// The embedded series with one migration's text passed through `edit`.
MigrationRunner series_with(int version, const std::function<std::string(std::string)>& edit) {
  std::vector<Migration> series;
  const auto embedded = daskor::db::migrations_postgres();
  for (Migration m : embedded.migrations()) {
    if (m.version == version) m = migration(fmt::format("V{:03}__{}", m.version, m.bare_name), edit(m.sql));
    series.push_back(std::move(m));
  }
  return MigrationRunner(std::move(series));
}

std::vector<int> embedded_versions() {
  std::vector<int> versions;
  const auto embedded = daskor::db::migrations_postgres();
  for (const auto& m : embedded.migrations()) versions.push_back(m.version);
  std::sort(versions.begin(), versions.end());
  return versions;
}

class PostgresOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2}); }
  static void TearDownTestSuite() { runtime_.reset(); }
  void SetUp() override { VISTREL_SKIP_WITHOUT_PG(); }

  using Opened = common::Result<std::shared_ptr<PostgresBackend>, StoreError>;

  static Opened open(const std::string& dsn) {
    return runtime_->block_on(daskor::db::open_postgres_backend(runtime_, dsn));
  }
  static Opened open(const std::string& dsn, MigrationRunner runner) {
    return runtime_->block_on(daskor::db::open_postgres_backend(runtime_, dsn, std::move(runner)));
  }
  static std::future<Opened> start_open(const std::string& dsn) {
    return std::async(std::launch::async, [dsn] { return open(dsn); });
  }
  static std::string failure_text(const Opened& opened) {
    return opened ? "opened" : daskor::db::postgres_open_failure_text(opened.error());
  }

  static std::vector<int> history(const pg_test::Database& db) {
    auto c = db.connect();
    auto rows = c.query("SELECT version FROM daskor_schema_history ORDER BY version");
    if (!rows) throw std::runtime_error(rows.error().message());
    std::vector<int> versions;
    for (const auto row : rows->rows()) versions.push_back(row.int32("version").value());
    return versions;
  }

  // Whether another session could take the migration lock at once.
  static bool lock_is_free(const pg_test::Database& db) {
    auto c = db.connect();
    auto taken = c.query_one("SELECT pg_try_advisory_lock($1) AS got", {PgParam(daskor::db::kMigrationLockKey)});
    return taken && taken->row(0).boolean("got").value();
  }

  static std::int64_t waiting_for_the_lock(const pg_test::Database& db) {
    auto c = pg_test::admin_connection();
    auto n = c.query_one(
        "SELECT count(*) AS n FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
        "WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = $1",
        {PgParam(db.name())});
    return n ? n->row(0).int64("n").value() : -1;
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
};

TEST_F(PostgresOpenTest, FreshDatabaseGetsTheWholeSeriesWithItsHistoryInTheDefaultSchema) {
  auto db = pg_test::Database::empty();
  store_test::TempDir dir;
  ::setenv("DASKOR_MIGRATION_TIMING_LOG", dir.file("timing-{pid}.jsonl").c_str(), 1);
  common::log::ScopedCapture capture("daskor::store::postgres=info");
  auto opened = open(db.dsn());
  ::unsetenv("DASKOR_MIGRATION_TIMING_LOG");
  ASSERT_TRUE(opened.has_value()) << failure_text(opened);

  const auto& timing = (*opened)->opened_migrations();
  EXPECT_EQ(timing.backend, "postgres");
  EXPECT_EQ(timing.applied_count, kSeriesSize);
  EXPECT_THAT(timing.applied_versions, StartsWith("1,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,24,"));
  const auto versions = history(db);
  EXPECT_EQ(versions, embedded_versions());
  EXPECT_EQ(versions.size(), kSeriesSize);
  // Only SQLite has these two.
  EXPECT_EQ(std::count(versions.begin(), versions.end(), 23) + std::count(versions.begin(), versions.end(), 40), 0);

  // Unqualified: in the connection's default schema, not in vistrel.
  auto c = db.connect();
  auto schemas =
      c.query("SELECT table_schema FROM information_schema.tables WHERE table_name = 'daskor_schema_history'");
  ASSERT_EQ(schemas->row_count(), 1);
  EXPECT_EQ(schemas->row(0).text("table_schema").value(), "public");

  // The pool opens its connections when first asked.
  EXPECT_EQ((*opened)->pool().status().size, 0u);
  EXPECT_EQ((*opened)->pool().max_size(), daskor::db::default_pool_size());

  const auto events = capture.events();
  auto begin = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "daskor: migration phase begin (advisory lock acquired)";
  });
  ASSERT_NE(begin, events.end());
  EXPECT_EQ(begin->level, Level::Info);
  EXPECT_EQ(begin->target, kTarget);
  ASSERT_NE(begin->field("lock_id"), nullptr);
  EXPECT_EQ(*begin->field("lock_id"), "8175552214927176555");
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "daskor: migration phase complete"));

  std::ifstream log(dir.file(fmt::format("timing-{}.jsonl", ::getpid())));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_THAT(line, HasSubstr(R"("backend":"postgres")"));
  EXPECT_THAT(line, HasSubstr(fmt::format(R"("applied_count":{},"applied_versions":"1,3,4,)",
                                          daskor::db::migrations_postgres().migrations().size())));
}

TEST_F(PostgresOpenTest, ReopenAppliesNothingAndStillReportsBothPhases) {
  auto db = pg_test::Database::migrated();
  common::log::ScopedCapture capture("daskor::store::postgres=info");
  auto opened = open(db.dsn());
  ASSERT_TRUE(opened.has_value()) << failure_text(opened);
  EXPECT_EQ((*opened)->opened_migrations().applied_count, 0u);
  EXPECT_EQ((*opened)->opened_migrations().applied_versions, "");
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "daskor: migration phase begin (advisory lock acquired)"));
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "daskor: migration phase complete"));
  EXPECT_EQ(history(db).size(), kSeriesSize);
}

TEST_F(PostgresOpenTest, OpensRacingOnOneFreshDatabaseMigrateOneAfterTheOther) {
  auto db = pg_test::Database::empty();
  auto holder = db.connect();
  ASSERT_TRUE(holder.query("SELECT pg_advisory_lock($1)", {PgParam(daskor::db::kMigrationLockKey)}).has_value());
  auto first = start_open(db.dsn());
  auto second = start_open(db.dsn());
  // Both wait for the lock, without a time-out.
  ASSERT_TRUE(eventually([&] { return waiting_for_the_lock(db) == 2; }));
  ASSERT_TRUE(holder.query("SELECT pg_advisory_unlock($1)", {PgParam(daskor::db::kMigrationLockKey)}).has_value());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << failure_text(a);
  ASSERT_TRUE(b.has_value()) << failure_text(b);
  EXPECT_THAT(
      (std::vector<std::uint64_t>{(*a)->opened_migrations().applied_count, (*b)->opened_migrations().applied_count}),
      UnorderedElementsAre(kSeriesSize, 0u));
  EXPECT_EQ(history(db).size(), kSeriesSize);
}

TEST_F(PostgresOpenTest, LockOfASessionThatDiedIsFreeAtOnce) {
  auto db = pg_test::Database::empty();
  auto holder = db.connect();
  ASSERT_TRUE(holder.query("SELECT pg_advisory_lock($1)", {PgParam(daskor::db::kMigrationLockKey)}).has_value());
  auto waiting = start_open(db.dsn());
  ASSERT_TRUE(eventually([&] { return waiting_for_the_lock(db) == 1; }));
  auto admin = pg_test::admin_connection();
  ASSERT_TRUE(admin.query("SELECT pg_terminate_backend($1)", {PgParam(std::int32_t{holder.backend_pid()})}));
  auto opened = waiting.get();
  ASSERT_TRUE(opened.has_value()) << failure_text(opened);
  EXPECT_EQ((*opened)->opened_migrations().applied_count, kSeriesSize);
}

TEST_F(PostgresOpenTest, FailedLockStatementReportsItsSqlstateAndRunsNothing) {
  auto db = pg_test::Database::empty();
  auto holder = db.connect();
  ASSERT_TRUE(holder.query("SELECT pg_advisory_lock($1)", {PgParam(daskor::db::kMigrationLockKey)}).has_value());
  // The DSN's own session setting makes the lock wait give up.
  auto opened = open(pg_test::with_parameter(db.dsn(), "options=-c%20statement_timeout%3D300"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(failure_text(opened),
            "migrations: acquire advisory lock: [57014] ERROR: canceling statement due to statement timeout");
  EXPECT_EQ(opened.error().as<StoreError::Migration>().sqlstate, "57014");
  auto tables = holder.query_one("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = $1",
                                 {PgParam("daskor_schema_history")});
  EXPECT_EQ(tables->row(0).int64("n").value(), 0);
}

TEST_F(PostgresOpenTest, MigrationConnectionEndedWhileWaitingFailsTheOpenAndIsLogged) {
  auto db = pg_test::Database::empty();
  auto holder = db.connect();
  ASSERT_TRUE(holder.query("SELECT pg_advisory_lock($1)", {PgParam(daskor::db::kMigrationLockKey)}).has_value());
  common::log::ScopedCapture capture("daskor::store::postgres=warn");
  auto waiting = start_open(db.dsn());
  ASSERT_TRUE(eventually([&] { return waiting_for_the_lock(db) == 1; }));
  auto admin = pg_test::admin_connection();
  ASSERT_TRUE(
      admin.query("SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                  "WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = $1",
                  {PgParam(db.name())}));
  auto opened = waiting.get();
  ASSERT_FALSE(opened.has_value());
  // libpq reports the lost connection (with or without the server's last words).
  EXPECT_THAT(failure_text(opened), StartsWith("migrations: acquire advisory lock: "));
  EXPECT_TRUE(capture.contains(Level::Warn, kTarget, "migration-lock connection terminated"));
  EXPECT_EQ(waiting_for_the_lock(db), 0);
}

TEST_F(PostgresOpenTest, ChangedTextOfAnAppliedMigrationIsRefusedAndTheLockReleased) {
  auto db = pg_test::Database::migrated();
  auto opened = open(db.dsn(), series_with(10, [](std::string sql) { return sql + "\n-- one more line\n"; }));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(failure_text(opened),
            "migrations: applied migration V10__vistrel_secrets is different than filesystem "
            "one V10__vistrel_secrets");
  EXPECT_EQ(opened.error().as<StoreError::Migration>().sqlstate, std::nullopt);
  EXPECT_TRUE(lock_is_free(db));
  EXPECT_EQ(history(db).size(), kSeriesSize);
}

TEST_F(PostgresOpenTest, FailingMigrationKeepsTheEarlierOnesAndTheNextOpenResumes) {
  auto db = pg_test::Database::empty();
  const auto first = migration("V001__first", "CREATE TABLE first_table (id int);");
  auto opened = open(db.dsn(), MigrationRunner({first, migration("V002__broken", "CREATE TABLE broken (")}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(failure_text(opened),
            "migrations: [42601] `error applying migration V2__broken`, `ERROR: syntax error at end of input`");
  EXPECT_EQ(opened.error().as<StoreError::Migration>().sqlstate, "42601");
  EXPECT_THAT(history(db), ElementsAre(1));
  EXPECT_TRUE(lock_is_free(db));

  auto resumed = open(db.dsn(), MigrationRunner({first, migration("V002__broken", "CREATE TABLE broken (id int);")}));
  ASSERT_TRUE(resumed.has_value()) << failure_text(resumed);
  EXPECT_EQ((*resumed)->opened_migrations().applied_versions, "2");
  EXPECT_THAT(history(db), ElementsAre(1, 2));
}

struct FailureCase {
  std::string name;
  std::string dsn;
  std::string begins;
  std::string contains;
};

TEST_F(PostgresOpenTest, FailedOpensReadLayerByLayer) {
  const std::string server = pg_test::require_server_dsn();
  const std::vector<FailureCase> cases = {
      {"DSN that does not parse", "postgresql://db/x?sslmode=sometimes",
       "connect: backend: dsn parse: invalid sslmode value: \"sometimes\"", ""},
      {"unreachable server", "postgresql://127.0.0.1:1/x",
       "migrations: dedicated connect: connection to server at \"127.0.0.1\", port 1 failed: ", "Connection refused"},
      {"TLS demanded of a server without it", pg_test::with_parameter(server, "sslmode=require"),
       "migrations: dedicated connect: ", "server does not support SSL, but SSL was required"},
      {"refused login", pg_test::with_user(server, "vistrel_nobody", "not-the-password"),
       "migrations: dedicated connect: ", "authentication failed"},
      {"missing database", pg_test::with_database(server, "vistrel_no_such_database"),
       "migrations: dedicated connect: ", "database \"vistrel_no_such_database\" does not exist"},
  };
  for (const auto& c : cases) {
    auto opened = open(c.dsn);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_THAT(failure_text(opened), StartsWith(c.begins)) << c.name;
    EXPECT_THAT(failure_text(opened), HasSubstr(c.contains)) << c.name;
    EXPECT_THAT(failure_text(opened), Not(HasSubstr("not-the-password"))) << c.name;
  }
}

TEST_F(PostgresOpenTest, LogsNeverShowThePassword) {
  auto db = pg_test::Database::empty();
  const std::string password = "pw-that-must-stay-hidden";
  common::log::ScopedCapture capture("trace");
  auto opened = open(pg_test::with_user(db.dsn(), "vistrel_nobody", password));
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(failure_text(opened), Not(HasSubstr(password)));
  for (const auto& e : capture.events()) {
    EXPECT_THAT(e.message, Not(HasSubstr(password)));
    for (const auto& f : e.fields) EXPECT_THAT(f.value, Not(HasSubstr(password)));
  }
  EXPECT_EQ(daskor::db::redacted_postgres_dsn(pg_test::with_user(db.dsn(), "u", password)).find(password),
            std::string::npos);
}

TEST_F(PostgresOpenTest, HistoryStaysPutWhenTheRolesOwnSchemaAppearsLater) {
  // The default search path begins with the role's own schema: once a
  // migration creates a schema of that name, an unqualified name would find
  // that schema first.
  pg_test::Role owner;
  auto db = pg_test::Database::empty(owner.name());
  const auto series = [&] {
    return MigrationRunner({migration("V001__own_schema", fmt::format("CREATE SCHEMA {};", owner.name()))});
  };
  auto first = open(db.dsn_as(owner), series());
  ASSERT_TRUE(first.has_value()) << failure_text(first);
  auto again = open(db.dsn_as(owner), series());
  ASSERT_TRUE(again.has_value()) << failure_text(again);
  EXPECT_EQ((*again)->opened_migrations().applied_count, 0u);
  auto c = db.connect();
  auto places =
      c.query("SELECT table_schema FROM information_schema.tables WHERE table_name = 'daskor_schema_history'");
  ASSERT_EQ(places->row_count(), 1);
  EXPECT_EQ(places->row(0).text("table_schema").value(), "public");
  (*first)->close();
  (*again)->close();
}

// --- Roles -------------------------------------------------------------------------

TEST_F(PostgresOpenTest, OwnerWithoutCreateroleMigratesWhenTheReaderRoleExists) {
  pg_test::admin(
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vistrel_reader') THEN "
      "CREATE ROLE vistrel_reader NOLOGIN; END IF; "
      "EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
  pg_test::Role owner;
  auto db = pg_test::Database::empty(owner.name());
  auto opened = open(db.dsn_as(owner));
  ASSERT_TRUE(opened.has_value()) << failure_text(opened);
  EXPECT_EQ((*opened)->opened_migrations().applied_count, kSeriesSize);
  auto c = db.connect();
  auto owners = c.query(
      "SELECT DISTINCT pg_get_userbyid(c.relowner) AS owner FROM pg_class c JOIN pg_namespace n "
      "ON n.oid = c.relnamespace WHERE n.nspname = 'vistrel'");
  ASSERT_EQ(owners->row_count(), 1);
  EXPECT_EQ(owners->row(0).text("owner").value(), owner.name());
  (*opened)->close();
}

TEST_F(PostgresOpenTest, OwnerWithoutCreateroleIsToldAtOnceWhatItLacks) {
  // Aimed at a reader role of its own, so that the outcome does not depend on
  // whether the cluster has vistrel_reader already.
  const std::string missing = "vistrel_reader_" + pg_test::detail::unique_suffix();
  auto runner = series_with(5, [&](std::string sql) {
    for (std::size_t at = 0; (at = sql.find("vistrel_reader", at)) != std::string::npos; at += missing.size())
      sql.replace(at, 14, missing);
    return sql;
  });
  pg_test::Role owner;
  auto db = pg_test::Database::empty(owner.name());
  auto opened = open(db.dsn_as(owner), std::move(runner));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(failure_text(opened),
            fmt::format("migrations: [42501] `error applying migration V5__readonly_role`, "
                        "`ERROR: creating role {} needs the CREATEROLE privilege; create the role beforehand or "
                        "migrate as a role that has it`",
                        missing));
  EXPECT_THAT(history(db), ElementsAre(1, 3, 4));
}

// --- Connections of an open backend -------------------------------------------------------

TEST_F(PostgresOpenTest, OperationsTakeTheirConnectionsFromThePool) {
  auto db = pg_test::Database::migrated();
  auto opened = open(db.dsn());
  ASSERT_TRUE(opened.has_value()) << failure_text(opened);
  auto lease = runtime_->block_on(daskor::db::pool_get_with_retry((*opened)->pool()));
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  auto count = runtime_->block_on(lease->run([](PgConnection& c) {
    return c.query_one("SELECT count(*) AS n FROM daskor_schema_history")->row(0).int64("n").value();
  }));
  EXPECT_EQ(count, static_cast<std::int64_t>(daskor::db::migrations_postgres().migrations().size()));
  EXPECT_EQ((*opened)->pool().status().opened, 1u);
}

// --- Failure descriptions ---------------------------------------------------------------

TEST(PostgresFailureTexts, SqlstateInBracketsOnlyWhenTheServerSentOne) {
  struct Case {
    std::string name;
    StoreError error;
    std::string detail;  // after the error's own "migration: "
    std::optional<std::string> sqlstate;
  };
  const std::vector<Case> cases = {
      {"server error",
       daskor::db::describe_with_sqlstate(
           "acquire advisory lock",
           PgError(PgError::Server{"57014", "ERROR", "canceling statement due to statement timeout", {}, {}})),
       "acquire advisory lock: [57014] ERROR: canceling statement due to statement timeout", "57014"},
      {"client failure",
       daskor::db::describe_with_sqlstate("acquire advisory lock",
                                          PgError(PgError::Client{"server closed the connection unexpectedly"})),
       "acquire advisory lock: server closed the connection unexpectedly", std::nullopt},
      {"runner error with the server's code",
       daskor::db::describe_with_sqlstate(MigrationError(MigrationError::Connection{
           "error applying migration V5__readonly_role", {"ERROR: permission denied", "42501"}})),
       "[42501] `error applying migration V5__readonly_role`, `ERROR: permission denied`", "42501"},
      {"runner error of its own",
       daskor::db::describe_with_sqlstate(MigrationError(MigrationError::MissingFromFilesystem{"V74__later"})),
       "migration V74__later is missing from the filesystem", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), "migration: " + c.detail) << c.name;
    EXPECT_EQ(c.error.as<StoreError::Migration>().sqlstate, c.sqlstate) << c.name;
    // The open's step names the migrations once: the error's own "migration: " is not said again.
    EXPECT_EQ(daskor::db::postgres_open_failure_text(c.error), "migrations: " + c.detail) << c.name;
  }
  EXPECT_EQ(daskor::db::postgres_open_failure_text(StoreError::Backend{"dsn parse: x"}),
            "connect: backend: dsn parse: x");
}

}  // namespace postgres_backend_test
