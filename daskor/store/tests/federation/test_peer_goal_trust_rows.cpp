// Peers, goals and trust grants in the store's directory, on a SQLite file
// and on a PostgreSQL database: the failure text of each write step as each
// dialect reports it, instants kept and compared as instants, and, on
// PostgreSQL, two engines racing on one row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daskor/directory/peer.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_test_support.hpp"
#include "dual_backend_support.hpp"

namespace peer_goal_trust_rows_test {

using daskor::FederationError;
using daskor::db::SqlDialect;
using daskor::directory::TrustGrant;
using daskor::store::federation::BlackholeRules;
using daskor::store::federation::DirectoryResult;
using daskor::store::federation::StoreDirectory;
using store_test::admit_removal;
using store_test::contract_goal;
using store_test::retire_once;
using ::testing::StartsWith;

// Drives the store's directory and the deny-list rules through a test database that is either
// SQLite or PostgreSQL, and reads back error texts, rows and hashes. The parameterized fixture
// opens one database per test and blocks on each task; its tests break the schema or write rows by
// raw SQL where the public calls could not produce the state. TwoEngines puts two directories over
// one PostgreSQL database and lets threads write the same row. The peers here share this one
// public key and differ by key id.
const std::string kPub = store_test::contract_key("k").pubkey_ed25519_base64;

// Success becomes a marker that matches none of the expected "backend: " prefixes, so an operation
// that should fail but does not is reported as a mismatch.
template <class T>
std::string error_text(const DirectoryResult<T>& r) {
  return r ? std::string("(succeeded)") : r.error().message();
}

// The parameter is the dialect, so each TEST_P body runs once for SQLite and once for PostgreSQL.
class PeerGoalTrustRows : public ::testing::TestWithParam<SqlDialect> {
 public:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    // The skip returns from SetUp with dir_ still null; GoogleTest then does not run the test
    // body.
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    dir_ = std::make_shared<StoreDirectory>(db_->shared_lane());
  }

  // Blocks the test thread until the task is done, so consecutive calls are strictly ordered.
  template <class T>
  T run(common::Task<T> task) {
    return db_->wait(std::move(task));
  }
  StoreDirectory& dir() { return *dir_; }
  bool sqlite() const { return db_->is_sqlite(); }

  std::unique_ptr<dual_test::Database> db_;
  // Declared after db_ and so destroyed before it, which releases the directory's lane while the
  // database object still exists.
  std::shared_ptr<StoreDirectory> dir_;
};

// Each case breaks the schema under one operation and names the text each
// dialect reports: SQLite the operation, PostgreSQL the step that failed.
TEST_P(PeerGoalTrustRows, EachFailedStepKeepsItsOwnText) {
  struct Case {
    const char* name;
    // One SQL statement run after seeding; an empty string leaves the schema whole.
    const char* breakage;
    // Takes the fixture as an argument because the loop replaces the database and directory for
    // each case; t.dir() yields the current one.
    std::function<std::string(PeerGoalTrustRows&)> call;
    const char* sqlite_prefix;
    const char* postgres_prefix;
  };
  // A generic lambda, since the operations return results of different value types and a
  // template's bare name could not be passed around as one callable.
  auto text = [](auto outcome) { return error_text(outcome); };
  const std::vector<Case> cases{
      {"add: the metadata table is gone", "ALTER TABLE vistrel.federation_peer_metadata RENAME TO fpm_gone",
       [&](PeerGoalTrustRows& t) { return text(t.run(t.dir().add_peer_record("p2", kPub, "agent", std::nullopt))); },
       "backend: add_peer_record sqlite: ", "backend: add_peer_record peer_metadata existence: "},
      {"read: the metadata table is gone", "ALTER TABLE vistrel.federation_peer_metadata RENAME TO fpm_gone",
       [&](PeerGoalTrustRows& t) { return text(t.run(t.dir().peer_metadata_for("peer"))); },
       "backend: peer_metadata_for query: ", "backend: peer_metadata_for: "},
      {"update: the metadata table is gone", "ALTER TABLE vistrel.federation_peer_metadata RENAME TO fpm_gone",
       [&](PeerGoalTrustRows& t) {
         return text(t.run(t.dir().update_peer_metadata("peer", store_test::set_peer([](auto& r) { r.alias = "a"; }))));
       },
       "backend: update_peer_* sqlite: ", "backend: update_peer_* fetch: "},
      {"update: the hash column is gone",
       "ALTER TABLE vistrel.federation_peer_metadata RENAME COLUMN daskor_row_hash TO h_gone",
       [&](PeerGoalTrustRows& t) {
         // Only the hash column is missing here, yet PostgreSQL is expected to stop at the fetch,
         // as with the whole table gone: the update reads the row before it writes.
         return text(
             t.run(t.dir().update_peer_metadata("peer", store_test::set_peer([](auto& r) { r.notes.reset(); }))));
       },
       "backend: update_peer_* sqlite: ", "backend: update_peer_* fetch: "},
      {"remove: the metadata table is gone", "ALTER TABLE vistrel.federation_peer_metadata RENAME TO fpm_gone",
       [&](PeerGoalTrustRows& t) { return text(t.run(t.dir().remove_peer_record("peer", false, admit_removal()))); },
       "backend: remove_peer_record sqlite: ", "backend: remove_peer_record existence: "},
      {"hard remove: the attestations are gone", "ALTER TABLE vistrel.federation_attestations RENAME TO fa_gone",
       [&](PeerGoalTrustRows& t) { return text(t.run(t.dir().remove_peer_record("peer", true, admit_removal()))); },
       "backend: remove_peer_record sqlite: ", "backend: remove_peer_record attestation count: "},
      {"hard remove: a goal still names the key", "",
       [&](PeerGoalTrustRows& t) {
         // The schema stays intact in this case. The removal gets past the attestation count and
         // fails only when it deletes the key row, which goals still name as their declarer.
         EXPECT_TRUE(t.run(t.dir().put_goal(contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "peer", 1))));
         return text(t.run(t.dir().remove_peer_record("peer", true, admit_removal())));
       },
       "backend: remove_peer_record sqlite: FOREIGN KEY constraint failed",
       "backend: remove_peer_record federation_keys delete: "},
      {"soft remove: the hash column is gone",
       "ALTER TABLE vistrel.federation_peer_metadata RENAME COLUMN daskor_row_hash TO h_gone",
       [&](PeerGoalTrustRows& t) { return text(t.run(t.dir().remove_peer_record("peer", false, admit_removal()))); },
       "backend: remove_peer_record sqlite: ", "backend: remove_peer_record peer_metadata fetch: "},
      {"goal put: the hash column is gone", "ALTER TABLE vistrel.goals RENAME COLUMN daskor_row_hash TO h_gone",
       [&](PeerGoalTrustRows& t) {
         // This id differs from the goal seeded before each case, so the put has a new row to
         // insert and cannot be answered from the stored one.
         return text(t.run(t.dir().put_goal(contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "peer", 1))));
       },
       "backend: insert goal: ", "backend: insert goal: "},
      {"goal retire: the hash column is gone", "ALTER TABLE vistrel.goals RENAME COLUMN daskor_row_hash TO h_gone",
       [&](PeerGoalTrustRows& t) {
         // Names the seeded goal, declared at second 1, and retires it at second 2, so there is a
         // row for the update to find.
         return text(t.run(t.dir().retire_goal(*common::parse_uuid("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f"),
                                               common::UtcTime::from_unix_seconds(2), retire_once())));
       },
       "backend: retire_goal: ", "backend: retire_goal update: "},
      {"deny-list upsert: the hash column is gone",
       "ALTER TABLE vistrel.blackhole_rules RENAME COLUMN daskor_row_hash TO h_gone",
       [&](PeerGoalTrustRows& t) {
         // The deny-list rules are an object of their own, built here on the current case's lane
         // so that they meet the broken table.
         BlackholeRules rules(t.db_->shared_lane());
         return text(t.run(rules.blackhole_upsert(std::vector<std::uint8_t>(16, 7), std::nullopt, std::nullopt)));
       },
       "backend: blackhole_upsert sqlite: ", "backend: blackhole_upsert insert: "},
      {"deny-list hit: the table is gone", "ALTER TABLE vistrel.blackhole_rules RENAME TO bh_gone",
       [&](PeerGoalTrustRows& t) {
         BlackholeRules rules(t.db_->shared_lane());
         return text(t.run(rules.blackhole_record_hit(std::vector<std::uint8_t>(16, 7))));
       },
       "backend: blackhole_record_hit sqlite: ", "backend: blackhole_record_hit: "},
  };
  // Every case gets a fresh database: a rename is not undone, so a shared one would carry the
  // first breakage into the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = dual_test::Database::open(GetParam());
    db_ = std::move(db);
    dir_ = std::make_shared<StoreDirectory>(db_->shared_lane());
    // Seeding needs the whole schema and so precedes the breakage. The peer comes first because
    // the goal names its key.
    ASSERT_TRUE(run(dir().add_peer_record("peer", kPub, "agent", std::nullopt)));
    ASSERT_TRUE(run(dir().put_goal(contract_goal("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "peer", 1))));
    // Tests the first character, not the pointer: an empty breakage runs no statement.
    if (*c.breakage) db_->exec(c.breakage);
    // Only the prefix is compared, because the text after it comes from the database and is not
    // fixed here.
    EXPECT_THAT(c.call(*this), StartsWith(sqlite() ? c.sqlite_prefix : c.postgres_prefix));
  }
}

// A caller's instant finer than a microsecond is kept at its microsecond on
// both backends, before any hash is taken: the row reads back the same
// everywhere and matches its stored hash.
TEST_P(PeerGoalTrustRows, InstantsAreKeptAtTheMicrosecondOnBothBackends) {
  ASSERT_TRUE(run(dir().add_peer_record("peer", kPub, "agent", std::nullopt)));
  auto goal = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "peer", 1'700'000'000);
  // The last three digits are cut, not rounded: 123'456'789 must come back as 123'456'000, where
  // rounding would give 123'457'000.
  goal.declared_at.nanos = 123'456'789;
  ASSERT_TRUE(run(dir().put_goal(goal)));
  // The repeat carries the uncut nanoseconds again, although the stored row holds the cut ones; it
  // must not end in an error.
  ASSERT_TRUE(run(dir().put_goal(goal))) << "the same goal again";
  ASSERT_TRUE(run(dir().retire_goal(goal.goal_id, common::UtcTime{1'800'000'000, 987'654'321}, retire_once())));
  auto back = run(dir().get_goal(goal.goal_id));
  ASSERT_TRUE(back && *back) << error_text(back);
  EXPECT_EQ((*back)->declared_at, (common::UtcTime{1'700'000'000, 123'456'000}));
  EXPECT_EQ((*back)->retired_at, (common::UtcTime{1'800'000'000, 987'654'000}));
  // The hash is computed again from the row as read. It equals the stored one only if the
  // directory cut the instants before hashing, and retiring must have refreshed it too, as
  // retired_at was set after the put. The table holds one goal, so the query needs no filter.
  EXPECT_EQ(db_->text("SELECT daskor_row_hash FROM vistrel.goals"), daskor::groups::row_hash_goal(**back));

  TrustGrant grant;
  grant.key = "peer";
  grant.trusted_by = "ops";
  // Rounding would show here as well: 500'600'700 is expected as 500'600'000, not 500'601'000.
  grant.expires_at = common::UtcTime{4'000'000'000, 500'600'700};
  ASSERT_TRUE(run(dir().grant_trust(grant)));
  auto row = run(dir().lookup_trust("peer"));
  ASSERT_TRUE(row && *row) << error_text(row);
  EXPECT_EQ((*row)->expires_at, (common::UtcTime{4'000'000'000, 500'600'000}));
}

// Rows written by other means, in other offsets and forms, are ordered and
// filtered by the instants they name.
TEST_P(PeerGoalTrustRows, StoredInstantsInOtherFormsCompareAsInstants) {
  for (const char* key : {"k-a", "k-b", "k-c"})
    ASSERT_TRUE(run(dir().add_peer_record(key, kPub, "agent", std::nullopt)));
  // k-a was granted last, k-b ended a second ago in another offset, k-c ends
  // in an hour written with an offset that sorts first as text.
  const auto grant = [&](const char* key, const std::string& trusted_at, const std::string& expires_at) {
    // Written by raw SQL because grant_trust would bring the instants to the directory's own form.
    // An empty expires_at becomes NULL, a grant without an end.
    db_->exec(
        fmt::format("UPDATE vistrel.federation_keys SET trusted_by = 'ops', trusted_at = {}, expires_at = {} "
                    "WHERE key_id = '{}'",
                    db_->time_literal(trusted_at), expires_at.empty() ? "NULL" : db_->time_literal(expires_at), key));
  };
  // Gives the instant `seconds` from now as local time in the offset. Only the offset's sign is
  // read, so it must be five hours either way. At 10:00:00Z, shifted(-1, "+05:00") gives
  // 14:59:59+05:00: past as an instant, but later than now when read as text.
  const auto shifted = [](int seconds, const char* offset) {
    const auto t = *common::utc_now().plus(std::chrono::seconds(seconds));
    const auto civil = common::to_civil(*t.plus(std::chrono::hours(offset[0] == '+' ? 5 : -5)));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", civil.year, civil.month, civil.day, civil.hour,
                       civil.minute, civil.second, offset);
  };
  grant("k-a", "2025-01-01T12:00:00Z", "");
  grant("k-b", "2025-01-01T10:00:00Z", shifted(-1, "+05:00"));
  // 15:00+05:00 is 10:00Z, the same instant as k-b's grant and two hours before k-a's; as text it
  // would sort as the latest. The end is an hour ahead, but at 10:00Z it is written 06:00-05:00
  // and would look past as text.
  grant("k-c", "2025-01-01T15:00:00+05:00", shifted(3600, "-05:00"));
  auto listed = run(dir().list_trusted_keys({}));
  ASSERT_TRUE(listed) << error_text(listed);
  std::vector<std::string> keys;
  for (const auto& r : *listed) keys.push_back(r.key);
  // k-b is left out because its end has passed; k-a has no end and k-c still has an hour.
  EXPECT_EQ(keys, (std::vector<std::string>{"k-a", "k-c"}));
  daskor::read::TrustFilter all;
  all.include_expired = true;
  listed = run(dir().list_trusted_keys(all));
  ASSERT_TRUE(listed);
  keys.clear();
  for (const auto& r : *listed) keys.push_back(r.key);
  // Latest grant first. k-b and k-c tie at 10:00Z, and the list is expected to put k-c ahead in
  // both dialects.
  EXPECT_EQ(keys, (std::vector<std::string>{"k-a", "k-c", "k-b"}));
  // Revoking the ended grant keeps its end; the one in force ends now.
  ASSERT_TRUE(run(dir().revoke_trust("k-b")));
  // k-c had about an hour left, so this revoke has to bring its end forward.
  ASSERT_TRUE(run(dir().revoke_trust("k-c")));
  auto b = run(dir().lookup_trust("k-b"));
  auto c = run(dir().lookup_trust("k-c"));
  ASSERT_TRUE(b && *b && c && *c);
  EXPECT_LT(*(*b)->expires_at, common::utc_now());
  // The bound tells a revoked grant from an untouched one: the old end was about 3600 seconds
  // ahead, far beyond 60, while a slow run still fits.
  EXPECT_LT(*(*c)->expires_at, *common::utc_now().plus(std::chrono::seconds(60)));
  EXPECT_GT(*(*c)->expires_at, *(*b)->expires_at);

  // Goals: 00:30Z comes before 01:00+01:00 (00:00Z) as text, after it in time.
  for (const auto& [id, declared_at] : std::vector<std::pair<const char*, const char*>>{
           {"a0000000-0000-4000-8000-000000000000", "2025-01-01T00:30:00Z"},
           {"b0000000-0000-4000-8000-000000000000", "2025-01-01T01:00:00+01:00"}}) {
    // Raw SQL again, to store the offset form. The row hash is a bare 'h', so this listing must
    // return rows whose hash does not match their content.
    db_->exec(fmt::format(
        "INSERT INTO vistrel.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
        "scope_kind, meta_dimension, meta_rationale, daskor_row_hash) VALUES ('{}', 'k-a', {}, 't', 't', "
        "'federation', 'wonder', 'r', 'h')",
        id, db_->time_literal(declared_at)));
  }
  auto goals = run(dir().list_goals({}));
  ASSERT_TRUE(goals) << error_text(goals);
  ASSERT_EQ(goals->size(), 2u);
  // The b goal is the older by half an hour, so goals are listed oldest first; ordering by text
  // would put the a goal in front.
  EXPECT_EQ(common::to_string(goals->front().goal_id), "b0000000-0000-4000-8000-000000000000");
}

INSTANTIATE_TEST_SUITE_P(Backends, PeerGoalTrustRows, dual_test::kBothDialects, dual_test::dialect_name);

// ---------------------------------------------------------------------------
// Two engines on one PostgreSQL database.

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(SqlDialect::postgres);
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    // Both directories reach the same database over separate lanes. Nothing held inside one engine
    // can order the other's writes, so the outcome rests on what the database enforces.
    engines_.push_back(std::make_shared<StoreDirectory>(db_->shared_lane()));
    engines_.push_back(std::make_shared<StoreDirectory>(db_->other_engine_lane()));
  }

  // `write(engine, i)` from `n` threads, spread over the two engines.
  template <class T>
  std::vector<DirectoryResult<T>> race(int n,
                                       std::function<common::Task<DirectoryResult<T>>(StoreDirectory&, int)> write) {
    // std::launch::async gives each write a thread of its own; deferred tasks would run one after
    // another inside get() and never race. With n = 8, even i use engine 0 and odd i engine 1,
    // four writes each.
    std::vector<std::future<DirectoryResult<T>>> running;
    for (int i = 0; i < n; ++i)
      running.push_back(std::async(std::launch::async, [&, i] { return db_->wait(write(*engines_[i % 2], i)); }));
    std::vector<DirectoryResult<T>> outcomes;
    // Results are collected in starting order, so outcomes[i] belongs to write i whichever
    // finished first. Waiting for all of them here also keeps the captured `write` alive while
    // threads use it.
    for (auto& r : running) outcomes.push_back(r.get());
    return outcomes;
  }

  // Exactly one write stored its content; every other one met it as a
  // conflict, none failed otherwise.
  static void expect_one_stored_and_conflicts(const std::vector<DirectoryResult<void>>& outcomes) {
    int stored = 0;
    for (const auto& o : outcomes) {
      if (o) {
        ++stored;
        continue;
      }
      // A busy, serialization or other backend error would fail here: losing the race has to
      // surface as a conflict.
      EXPECT_TRUE(o.error().is<FederationError::Conflict>()) << o.error().message();
    }
    EXPECT_EQ(stored, 1);
  }

  std::unique_ptr<dual_test::Database> db_;
  std::vector<std::shared_ptr<StoreDirectory>> engines_;
};

// All eight writes carry the same content, so a writer that finds the row already there must
// report success, not a conflict.
TEST_F(TwoEngines, RacingAddsOfOneNewPeerAllSucceedAndStoreItOnce) {
  auto outcomes = race<void>(
      8, [](StoreDirectory& d, int) { return d.add_peer_record("peer", kPub, "agent", std::string("mesh:1")); });
  for (const auto& o : outcomes) EXPECT_TRUE(o) << error_text(o);
  EXPECT_EQ(db_->count("vistrel.federation_keys"), "1");
  EXPECT_EQ(db_->count("vistrel.federation_peer_metadata"), "1");
  auto meta = db_->wait(engines_[0]->peer_metadata_for("peer"));
  ASSERT_TRUE(meta && *meta);
  // The surviving row must carry the hash of its own content, which shows that the race left no
  // mixture of row and hash.
  EXPECT_EQ((*meta)->daskor_row_hash, daskor::directory::row_hash_peer_metadata(**meta));
}

// The key is the same but each writer brings its own transport identity, mesh:0 to mesh:7, so the
// seven that come too late disagree with the stored row.
TEST_F(TwoEngines, RacingAddsWithOtherTransportIdentitiesLeaveOneAndRefuseTheRest) {
  auto outcomes = race<void>(8, [](StoreDirectory& d, int i) {
    return d.add_peer_record("peer", kPub, "agent", "mesh:" + std::to_string(i));
  });
  expect_one_stored_and_conflicts(outcomes);
  EXPECT_EQ(db_->count("vistrel.federation_peer_metadata"), "1");
}

TEST_F(TwoEngines, RacingPutsOfOneGoalFindItStoredOrMeetOtherContent) {
  using daskor::store::federation::StoredGoal;
  // The peer is stored before the race because the goals name its key; the threads then compete
  // over the goal row alone.
  ASSERT_TRUE(db_->wait(engines_[0]->add_peer_record("peer", kPub, "agent", std::nullopt)));
  auto same = race<StoredGoal>(8, [](StoreDirectory& d, int) {
    return d.put_goal(contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "peer", 1'700'000'000));
  });
  int inserted = 0;
  for (const auto& o : same) {
    ASSERT_TRUE(o) << error_text(o);
    EXPECT_NE(*o, StoredGoal::different);
    // The comparison adds 1 or 0, so the sum counts the writers that inserted the goal themselves.
    inserted += *o == StoredGoal::inserted;
  }
  EXPECT_EQ(inserted, 1);
  // One id with eight texts. Unlike a peer's conflict, a goal that differs is reported as a value
  // inside a successful result, so each outcome must hold and only one may say inserted.
  auto different = race<StoredGoal>(8, [](StoreDirectory& d, int i) {
    auto g = contract_goal("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "peer", 1'700'000'000);
    g.goal_text = "goal " + std::to_string(i);
    return d.put_goal(g);
  });
  inserted = 0;
  for (const auto& o : different) {
    ASSERT_TRUE(o) << error_text(o);
    inserted += *o == StoredGoal::inserted;
  }
  EXPECT_EQ(inserted, 1) << "the others met other content and wrote nothing";
  // One row for each of the two ids raced over, whatever the number of writers.
  EXPECT_EQ(db_->count("vistrel.goals"), "2");
}

}  // namespace peer_goal_trust_rows_test
