// The engine cell on PostgreSQL (VISTREL_TEST_PG_DSN; skipped without it).

#include <gtest/gtest.h>

#include "daskor/engine/engine_slot.hpp"
#include "engine_backend.hpp"
#include "engine_test_support.hpp"
#include "pg_test_support.hpp"

namespace engine_postgres_test {

using daskor::engine::open_engine;
using daskor::store::BackendKind;
using engine_test::quiet_seams;
using engine_test::sqlite_config;
using engine_test::TempDir;

// The fixture hands over a database whose migrations have already run, so this test fixes what a
// plain reopening reports.
TEST(EnginePostgres, OpensAMigratedDatabaseAsItIs) {
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::migrated();
  TempDir dir;
  // The configuration helper takes the DSN as it is, and the kind checked below must come out as
  // Postgres.
  auto cell = open_engine(sqlite_config(db.dsn()), quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  EXPECT_EQ((*cell)->backend().kind(), BackendKind::Postgres);
  EXPECT_FALSE((*cell)->backend().in_memory());
  // The count covers this opening alone: with the schema already in place there is nothing left to
  // apply, so it is zero.
  EXPECT_EQ((*cell)->backend().opened_migrations().applied_count, 0u);
  EXPECT_EQ((*cell)->backend().opened_migrations().backend, "postgres");
}

TEST(EnginePostgres, MigratesAnEmptyDatabaseAndTheSlotReportsItsKind) {
  VISTREL_SKIP_WITHOUT_PG();
  auto db = pg_test::Database::empty();
  TempDir dir;
  daskor::engine::EngineSlot slot;
  auto cell = slot.attach_or_open(sqlite_config(db.dsn()), quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  // The expected count is read from the migration set instead of being a literal, so adding a
  // migration does not break the test.
  EXPECT_EQ((*cell)->backend().opened_migrations().applied_count,
            daskor::db::migrations_postgres().migrations().size());
  ASSERT_EQ(slot.live(), *cell);
  EXPECT_EQ(slot.live()->backend().kind(), BackendKind::Postgres);
  slot.reset();
}

// This needs no server and so has no skip: the DSN already fails while it is being parsed.
TEST(EnginePostgres, FailedOpenTextsAreLayered) {
  TempDir dir;
  auto cell = open_engine(sqlite_config("postgresql://h/db?sslmode=bogus"), quiet_seams(dir));
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().kind(), "engine_backend_open");
  EXPECT_EQ(cell.error().message(), "connect: backend: dsn parse: invalid sslmode value: \"bogus\"");
}

}  // namespace engine_postgres_test
