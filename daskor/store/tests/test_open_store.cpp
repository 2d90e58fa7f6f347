// The DSN forms that choose the database, and the open they lead to.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/runtime.hpp"
#include "daskor/store/migrate_to_version.hpp"
#include "daskor/store/open_store.hpp"

namespace open_store_test {

using daskor::store::BackendKind;
using daskor::store::StoreDsn;
using daskor::store::StoreOpenError;

// Which error the parse must give: none means the DSN is accepted, and the other two stand for
// UnrecognizedDsn and DsnQuery.
enum class Refusal { none, unrecognized, query };

// One row of the table. When refusal is not none the test returns before it reads backend,
// in_memory and file, so the kLite, false and nullopt in those rows are fillers.
struct DsnCase {
  const char* dsn;
  Refusal refusal;
  BackendKind backend;
  bool in_memory;
  std::optional<std::string> file;
};

// The instances register under the prefix, as Table/DsnForms, so the plain TEST further down can
// use DsnForms as its suite name too.
class DsnForms : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnForms, ChooseTheDatabase) {
  const auto& c = GetParam();
  auto dsn = StoreDsn::parse(c.dsn);
  // A refused case asserts the failure first, because error() may be read only from a result that
  // holds no value.
  switch (c.refusal) {
    case Refusal::unrecognized:
      ASSERT_FALSE(dsn) << c.dsn;
      EXPECT_TRUE(dsn.error().is<StoreOpenError::UnrecognizedDsn>()) << c.dsn;
      return;
    case Refusal::query:
      ASSERT_FALSE(dsn) << c.dsn;
      EXPECT_TRUE(dsn.error().is<StoreOpenError::DsnQuery>()) << c.dsn;
      return;
    case Refusal::none: break;
  }
  // The streamed message is evaluated only when the assertion fails, so error() is not touched on
  // a parsed DSN; stopping here also guards the dereferences below.
  ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error().message();
  EXPECT_EQ(dsn->backend(), c.backend) << c.dsn;
  EXPECT_EQ(dsn->in_memory(), c.in_memory) << c.dsn;
  EXPECT_EQ(dsn->file_path(), c.file) << c.dsn;
  EXPECT_EQ(dsn->text(), c.dsn);
}

constexpr auto kPg = BackendKind::Postgres;
constexpr auto kLite = BackendKind::Sqlite;

INSTANTIATE_TEST_SUITE_P(
    Table, DsnForms,
    ::testing::Values(DsnCase{"postgresql://u@h/db", Refusal::none, kPg, false, std::nullopt},
                      DsnCase{"postgres://u@h/db", Refusal::none, kPg, false, std::nullopt},
                      DsnCase{"postgresql://", Refusal::none, kPg, false, std::nullopt},
                      DsnCase{"sqlite:///data/x.db", Refusal::none, kLite, false, "data/x.db"},
                      DsnCase{"sqlite:////var/lib/x.db", Refusal::none, kLite, false, "/var/lib/x.db"},
                      DsnCase{"sqlite://x.db", Refusal::none, kLite, false, "x.db"},
                      DsnCase{"sqlite://", Refusal::none, kLite, false, std::nullopt},
                      DsnCase{"sqlite::memory:", Refusal::none, kLite, true, std::nullopt},
                      DsnCase{"sqlite://:memory:", Refusal::none, kLite, true, std::nullopt},
                      DsnCase{"sqlite:///:memory:", Refusal::none, kLite, true, std::nullopt},
                      DsnCase{"sqlite:////:memory:", Refusal::none, kLite, false, "/:memory:"},
                      DsnCase{"sqlite:////d/x.db?mode=ro", Refusal::query, kLite, false, std::nullopt},
                      DsnCase{"sqlite::memory:?cache=shared", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{"sqlite:memory:", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{"sqlite:/x.db", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{"SQLITE://x.db", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{"Postgres://h/db", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{" postgres://h/db", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{"mysql://h/db", Refusal::unrecognized, kLite, false, std::nullopt},
                      DsnCase{"", Refusal::unrecognized, kLite, false, std::nullopt}));

TEST(DsnForms, RefusalsNameTheDsn) {
  EXPECT_EQ(StoreDsn::parse("mysql://db").error().message(),
            "unrecognized dsn scheme: mysql://db (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
            "`sqlite::memory:`)");
  EXPECT_EQ(StoreDsn::parse("sqlite:///x.db?mode=ro").error().message(),
            "sqlite dsn \"sqlite:///x.db?mode=ro\" has a query part: its options are not supported; name the "
            "database file alone (`sqlite:///path/to/file.db`)");
}

// Bringing a database to a version reads the DSN as an open does, and
// refuses what it cannot leave behind: a database in memory, a file DSN whose
// query part would be dropped, a DSN of no database at all.
TEST(MigrateToVersion, RefusesDsnsThatNameNoDatabaseFile) {
  // The three memory spellings parse as valid DSNs in the table above, yet are refused here.
  for (const char* dsn : {"sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:", "sqlite:///x.db?mode=ro",
                          "mysql://h/db", "Postgres://h/db", ""}) {
    SCOPED_TRACE(dsn);
    auto applied = daskor::store::migrate_to_version(dsn, 1);
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().is<daskor::store::MigrateToVersionError::UnsupportedDsn>());
    // The message is the same for every form and leaves out the DSN, so the trace tells which one
    // failed.
    EXPECT_EQ(applied.error().message(), "unsupported dsn form");
  }
}

TEST(OpenStore, OpensTheDatabaseTheDsnNamesAndReportsWhatFails) {
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  auto memory = runtime->block_on(daskor::store::open_store(runtime, *StoreDsn::parse("sqlite::memory:")));
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(memory->kind(), BackendKind::Sqlite);
  EXPECT_TRUE(memory->in_memory());
  // A new database in memory starts without a schema, so a count above zero shows that the open
  // itself ran the migrations.
  EXPECT_GT(memory->opened_migrations().applied_count, 0u);

  // Four slashes make the path absolute. SQLite can create a missing file but not its missing
  // folder, so the DSN parses and the open fails.
  auto missing =
      runtime->block_on(daskor::store::open_store(runtime, *StoreDsn::parse("sqlite:////no/such/folder/x.db")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StoreOpenError::Backend>());
  EXPECT_EQ(missing.error().message(), "sqlite open: \"/no/such/folder/x.db\": unable to open database file");

  // Only sqlite DSNs are refused for a query part, so this one passes StoreDsn::parse. The backend
  // then rejects the unknown option while reading the DSN, before any connection, so the case
  // needs no server.
  auto no_server =
      runtime->block_on(daskor::store::open_store(runtime, *StoreDsn::parse("postgresql://u@h/db?no_such_option=1")));
  ASSERT_FALSE(no_server);
  EXPECT_TRUE(no_server.error().is<StoreOpenError::Backend>());
  // Only the prefix is compared, as the rest is the backend's own wording.
  EXPECT_TRUE(no_server.error().message().starts_with("connect: backend: dsn parse: ")) << no_server.error().message();
  runtime->shutdown();
  memory->close();
}

}  // namespace open_store_test
