#include "daskor/db/db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../dual_backend_support.hpp"
#include "common/time.hpp"
#include "daskor/db/sql_dialect.hpp"
#include "runtime_test_support.hpp"

namespace test_db {

using daskor::db::Constraint;
using daskor::db::Db;
using daskor::db::DbError;
using daskor::db::DbResult;
using daskor::db::DbRow;
using daskor::db::SqlValues;

TEST(SqliteStatementText, TranslatesThePortableForm) {
  struct Case {
    std::string portable;
    std::string sqlite;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM vistrel.goals WHERE id = $1", "SELECT a FROM goals WHERE id = ?1"},
      {"INSERT INTO vistrel_derived.detection_events (x) VALUES ($12::jsonb)",
       "INSERT INTO vistrel_derived_detection_events (x) VALUES (?12)"},
      {"SELECT $1::text[], $2::double precision, brakkel.nodes.id FROM brakkel.nodes",
       "SELECT ?1, ?2, brakkel_nodes.id FROM brakkel_nodes"},
      // Quoted text and identifiers keep their dollars, dots and colons.
      {"SELECT 'vistrel.x $1 ::int', \"vistrel.y\" FROM t", "SELECT 'vistrel.x $1 ::int', \"vistrel.y\" FROM t"},
      // Only a whole word is a schema; a column named like one stays.
      {"SELECT myvistrel.a, vistrel_x.b FROM t", "SELECT myvistrel.a, vistrel_x.b FROM t"},
  };
  for (const Case& c : cases) EXPECT_EQ(daskor::db::sqlite_statement_text(c.portable), c.sqlite) << c.portable;
}

class DbContract : public ::testing::TestWithParam<dual_test::SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "no PostgreSQL server configured";
    db_->exec(
        "CREATE TABLE vistrel.db_probe (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, score "
        "DOUBLE PRECISION, flag BOOLEAN, at TIMESTAMPTZ, bytes " +
        std::string(db_->is_sqlite() ? "BLOB" : "BYTEA") + ", parent INTEGER REFERENCES vistrel.db_probe(id))");
  }

  template <class Body>
  auto run(Body body) {
    auto ran = db_->wait(db_->lane().run(std::move(body)));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
    return std::move(*ran);
  }

  DbResult<std::int64_t> insert(Db& db, std::int64_t id, std::string name, std::optional<std::int64_t> parent = {}) {
    SqlValues v;
    v.int64(id);
    v.text(std::move(name));
    v.optional_int64(parent);
    return db.execute("INSERT INTO vistrel.db_probe (id, name, parent) VALUES ($1, $2, $3)", v);
  }

  std::unique_ptr<dual_test::Database> db_;
};

// Which statements count as writes of the directory's key rows: those that
// name one of the two tables and do not begin with SELECT.
TEST(KeyRowWrites, AStatementThatNamesTheTablesAndIsNoSelectCounts) {
  struct Case {
    const char* sql;
    bool key_rows;
    bool replicated_rows;  // the tables of the records replication offers
    bool deny_list_rows = false;
  };
  const std::vector<Case> cases = {
      {"SELECT key_id FROM vistrel.federation_keys WHERE key_id = $1", false, false},
      {"  select min(effective_at) FROM vistrel.federation_revocations", false, false},
      {"(SELECT 1 FROM vistrel.federation_keys)", false, false},
      {"UPDATE vistrel.federation_keys SET expires_at = $2 WHERE key_id = $1", true, true},
      {"\n  DELETE FROM vistrel.federation_keys WHERE key_id = $1", true, true},
      {"INSERT INTO vistrel.federation_revocations (revocation_id) VALUES ($1)", true, true},
      {"WITH gone AS (SELECT 1) DELETE FROM federation_revocations", true, true},
      {"CREATE TABLE federation_keys (key_id TEXT)", true, true},
      {"UPDATE vistrel.federation_attestations SET admitted = $2", false, true},
      {"INSERT INTO vistrel.federation_partner_records (license_id) VALUES ($1)", false, true},
      {"DELETE FROM vistrel.federation_family_membership_revocations", false, true},
      {"SELECT * FROM vistrel.federation_organizations", false, false},
      {"INSERT INTO vistrel.federation_stream_chunks (stream_id) VALUES ($1)", false, false},
      {"UPDATE vistrel.federation_peer_metadata SET alias = $2", false, false},
      {"INSERT INTO vistrel.outbound_queue (queue_id) VALUES ($1)", false, false},
      {"INSERT INTO vistrel.blackhole_rules (identity_hash) VALUES ($1)", false, false, true},
      {"UPDATE vistrel.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1", false, false, true},
      {"SELECT identity_hash, until FROM vistrel.blackhole_rules", false, false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daskor::db::may_write_key_rows(c.sql), c.key_rows) << c.sql;
    EXPECT_EQ(daskor::db::may_write_replicated_rows(c.sql), c.replicated_rows) << c.sql;
    EXPECT_EQ(daskor::db::may_write_deny_list_rows(c.sql), c.deny_list_rows) << c.sql;
  }
}

// The stamp's count of this process's writes of the key rows moves with
// each statement that may have written them, once it has run, refused or
// not (on PostgreSQL again as its transaction ends, after which another
// connection reads what it committed), and with no other.
TEST_P(DbContract, EveryStatementThatWritesTheKeyRowsMovesTheStamp) {
  const daskor::db::KeyRowChanges* changes = db_->lane().key_row_changes();
  ASSERT_NE(changes, nullptr);
  // The stamp is given once nothing else may have written the rows unseen
  // (on PostgreSQL, once the listener is connected).
  auto local = [&]() -> std::uint64_t {
    std::optional<daskor::db::KeyRowStamp> stamp;
    EXPECT_TRUE(common::testing::eventually([&] { return (stamp = changes->stamp()).has_value(); }));
    return stamp ? stamp->local : 0;
  };
  const std::uint64_t before = local();
  run([&](Db& db) { return insert(db, 1, "probe").has_value(); });
  EXPECT_EQ(local(), before) << "a write of another table counted";
  run([&](Db& db) {
    return db.execute("DELETE FROM vistrel.federation_keys WHERE key_id = 'none'", SqlValues()).has_value();
  });
  const std::uint64_t written = local();
  EXPECT_GT(written, before);
  run([&](Db& db) { return !db.execute("UPDATE vistrel.federation_keys SET no_such_column = 1", SqlValues()); });
  EXPECT_GT(local(), written) << "a refused write did not count";
}

// Two times within one millisecond, one bound in the millisecond form and
// one kept to the microsecond (a blob's write time and its last read), order
// as the times they name, and so does a third a millisecond on.
TEST_P(DbContract, TimesOfEitherTextFormInOneMillisecondOrderAsTheTimesTheyName) {
  const auto at = [](std::string_view text) { return common::parse_rfc3339_utc(text).value(); };
  SqlValues values;
  const std::string written = values.time(at("2027-01-02T11:22:58.179100Z"));
  const std::string read = values.instant(at("2027-01-02T11:22:58.179436Z"));
  const std::string next = values.time(at("2027-01-02T11:22:58.180000Z"));
  std::vector<std::string> order;
  run([&](Db& db) {
    const std::string sql = fmt::format(
        "SELECT r.column1 AS label FROM (VALUES ('read', {1}::timestamptz), ('next', {2}::timestamptz), "
        "('written', {0}::timestamptz)) AS r ORDER BY {3}",
        written, read, next, daskor::db::sql_instant_order(db.dialect(), "r.column2"));
    return db
        .query(sql, values,
               [&](DbRow& row) -> DbResult<bool> {
                 auto label = row.text("label");
                 if (!label) return tl::make_unexpected(std::move(label).error());
                 order.push_back(*label);
                 return true;
               })
        .has_value();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"written", "read", "next"}));
}

// The replicated rows' stamp moves with a write of any of their tables
// (an attestation's, which leaves the key rows' stamp as it was), and not
// with a write of another table.
TEST_P(DbContract, EveryStatementThatWritesTheReplicatedRowsMovesTheirStamp) {
  const daskor::db::KeyRowChanges* changes = db_->lane().key_row_changes();
  ASSERT_NE(changes, nullptr);
  std::optional<daskor::db::KeyRowStamp> keys, replicated;
  auto read = [&] {
    EXPECT_TRUE(common::testing::eventually([&] {
      keys = changes->stamp();
      replicated = changes->replicated_rows_stamp();
      return keys.has_value() && replicated.has_value();
    }));
  };
  read();
  const auto keys_before = keys, before = replicated;
  run([&](Db& db) { return insert(db, 1, "probe").has_value(); });
  read();
  EXPECT_EQ(replicated, before) << "a write of another table counted";
  run([&](Db& db) {
    return db.execute("DELETE FROM vistrel.federation_attestations WHERE attestation_id = 'none'", SqlValues())
        .has_value();
  });
  read();
  ASSERT_TRUE(replicated && before);
  EXPECT_GT(replicated->local, before->local);
  EXPECT_EQ(keys, keys_before) << "an attestation's write moved the key rows' stamp";
}

// The deny-list's stamp moves with a write of its rules, and with no write
// of the key rows; a write of the rules leaves the key rows' stamp as it was.
TEST_P(DbContract, EveryStatementThatWritesTheDenyListMovesItsStampAlone) {
  const daskor::db::KeyRowChanges* changes = db_->lane().key_row_changes();
  ASSERT_NE(changes, nullptr);
  std::optional<daskor::db::KeyRowStamp> keys, deny;
  auto read = [&] {
    EXPECT_TRUE(common::testing::eventually([&] {
      keys = changes->stamp();
      deny = changes->deny_list_stamp();
      return keys.has_value() && deny.has_value();
    }));
  };
  read();
  const auto keys_before = keys, before = deny;
  run([&](Db& db) {
    return db.execute("DELETE FROM vistrel.federation_keys WHERE key_id = 'none'", SqlValues()).has_value();
  });
  read();
  ASSERT_TRUE(deny && before && keys && keys_before);
  EXPECT_EQ(deny->local, before->local) << "a key row's write moved the deny-list's stamp";
  EXPECT_GT(keys->local, keys_before->local);
  const auto keys_written = keys;
  run([&](Db& db) {
    SqlValues values;
    const std::vector<std::uint8_t> none(16, 0);
    const std::string hash = values.blob(none);
    return db.execute("UPDATE vistrel.blackhole_rules SET hits = hits + 1 WHERE identity_hash = " + hash, values)
        .has_value();
  });
  read();
  ASSERT_TRUE(deny && keys);
  EXPECT_GT(deny->local, before->local);
  EXPECT_EQ(keys->local, keys_written->local) << "a rule's write moved the key rows' stamp";
}

// PostgreSQL: another engine's (another connection's) write of a rule moves
// the deny-list's stamp once its notification came, whatever the statement
// changed of a rule. (On SQLite every other connection's commit moves it.)
TEST_P(DbContract, AnotherConnectionsWriteOfADenyListRuleMovesItsStamp) {
  if (db_->is_sqlite()) GTEST_SKIP() << "PostgreSQL's notifications";
  const daskor::db::KeyRowChanges* changes = db_->lane().key_row_changes();
  ASSERT_NE(changes, nullptr);
  const std::string identity = db_->blob_literal(std::vector<std::uint8_t>(16, 7));
  const std::string statements[] = {
      "INSERT INTO vistrel.blackhole_rules (identity_hash, reason, daskor_row_hash) VALUES (" + identity +
          ", 'added', 'h')",
      "UPDATE vistrel.blackhole_rules SET reason = 'revised'",
      "UPDATE vistrel.blackhole_rules SET until = " + db_->time_literal("2000-01-01T00:00:00Z"),
      "DELETE FROM vistrel.blackhole_rules",
      "TRUNCATE vistrel.blackhole_rules",
  };
  for (const std::string& sql : statements) {
    std::optional<daskor::db::KeyRowStamp> before;
    ASSERT_TRUE(common::testing::eventually([&] { return (before = changes->deny_list_stamp()).has_value(); }));
    db_->exec(sql);
    EXPECT_TRUE(common::testing::eventually([&] {
      const auto now = changes->deny_list_stamp();
      return now && *now != *before;
    })) << sql;
  }
}

// SQLite: another connection may shorten the WAL index beside the file
// (SQLite makes it again when it finds no other connection attached). A
// look-up meanwhile gives no stamp, so nothing kept is taken for current,
// and it never faults the process, as a mapping read past the file's end
// would.
TEST_P(DbContract, AShortenedWalIndexGivesNoStampForTheTimeBeing) {
  if (!db_->is_sqlite()) GTEST_SKIP() << "SQLite's WAL index";
  const daskor::db::KeyRowChanges* changes = db_->lane().key_row_changes();
  ASSERT_NE(changes, nullptr);
  ASSERT_TRUE(common::testing::eventually([&] { return changes->stamp().has_value(); }));
  const std::string index = db_->sqlite_file() + "-shm";
  std::ifstream in(index, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(kept.size(), 48u);
  ASSERT_EQ(::truncate(index.c_str(), 0), 0);
  EXPECT_FALSE(changes->stamp().has_value());
  // Its bytes back as they were, for the store's own connection.
  std::ofstream out(index, std::ios::binary | std::ios::in | std::ios::out);
  out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
  out.close();
  EXPECT_TRUE(common::testing::eventually([&] { return changes->stamp().has_value(); }));
}

// PostgreSQL: a listener that loses its connection connects again, and the
// stamp it gives then is not the one before: no row kept across the loss
// outlives it.
TEST_P(DbContract, TheKeyRowsListenerThatLostItsConnectionMovesTheStampWhenItIsBack) {
  if (db_->is_sqlite()) GTEST_SKIP() << "PostgreSQL's listener";
  const daskor::db::KeyRowChanges* changes = db_->lane().key_row_changes();
  ASSERT_NE(changes, nullptr);
  std::optional<daskor::db::KeyRowStamp> before;
  ASSERT_TRUE(common::testing::eventually([&] { return (before = changes->stamp()).has_value(); }));
  // The listener's session: the one whose last statement is its LISTEN or
  // its question to the server.
  const std::int64_t ended = run([&](Db& db) {
    std::int64_t terminated = 0;
    auto done = db.query(
        "SELECT count(*) AS n FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid() AND query IN ('LISTEN vistrel_key_rows', 'SELECT 1')) AS t",
        SqlValues(), [&](daskor::db::DbRow& row) -> DbResult<bool> {
          terminated = row.int64("n").value_or(-1);
          return false;
        });
    return done ? terminated : -1;
  });
  ASSERT_EQ(ended, 1) << "not one listener's session";
  std::optional<daskor::db::KeyRowStamp> after;
  EXPECT_TRUE(common::testing::eventually([&] {
    after = changes->stamp();
    return after && after != before;
  })) << "the stamp did not move across the listener's loss";
}

TEST_P(DbContract, ValuesOfEveryKindComeBackAsBound) {
  const auto at = common::UtcTime::from_unix_millis(1'700'000'000'123);
  const std::vector<std::uint8_t> bytes = {0, 1, 0xfe, 0xff};
  auto read = run([&](Db& db) -> DbResult<std::string> {
    SqlValues v;
    v.int64(7);
    v.text("seven");
    v.real(0.5);
    v.boolean(true);
    v.time(at);
    v.blob(bytes);
    if (auto done = db.execute("INSERT INTO vistrel.db_probe (id, name, score, flag, at, bytes) VALUES ($1, $2, $3, "
                               "$4, $5, $6)",
                               v);
        !done)
      return common::make_unexpected(done.error());
    SqlValues key;
    key.int64(7);
    return db.query_one<std::string>(
        "SELECT id, name, score, flag, at, bytes, parent FROM vistrel.db_probe WHERE id = $1", key,
        [&](DbRow& r) -> DbResult<std::string> {
          auto id = r.int64("id");
          auto name = r.text("name");
          auto score = r.real("score");
          auto flag = r.boolean("flag");
          auto when = r.time("at");
          auto blob = r.blob("bytes");
          auto parent = r.optional_int64("parent");
          if (!id || !name || !score || !flag || !when || !blob || !parent)
            return common::make_unexpected(DbError(DbError::NoRows{}));
          EXPECT_EQ(*when, at);
          EXPECT_EQ(*blob, bytes);
          EXPECT_FALSE(parent->has_value());
          return fmt::format("{} {} {} {}", *id, *name, *score, *flag);
        });
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "7 seven 0.5 true");
}

TEST_P(DbContract, RefusedStatementsNameTheRuleTheyBroke) {
  auto outcome = run([&](Db& db) {
    std::vector<DbError> errors;
    EXPECT_TRUE(insert(db, 1, "a"));
    if (auto twice = insert(db, 2, "a"); !twice) errors.push_back(twice.error());
    if (auto orphan = insert(db, 3, "b", 99); !orphan) errors.push_back(orphan.error());
    return errors;
  });
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_TRUE(outcome[0].violates(Constraint::unique)) << outcome[0].message();
  EXPECT_TRUE(outcome[1].violates(Constraint::foreign_key)) << outcome[1].message();
  EXPECT_FALSE(outcome[1].violates(Constraint::unique));
}

TEST_P(DbContract, AFailedTransactionLeavesNothingBehind) {
  auto outcome = run([&](Db& db) {
    return db.transaction([&](Db& tx) -> DbResult<std::int64_t> {
      if (auto first = insert(tx, 1, "kept?"); !first) return first;
      return insert(tx, 2, "kept?");  // the unique name refuses it
    });
  });
  EXPECT_FALSE(outcome);
  EXPECT_EQ(db_->count("vistrel.db_probe"), "0");
}

TEST_P(DbContract, QueriesStopWhereTheVisitorSaysAndDecodeFailuresNameTheColumn) {
  auto outcome = run([&](Db& db) {
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(insert(db, i, fmt::format("n{}", i)));
    int seen = 0;
    auto stopped = db.query("SELECT id FROM vistrel.db_probe ORDER BY id", SqlValues(),
                            [&](DbRow&) -> DbResult<bool> { return ++seen < 2; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(seen, 2);
    auto bad = db.query_list<std::int64_t>("SELECT name FROM vistrel.db_probe", SqlValues(),
                                           [](DbRow& r) { return r.int64("name"); });
    EXPECT_FALSE(bad);
    auto missing = db.query_one<std::int64_t>("SELECT id FROM vistrel.db_probe WHERE id = 99", SqlValues(),
                                              [](DbRow& r) { return r.int64("id"); });
    EXPECT_FALSE(missing);
    return std::make_pair(bad ? DbError(DbError::NoRows{}) : bad.error(),
                          missing ? DbError(DbError::Decode{}) : missing.error());
  });
  EXPECT_TRUE(outcome.first.is<DbError::Decode>()) << outcome.first.message();
  EXPECT_TRUE(outcome.second.is<DbError::NoRows>()) << outcome.second.message();
}

INSTANTIATE_TEST_SUITE_P(Backends, DbContract, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace test_db
