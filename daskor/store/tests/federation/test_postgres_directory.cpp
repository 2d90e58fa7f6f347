// The PostgreSQL directory's own bodies against a real server (needs
// VISTREL_TEST_PG_DSN): the row mapping, the SQLSTATE mapping of insert
// failures, and two engines racing on every guarded write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "admission_test_records.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "daskor/directory/row_hash.hpp"
#include "key_directory_test_records.hpp"
#include "postgres_directory_support.hpp"

namespace store_test {
namespace postgres_directory_test {

using daskor::FederationError;
using daskor::db::PgConnection;
using daskor::db::PgError;
using daskor::db::PgParam;
using daskor::directory::KeyRecord;
using daskor::store::federation::DirectoryResult;
using daskor::store::federation::StoreDirectory;
using key_records::key_revocation;

common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

// Gives an empty string for a success, so a result can be streamed or compared without a branch. A
// check such as starts_with("backend: ...") on that text therefore also fails when the call
// unexpectedly succeeded.
template <class T>
std::string error_text(const DirectoryResult<T>& r) {
  return r ? std::string() : r.error().message();
}

// The runtime lives as long as the suite, while the database fixture and any second engines belong
// to one test. Tests that race writes go through race() or commit_while_waiting(), which turn a
// timing question into a fixed order by parking the writes on a lock.
class PostgresDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 4}); }
  // The runtime is shut down before the suite drops its pointer; by then each test's database
  // fixture has been destroyed along with its test object.
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override {
    // The skip check comes first, because building the fixture needs a server. When a test is
    // skipped here, db_ stays null.
    VISTREL_SKIP_WITHOUT_PG();
    db_ = std::make_unique<PostgresDirectoryFixture>(runtime_);
  }

  StoreDirectory& dir() { return *db_->directory; }
  // Blocks the calling thread until the task is done. The racing writes call block_on on the same
  // runtime from threads of their own.
  template <class Task>
  auto run(Task task) {
    return runtime_->block_on(std::move(task));
  }
  // Inserts the key rows straight into the table, so tests can refer to them without going through
  // the directory's own key writes. insert_row gives an empty text on success. ASSERT_EQ here ends
  // this helper and not the calling test, which goes on with a recorded failure.
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) ASSERT_EQ(db_->insert_row("federation_keys", contract_key(id)), "") << id;
  }
  // A session apart from the engines' pools, so a transaction opened on it can hold locks that the
  // engines' writes have to wait for.
  PgConnection connect() { return db_->database.connect(); }

  // A second engine: a directory over a pool of its own on the same database.
  std::shared_ptr<StoreDirectory> second_engine() {
    auto backend = daskor::db::PostgresBackend::connect(runtime_, db_->database.dsn());
    // GoogleTest reports an exception that leaves a test as a failure, so a caller needs no check
    // of its own on the returned pointer.
    if (!backend) throw std::runtime_error(backend.error().message());
    // The backend is kept so that TearDown can close it; the caller gets just the directory built
    // over it.
    second_backends_.push_back(*backend);
    return std::make_shared<StoreDirectory>(daskor::db::make_postgres_lane(*backend));
  }

  // Runs two writes from two engines while `lock_sql` (a SELECT ... FOR
  // UPDATE) holds the row they guard, releases it once both wait on a lock,
  // and gives both outcomes. Whatever a write reads before it waits, it
  // reads before the other one commits.
  std::vector<DirectoryResult<void>> race(const std::string& lock_sql,
                                          std::function<DirectoryResult<void>(StoreDirectory&)> write) {
    auto other = second_engine();
    auto holder = connect();
    // Row locks and transaction-level advisory locks last until their transaction ends. Without
    // BEGIN, the SELECT would commit by itself and release the lock before either write started.
    EXPECT_TRUE(holder.execute_batch("BEGIN"));
    auto locked = holder.query(lock_sql);
    // A SELECT ... FOR UPDATE that matches no row locks nothing, and the writes would then run
    // straight through. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_TRUE(locked && locked->row_count() == 1) << lock_sql;
    // Both threads call the same write object at once, so whatever it captures and changes must
    // stand concurrent use; the tests' counters are atomic for this reason.
    auto first = std::async(std::launch::async, [&] { return write(dir()); });
    auto second = std::async(std::launch::async, [&] { return write(*other); });
    wait_for_lock_waiters(2);
    // Committing lets both writes go on. Which of them gets the lock first is left to the server,
    // so tests must not expect a given engine to win.
    EXPECT_TRUE(holder.execute_batch("COMMIT"));
    std::vector<DirectoryResult<void>> outcomes;
    // The outcomes are in engine order, this fixture's directory first, and not in the order the
    // writes finished.
    outcomes.push_back(first.get());
    outcomes.push_back(second.get());
    return outcomes;
  }

  // Holds the lock `lock_sql` takes, starts `write` on this engine, and once
  // it waits on that lock stores `inside(holder)`'s rows in the holder's
  // transaction and commits: the write's check must see them.
  // A structural composer's write, which looks for an equal composer acting
  // on the same attestation under the attesting key's row.
  DirectoryResult<void> put_composer(StoreDirectory& d, daskor::directory::Attestation a, std::string acts_on) {
    StoreDirectory::AttestationWrite write;
    // The id of the attestation acted on travels in the write options, next to the attestation
    // itself; the callers pass the same id that the envelope refers to.
    write.composer = std::move(acts_on);
    // The value of a successful put is dropped. Finding an equal composer already stored counts as
    // success as well, so callers tell the two cases apart by counting rows.
    auto stored = runtime_->block_on(d.put_attestation_if_new(std::move(a), {}, std::move(write)));
    if (!stored) return DirectoryResult<void>(common::make_unexpected(stored.error()));
    return DirectoryResult<void>{};
  }

  // Runs one write against a row that appears while it waits. The holder takes the lock, the write
  // blocks on it, and `inside` then inserts on the holder's connection, so the new rows become
  // visible at the same COMMIT that frees the lock. A check made before the lock was taken would
  // miss them.
  DirectoryResult<void> commit_while_waiting(const std::string& lock_sql, std::function<void(PgConnection&)> inside,
                                             std::function<DirectoryResult<void>(StoreDirectory&)> write) {
    auto holder = connect();
    EXPECT_TRUE(holder.execute_batch("BEGIN"));
    auto locked = holder.query(lock_sql);
    EXPECT_TRUE(locked && locked->row_count() == 1) << lock_sql;
    auto pending = std::async(std::launch::async, [&] { return write(dir()); });
    // The wait must come before the COMMIT. Otherwise the write might start after the rows are
    // visible, and the test would pass even if the check ran outside the lock.
    wait_for_lock_waiters(1);
    inside(holder);
    EXPECT_TRUE(holder.execute_batch("COMMIT"));
    // Waits for the write to finish, which it can do now that the lock is released.
    return pending.get();
  }

  // Polls up to 500 times with 10 ms between tries, so it gives up after about 5 seconds plus the
  // time of the queries. It counts waiting sessions in the whole database, which means no
  // unrelated session there may be blocked on a lock during a race.
  void wait_for_lock_waiters(int count) {
    auto watcher = connect();
    for (int i = 0; i < 500; ++i) {
      auto waiting = watcher.query_one(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
      // A failed query or a null count is treated as "not yet" and tried again. The comparison is
      // >=, so more waiters than asked for also end the wait.
      if (waiting && waiting->row(0).int64(0).value_or(0) >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Records the failure and returns, so the caller still reaches its COMMIT. The pending writes
    // can then finish, and the futures do not block forever.
    ADD_FAILURE() << "no write came to wait on the lock";
  }

  // Touches nothing but the second engines, so it also works after a skipped SetUp that left db_
  // null.
  void TearDown() override {
    for (auto& b : second_backends_) b->close();
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  std::unique_ptr<PostgresDirectoryFixture> db_;
  std::vector<std::shared_ptr<daskor::db::PostgresBackend>> second_backends_;
};

// ---------------------------------------------------------------------------
// Insert failures.

// A value type reads only the column types that hold it: a column of another
// type is refused, never converted through its text.
TEST_F(PostgresDirectoryTest, InsertFailuresMapBySqlstate) {
  seed_keys({"subject"});
  daskor::groups::LocationProof proof;
  proof.subject_key_id = "subject";
  proof.cell_id = "872830828ffffff";
  proof.cell_resolution = 7;
  proof.asserted_at = at(1'700'000'000);
  // This first put has to succeed: the second case sends the same proof again and relies on the
  // row being there.
  ASSERT_TRUE(run(dir().put_location_proof(proof)));
  // Differs from the stored proof in its subject alone. No key row is named "ghost", so the
  // foreign key refuses it.
  auto ghost = proof;
  ghost.subject_key_id = "ghost";
  struct Case {
    const char* name;
    daskor::groups::LocationProof proof;
    const char* error_prefix;
  };
  // The two SQLSTATEs end in different kinds of error: a missing key is the caller's invalid
  // argument, a duplicate row is a backend error. Prefixes are compared because the server's
  // message goes on with the constraint's name.
  const std::vector<Case> cases{
      {"unknown key (23503)", ghost,
       "invalid argument: FK constraint violated on location_proof insert: insert or update on table "
       "\"federation_location_proofs\" violates foreign key constraint"},
      {"same row again (23505)", proof,
       "backend: insert location_proof: duplicate key value violates unique constraint"},
  };
  for (const auto& k : cases) {
    auto put = run(dir().put_location_proof(k.proof));
    ASSERT_FALSE(put) << k.name;
    EXPECT_TRUE(put.error().message().starts_with(k.error_prefix)) << k.name << ": " << put.error().message();
  }
}

// ---------------------------------------------------------------------------
// Rows an earlier version wrote.

// Before its JSON members were kept as json, a key row's attestation_evidence
// was jsonb's own text ([1.50, 0, 100] for [1.50,-0,1E+2]): the row no
// longer reads back as the record its row hash covers, so no peer takes it.
// Putting the record again, with or without replacing, gives it its text.
TEST_F(PostgresDirectoryTest, AKeyRowWhoseEvidenceJsonbRewroteIsMendedByPuttingItsRecordAgain) {
  // Each round uses a key id of its own, so the second starts from a fresh row and not from one
  // the first has already mended.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "put again");
    KeyRecord key = contract_key(replace ? "mended-by-replace" : "mended-by-put");
    key.attestation_evidence = *common::json::parse("[1.50,-0,1E+2]");
    ASSERT_TRUE(run(dir().put_public_key(key)));
    auto holder = connect();
    // The cast to jsonb and back normalises the numbers in place: -0 becomes 0 and 1E+2 becomes
    // 100, while 1.50 keeps its trailing zero. The UPDATE leaves the stored row hash alone, which
    // is what makes hash and content disagree.
    ASSERT_TRUE(holder.execute_batch(fmt::format(
        "UPDATE vistrel.federation_keys SET attestation_evidence = attestation_evidence::jsonb::json WHERE key_id = "
        "'{}'",
        key.key_id)));
    auto rewritten = run(dir().lookup_public_key(key.key_id));
    ASSERT_TRUE(rewritten && *rewritten);
    ASSERT_EQ(common::json::to_text(*(*rewritten)->attestation_evidence), "[1.50,0,100]");
    // Confirms the damage before the repair is tried; without it, the checks at the end could pass
    // on a row that had never been changed.
    ASSERT_NE((*rewritten)->daskor_row_hash, daskor::directory::row_hash_key(**rewritten));
    if (replace) {
      auto replaced = run(dir().replace_public_key(key));
      ASSERT_TRUE(replaced) << replaced.error().message();
      // The outcome is `same` even though the stored evidence text gets rewritten, so a caller
      // cannot learn from it that a repair took place.
      EXPECT_EQ(replaced->outcome, StoreDirectory::KeyReplacement::Outcome::same);
    } else {
      ASSERT_TRUE(run(dir().put_public_key(key)));
    }
    auto mended = run(dir().lookup_public_key(key.key_id));
    ASSERT_TRUE(mended && *mended);
    // Text and hash are both checked: the text shows that the original spelling is back, the hash
    // that the row again matches the record it covers.
    EXPECT_EQ(common::json::to_text(*(*mended)->attestation_evidence), "[1.50,-0,1E+2]");
    EXPECT_EQ((*mended)->daskor_row_hash, daskor::directory::row_hash_key(**mended));
  }
}

// ---------------------------------------------------------------------------
// Row mapping.

// A stored subject list that is no array of strings fails every read of the
// row with the list's own text, the JSON reader's cause after it.
TEST_F(PostgresDirectoryTest, ASubjectListThatIsNoListOfKeyIdsFailsTheReadWithItsOwnText) {
  seed_keys({"k1", "k2"});
  auto a = key_records::pending_attestation(key_records::Signer(1), "a1a1a1a1-0000-4000-8000-000000000001", "k1",
                                            1'700'000'000);
  // Attester and attested key differ, so the two listings below reach the row by different keys.
  // The listing for "k2" still finds it when the subject list no longer names that key.
  a.attested_key_id = "k2";
  ASSERT_TRUE(run(dir().put_attestation(a)));
  // All three are valid JSON, so the jsonb cast accepts them and the failure comes from decoding:
  // a number as element, a null after a good id, and a nested array.
  for (const char* stored : {"[1]", R"(["k2", null])", R"([["k2"]])"}) {
    SCOPED_TRACE(stored);
    auto holder = connect();
    auto changed = holder.execute_batch(
        fmt::format("UPDATE vistrel.federation_attestations SET subject_key_ids = '{}'::jsonb", stored));
    ASSERT_TRUE(changed) << changed.error().message();
    // Each read must put its own operation name in front of the decode error. A read that
    // succeeded would give an empty text here and fail the prefix check.
    const std::vector<std::pair<std::string, std::string>> reads{
        {"get_attestation", error_text(run(dir().get_attestation(a.attestation_id)))},
        {"list_attestations_for", error_text(run(dir().list_attestations_for("k2")))},
        {"list_attestations_by", error_text(run(dir().list_attestations_by("k1")))},
    };
    for (const auto& [operation, text] : reads)
      EXPECT_TRUE(text.starts_with(fmt::format("backend: {}: subject_key_ids decode: ", operation)))
          << operation << ": " << text;
  }
}

// A stored witness set that is no list of key ids fails the revocations'
// listing with the witness set's own text.
TEST_F(PostgresDirectoryTest, AWitnessSetThatIsNoListOfKeyIdsFailsTheListingWithItsOwnText) {
  seed_keys({"fam", "amy"});
  daskor::groups::FamilyMembershipRevocation r;
  r.family_key_id = "fam";
  r.removed_identity_key_id = "amy";
  r.removed_at = at(1'700'000'000);
  r.effective_at = at(1'700'003'600);
  // Stored through the directory first and altered by SQL afterwards, so the error below can come
  // from reading the row and not from the put.
  ASSERT_TRUE(run(dir().put_family_membership_revocation(r)));
  for (const char* stored : {"[1]", R"(["amy", null])"}) {
    SCOPED_TRACE(stored);
    auto holder = connect();
    auto changed = holder.execute_batch(fmt::format(
        "UPDATE vistrel.federation_family_membership_revocations SET witness_set = '{}'::jsonb", stored));
    ASSERT_TRUE(changed) << changed.error().message();
    // One unreadable row fails the whole listing; it is not left out of the result.
    const std::string text = error_text(run(dir().list_family_membership_revocations_for("fam")));
    EXPECT_TRUE(text.starts_with("backend: list_family_membership_revocations_for: witness_set deserialize: invalid type: "))
        << text;
  }
}

// ---------------------------------------------------------------------------
// Two engines racing on each guarded write: exactly one wins.

// The caller's admission runs under the key's row: the second writer's sees
// the first one's revocation.
TEST_F(PostgresDirectoryTest, RacingRevocationsOfOneKeyStoreOne) {
  seed_keys({"steward", "k1"});
  std::atomic<int> n = 0;  // both writers count on it at once
  // Accepts a revocation just when the key has none yet. `held` carries the timestamps the
  // directory read for that key, so the second writer is refused only if that read happened after
  // the first one's commit.
  const StoreDirectory::RevocationAdmission first_only =
      [](const daskor::directory::Revocation& r,
         const std::vector<std::optional<common::UtcTime>>& held) -> DirectoryResult<void> {
    if (held.empty()) return {};
    return common::make_unexpected(
        FederationError(FederationError::RevocationRollback{r.revoked_key_id, r.scrub_timestamp, *held.front()}));
  };
  auto outcomes = race("SELECT 1 FROM vistrel.federation_keys WHERE key_id = 'k1' FOR UPDATE", [&](StoreDirectory& d) {
    // The counter gives ids ending in 0 and 1. With distinct ids, it is the admission and not a
    // clash of ids that has to stop the second write.
    auto id = fmt::format("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6{}", n++);
    auto stored = runtime_->block_on(d.put_revocation_if_new(key_revocation(id, "k1", 1'700'000'100), first_only));
    if (!stored) return DirectoryResult<void>(common::make_unexpected(stored.error()));
    return DirectoryResult<void>{};
  });
  EXPECT_EQ(static_cast<bool>(outcomes[0]) + static_cast<bool>(outcomes[1]), 1)
      << error_text(outcomes[0]) << " / " << error_text(outcomes[1]);
  for (const auto& o : outcomes)
    if (!o) {
      // The loser must fail with the admission's own error; a duplicate-key or lock error would
      // mean that the check did not decide the race.
      EXPECT_TRUE(o.error().is<FederationError::RevocationRollback>()) << o.error().message();
    }
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_revocations"), 1);
}

// The row to be upserted does not exist when the race starts, so the writes are lined up on the
// attesting key's row. Both send the same key, type, dimension and scope, and so must end in one
// row.
TEST_F(PostgresDirectoryTest, RacingLocalUpsertsLeaveOneRow) {
  seed_keys({"writer"});
  auto outcomes =
      race("SELECT 1 FROM vistrel.federation_keys WHERE key_id = 'writer' FOR UPDATE", [&](StoreDirectory& d) {
        daskor::directory::LocalAttestationInput in;
        in.attesting_key_id = "writer";
        in.attestation_type = "scores";
        common::json::Object envelope;
        envelope.insert_or_assign("dimension", common::json::Value(std::string("mood:v1")));
        in.attestation_envelope = common::json::Value(std::move(envelope));
        in.cohort_scope = "self";
        auto id = runtime_->block_on(d.attestation_upsert_local(std::move(in)));
        if (!id) return DirectoryResult<void>(common::make_unexpected(id.error()));
        return DirectoryResult<void>{};
      });
  // Neither writer is told of the other: both calls succeed, and the row count alone shows that
  // the second did not add a row.
  EXPECT_TRUE(outcomes[0]) << error_text(outcomes[0]);
  EXPECT_TRUE(outcomes[1]) << error_text(outcomes[1]);
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_attestations WHERE tier = 'local'"), 1);
}

TEST_F(PostgresDirectoryTest, RacingPeerUpdatesKeepTheHashOfTheStoredRow) {
  ASSERT_TRUE(run(dir().add_peer_record("peer", contract_key("p").pubkey_ed25519_base64, "temporary", std::nullopt)));
  std::atomic<int> n = 0;  // both writers count on it at once
  auto outcomes = race("SELECT 1 FROM vistrel.federation_peer_metadata WHERE key_id = 'peer' FOR UPDATE",
                       [&](StoreDirectory& d) -> DirectoryResult<void> {
                         // Each engine changes a different column of the same row.
                         auto change = n++ == 0 ? set_peer([](auto& row) { row.alias = "A"; })
                                                : set_peer([](auto& row) { row.notes = "N"; });
                         auto changed = runtime_->block_on(d.update_peer_metadata("peer", std::move(change)));
                         if (!changed) return common::make_unexpected(changed.error());
                         return {};
                       });
  ASSERT_TRUE(outcomes[0] && outcomes[1]) << error_text(outcomes[0]) << " / " << error_text(outcomes[1]);
  auto meta = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(meta && *meta);
  // Both changes must survive. A writer that wrote back the whole row as it stood before the wait
  // would wipe out the other's column.
  EXPECT_EQ((*meta)->alias, std::optional<std::string>("A"));
  EXPECT_EQ((*meta)->notes, std::optional<std::string>("N"));
  // The hash must cover alias and notes together. One computed from a row read before the wait
  // would lack the other engine's change.
  EXPECT_EQ((*meta)->daskor_row_hash, daskor::directory::row_hash_peer_metadata(**meta));
}

TEST_F(PostgresDirectoryTest, RacingRetirementsKeepTheFirstAndRehashIt) {
  seed_keys({"declarer"});
  const auto g = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  ASSERT_TRUE(run(dir().put_goal(g)));
  std::atomic<int> n = 0;  // both writers count on it at once
  // The statement has no WHERE because the table holds just the one goal, which also satisfies the
  // one-row check in race().
  auto outcomes = race("SELECT 1 FROM vistrel.goals FOR UPDATE", [&](StoreDirectory& d) {
    // The writers ask for 1'700'000'100 and 1'700'000'200. Which comes first is open, so the test
    // compares the stored hash with the goal as read back and not with a fixed time.
    return runtime_->block_on(d.retire_goal(g.goal_id, at(1'700'000'100 + 100 * n++), retire_once()));
  });
  // Retiring a goal that is already retired is no error here, so the later writer succeeds as
  // well.
  ASSERT_TRUE(outcomes[0] && outcomes[1]) << error_text(outcomes[0]) << " / " << error_text(outcomes[1]);
  auto retired = run(dir().get_goal(g.goal_id));
  ASSERT_TRUE(retired && *retired);
  ASSERT_TRUE((*retired)->retired_at);
  auto c = connect();
  // Takes the hash from the column itself, to be set against one computed afresh from the goal
  // that the directory returns.
  auto stored = c.query_one("SELECT daskor_row_hash FROM vistrel.goals");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->row(0).text(0).value_or(""), daskor::groups::row_hash_goal(**retired))
      << "the stored hash covers the retired_at stored";
}

TEST_F(PostgresDirectoryTest, ACohortGoalWithoutItsCohortReadsAsTheCheckItGotPast) {
  seed_keys({"declarer"});
  const auto g = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  ASSERT_TRUE(run(dir().put_goal(g)));
  auto c = connect();
  // The constraint has to go first, or the server would refuse the UPDATE that sets the cohort
  // scope without a cohort id.
  ASSERT_TRUE(
      c.execute_batch("ALTER TABLE vistrel.goals DROP CONSTRAINT goals_scope_cohort_discriminant; "
                      "UPDATE vistrel.goals SET scope_kind = 'cohort', scope_cohort_id = NULL"));
  auto read = run(dir().get_goal(g.goal_id));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "backend: get_goal: scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)");
}

// Does not use race(): before the first insert there is no goal row to lock. The result is the
// same however the two puts overlap, even if one ends before the other starts.
TEST_F(PostgresDirectoryTest, RacingGoalsUnderOneIdStoreOne) {
  seed_keys({"declarer"});
  auto other = second_engine();
  auto a = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  auto b = a;
  b.goal_text = "Something else";
  auto first = std::async(std::launch::async, [&] { return runtime_->block_on(dir().put_goal(a)); });
  auto second = std::async(std::launch::async, [&] { return runtime_->block_on(other->put_goal(b)); });
  const auto r1 = first.get();
  const auto r2 = second.get();
  ASSERT_TRUE(r1 && r2) << error_text(r1) << " / " << error_text(r2);
  using daskor::store::federation::StoredGoal;
  // A multiset ignores which engine won but still counts duplicates, so two `inserted` or two
  // `different` results fail.
  EXPECT_EQ(std::multiset<StoredGoal>({*r1, *r2}),
            std::multiset<StoredGoal>({StoredGoal::inserted, StoredGoal::different}))
      << "one inserts, the other meets other content and writes nothing";
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.goals"), 1);
}

// ---------------------------------------------------------------------------
// Rows only PostgreSQL types: goals by uuid.

// ---------------------------------------------------------------------------
// Admissions whose check reads stored rows: the read happens under the lock
// the insert holds, so a row committed while the write waited is seen.

std::string advisory_lock_sql(std::int32_t space, std::string_view id) {
  // The lock is keyed by two integers, the lock space and the hash of the id, and lasts until the
  // transaction ends, so the holder's COMMIT releases it. The call returns one row, as race() and
  // commit_while_waiting() expect, and works where no row exists yet to lock.
  return fmt::format("SELECT pg_advisory_xact_lock({}, hashtext('{}'))", space, id);
}

daskor::directory::Attestation withdrawal(std::string id, std::string reference) {
  common::json::Object envelope;
  envelope.insert_or_assign("references_attestation_id", common::json::Value(std::move(reference)));
  auto a = fed_attestation::attestation("withdraws", "bob", std::move(envelope));
  a.attestation_id = std::move(id);
  a.original_content_hash = std::string(64, 'a');  // canonical, as the engine's service hands it on
  return a;
}

// The stored and the incoming withdrawal have different ids but refer to the same "x-1". The put
// must find the stored one after its wait and add nothing.
TEST_F(PostgresDirectoryTest, ComposerLookupSeesAComposerCommittedWhileItWaited) {
  seed_keys({"alice", "bob"});
  auto put = commit_while_waiting(
      "SELECT 1 FROM vistrel.federation_keys WHERE key_id = 'alice' FOR UPDATE",
      [&](PgConnection& holder) {
        auto stored = withdrawal("11111111-1111-4111-8111-111111111111", "x-1");
        stored.original_content_hash = std::string(64, 'a');
        // The row is inserted without the directory's put, so the test fills in the row hash
        // itself, after the last field is set.
        stored.daskor_row_hash = daskor::directory::row_hash_attestation(stored);
        EXPECT_EQ(PostgresDirectoryFixture::insert_row_on(holder, "federation_attestations", stored), "");
      },
      [&](StoreDirectory& d) {
        return put_composer(d, withdrawal("22222222-2222-4222-8222-222222222222", "x-1"), "x-1");
      });
  EXPECT_TRUE(put) << error_text(put);
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_attestations"), 1);
  // The total alone could not tell which of the two was kept; this shows it is the one committed
  // during the wait.
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_attestations WHERE attestation_id = "
                       "'11111111-1111-4111-8111-111111111111'"),
            1);
}

TEST_F(PostgresDirectoryTest, RacingComposersStoreOne) {
  seed_keys({"alice", "bob"});
  std::atomic<int> n = 0;  // both writers count on it at once
  auto outcomes =
      race("SELECT 1 FROM vistrel.federation_keys WHERE key_id = 'alice' FOR UPDATE", [&](StoreDirectory& d) {
        // The ids end in 0 and 1, so the second withdrawal is not held back by its id but by the
        // lookup for an equal composer.
        auto id = fmt::format("33333333-3333-4333-8333-33333333333{}", n++);
        return put_composer(d, withdrawal(id, "x-1"), "x-1");
      });
  EXPECT_TRUE(outcomes[0]) << error_text(outcomes[0]);
  EXPECT_TRUE(outcomes[1]) << error_text(outcomes[1]);
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_attestations"), 1);
}

TEST_F(PostgresDirectoryTest, RevisionCheckSeesAPartnerRecordCommittedWhileItWaited) {
  using namespace operational;
  auto put = commit_while_waiting(
      advisory_lock_sql(daskor::store::federation::kLicenseAdmissionLockSpace, "lic-1"),
      [&](PgConnection& holder) {
        auto stored = partner("p-stored", 1, {"steward"}, 1).partner_record;
        stored.daskor_row_hash = daskor::groups::row_hash_partner_record(stored);
        EXPECT_EQ(PostgresDirectoryFixture::insert_row_on(holder, "federation_partner_records", stored), "");
      },
      [&](StoreDirectory& d) {
        // Carries the same numbers as the stored record under another id, so it brings no newer
        // revision and must be refused.
        return runtime_->block_on(d.put_partner_record(partner("p-new", 1, {"steward"}, 1), revision_order()));
      });
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is<FederationError::PartnerRecordRevisionRollback>()) << put.error().message();
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_partner_records"), 1);
}

TEST_F(PostgresDirectoryTest, RacingPartnerRecordsOfOneRevisionStoreOne) {
  using namespace operational;
  std::atomic<int> n = 0;  // both writers count on it at once
  // The lock is held before either engine stores the license's first row.
  auto outcomes =
      race(advisory_lock_sql(daskor::store::federation::kLicenseAdmissionLockSpace, "lic-1"), [&](StoreDirectory& d) {
        // The ids "p-0" and "p-1" keep the records distinct while their other arguments are equal,
        // which leaves the revision check to pick the loser.
        auto record = partner(fmt::format("p-{}", n++), 0, {"steward"}, 1);
        return runtime_->block_on(d.put_partner_record(std::move(record), revision_order()));
      });
  EXPECT_EQ(static_cast<bool>(outcomes[0]) + static_cast<bool>(outcomes[1]), 1)
      << error_text(outcomes[0]) << " / " << error_text(outcomes[1]);
  for (const auto& o : outcomes)
    if (!o) {
      EXPECT_TRUE(o.error().is<FederationError::PartnerRecordRevisionRollback>()) << o.error().message();
    }
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_partner_records"), 1);
}

TEST_F(PostgresDirectoryTest, RoleCheckSeesAGrantWithdrawnWhileItWaited) {
  using namespace operational;
  const std::vector<ThresholdMember> key_directory{member("steward"), member("admin")};
  const std::vector<std::string> roots{"steward"};
  const auto now = common::utc_now();
  // The grant dates from 10 seconds before `now` and the deactivation below from 1 second before
  // it, so both lie in the past and the deactivation is the later.
  ASSERT_TRUE(
      run(dir().put_org_membership(grant("g-1", "admin", "active", "steward", *now.plus(std::chrono::seconds(-10))),
                                   org_admin_gate(key_directory, roots))));
  // Shows that the grant is enough for this write at first, so the refusal of "o-2" further down
  // can be put down to the deactivation.
  ASSERT_TRUE(run(dir().put_organization(org("o-1", "admin"), org_admin_gate(key_directory, roots))))
      << "the grant in force";
  auto put = commit_while_waiting(
      advisory_lock_sql(daskor::store::federation::kOrganizationAdmissionLockSpace, "org-1"),
      [&](PgConnection& holder) {
        auto deactivated = grant("g-2", "admin", "deactivated", "steward", *now.plus(std::chrono::seconds(-1)));
        deactivated.daskor_row_hash = daskor::groups::row_hash_org_membership(deactivated);
        EXPECT_EQ(PostgresDirectoryFixture::insert_row_on(holder, "federation_org_memberships", deactivated), "");
      },
      [&](StoreDirectory& d) {
        // The gate is the same as for "o-1"; what differs is the membership rows it finds once the
        // lock is granted.
        return runtime_->block_on(d.put_organization(org("o-2", "admin"), org_admin_gate(key_directory, roots)));
      });
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(),
            "operational-data authority not established: actor admin lacks OrgAdmin in org org-1 (reason: "
            "NoQualifyingGrant)");
  // The one row left is "o-1": withdrawing the grant does not undo a write admitted earlier.
  EXPECT_EQ(db_->count("SELECT count(*) FROM vistrel.federation_organizations"), 1);
}

}  // namespace postgres_directory_test
}  // namespace store_test
