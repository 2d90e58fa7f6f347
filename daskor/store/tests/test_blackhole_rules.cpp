// The identity deny-list on both backends: the same cases on a SQLite file
// and on a PostgreSQL database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "daskor/store/federation/blackhole_rules.hpp"
#include "dual_backend_support.hpp"

namespace blackhole_rules_test {

using daskor::FederationError;
using daskor::db::SqlDialect;
using daskor::directory::BlackholeRecord;
using daskor::directory::row_hash_blackhole_rule;
using daskor::store::federation::BlackholeRules;
using Bytes = std::vector<std::uint8_t>;
using DirectoryOutcome = daskor::store::federation::DirectoryResult<void>;

// Builds a key of size bytes that all equal fill, so identity(0x01) is sixteen 0x01 bytes. Size 0
// gives an empty key; the listing test uses that and a 20-byte key to show that reading does not
// insist on 16 bytes.
Bytes identity(std::uint8_t fill, std::size_t size = 16) { return Bytes(size, fill); }

common::UtcTime at(std::int64_t unix_millis) { return common::UtcTime::from_unix_millis(unix_millis); }

// Runs each TEST_P once per dialect against the database that SetUp opens. The helpers block on
// db_->wait, so a test reads as a plain sequence of finished operations. rules_ is declared after
// db_ and so is destroyed before it.
class Blackhole : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test touches
    // rules_ while it is still empty.
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    rules_.emplace(db_->shared_lane());
  }

  // A failed listing is recorded as a test failure and comes back as an empty vector. A test that
  // then calls list().at(0) gets an out_of_range exception, not an invalid read.
  std::vector<BlackholeRecord> list() {
    auto rules = db_->wait(rules_->blackhole_list());
    EXPECT_TRUE(rules.has_value()) << rules.error().message();
    return rules ? *rules : std::vector<BlackholeRecord>{};
  }
  // ASSERT_TRUE needs a function returning void, and it leaves this helper only. The calling test
  // carries on after a failed upsert, with the failure already recorded.
  void upsert(const Bytes& id, std::optional<common::UtcTime> until, std::optional<std::string> reason) {
    auto done = db_->wait(rules_->blackhole_upsert(id, until, std::move(reason)));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  void hit(const Bytes& id) {
    auto done = db_->wait(rules_->blackhole_record_hit(id));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // Returns how many rules were deleted. A failed prune yields 0 too, but the EXPECT_TRUE has
  // already failed the test, so a check for 0 cannot hide an error.
  std::uint64_t prune(common::UtcTime now) {
    auto pruned = db_->wait(rules_->blackhole_prune_expired(now));
    EXPECT_TRUE(pruned.has_value()) << pruned.error().message();
    return pruned ? *pruned : 0;
  }
  // A rule put in place outside the operations, with its own added_at.
  void insert_raw(const Bytes& id, const std::string& added_at, const std::string& until_sql = "NULL") {
    // until_sql is pasted in as an SQL expression, so pass NULL or the result of time_literal, not
    // a bare instant. The stored hash is the plain text 'h', which matches no row, so tests using
    // this helper also rely on the listing not checking hashes.
    db_->exec(fmt::format(
        "INSERT INTO vistrel.blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
        "VALUES ({}, {}, NULL, {}, 0, 'h')",
        db_->blob_literal(id), until_sql, db_->time_literal(added_at)));
  }

  std::unique_ptr<dual_test::Database> db_;
  std::optional<BlackholeRules> rules_;
};

TEST_P(Blackhole, NewRuleIsStoredWithNoHitsAndTheHashOfTheStoredRow) {
  const auto before = common::utc_now();
  upsert(identity(0x01), at(1'900'000'000'123), "abusive");
  const auto after = common::utc_now();

  auto rules = list();
  ASSERT_EQ(rules.size(), 1u);
  const BlackholeRecord& rule = rules[0];
  EXPECT_EQ(rule.identity_hash, identity(0x01));
  EXPECT_EQ(rule.until, at(1'900'000'000'123));
  EXPECT_EQ(rule.reason, "abusive");
  EXPECT_EQ(rule.hits, 0);
  // The lower bound is cut to its millisecond because added_at may be stored with fewer digits
  // than the clock gives. A reading of .123456789 stored as .123456 would otherwise seem to
  // precede the upsert. The upper bound needs no slack, since cutting only moves an instant
  // earlier.
  EXPECT_GE(rule.added_at, at(before.unix_millis()));
  EXPECT_LE(rule.added_at, after);
  // The expected hash is computed from the row as read back, so a hash taken over digits that the
  // column dropped would not match.
  EXPECT_EQ(rule.daskor_row_hash, row_hash_blackhole_rule(rule));
}

TEST_P(Blackhole, RevisionKeepsAddedAtAndHitsAndRehashes) {
  const Bytes id = identity(0x02);
  upsert(id, at(1'900'000'000'000), "first");
  const BlackholeRecord first = list().at(0);
  // The hit comes between the two upserts so that the count is 1 when the revision runs. With a
  // count of 0, a revision that reset hits would look the same as one that kept them.
  hit(id);
  const BlackholeRecord counted = list().at(0);
  EXPECT_EQ(counted.hits, 1);
  EXPECT_EQ(counted.daskor_row_hash, first.daskor_row_hash) << "a hit leaves the row hash alone";

  upsert(id, at(1'950'000'000'000), "second");
  const BlackholeRecord revised = list().at(0);
  EXPECT_EQ(revised.added_at, first.added_at);
  EXPECT_EQ(revised.hits, 1);
  EXPECT_EQ(revised.until, at(1'950'000'000'000));
  EXPECT_EQ(revised.reason, "second");
  EXPECT_NE(revised.daskor_row_hash, first.daskor_row_hash);
  EXPECT_EQ(revised.daskor_row_hash, row_hash_blackhole_rule(revised));
}

TEST_P(Blackhole, RevisionWithoutUntilOrReasonMakesThePermanentBareRule) {
  const Bytes id = identity(0x03);
  // This until is one second after the Unix epoch, long past. If the second upsert left it in
  // place, the prune further down would delete the rule.
  upsert(id, at(1'000), "old");
  upsert(id, std::nullopt, std::nullopt);
  const BlackholeRecord rule = list().at(0);
  EXPECT_EQ(rule.until, std::nullopt);
  EXPECT_EQ(rule.reason, std::nullopt);
  // until and reason stay unset in this record, and only the identity and the stored added_at are
  // filled in. The two hashes agree only if the revision hashed the rule without its old until and
  // reason.
  BlackholeRecord bare;
  bare.identity_hash = id;
  bare.added_at = rule.added_at;
  EXPECT_EQ(rule.daskor_row_hash, row_hash_blackhole_rule(bare)) << "the hash covers identity and added_at only";
  EXPECT_EQ(prune(at(4'000'000'000'000)), 0u);
  EXPECT_EQ(list().size(), 1u);
}

TEST_P(Blackhole, PruneDeletesOnlyRulesWhoseUntilIsEarlierThanNow) {
  // An until on a whole millisecond, and one between two milliseconds, which
  // a millisecond column would have cut and then pruned at its own instant.
  for (const common::UtcTime until : {at(1'800'000'000'500), common::UtcTime{1'800'000'000, 500'123'000}}) {
    // The first pass finds no such rule and the second finds it already pruned, so this relies on
    // removal of an absent rule succeeding. Rules 0x05 and 0x06 survive a pass and are merely
    // revised by the next, which keeps the final count at 2.
    ASSERT_TRUE(db_->wait(rules_->blackhole_remove(identity(0x04))).has_value());
    upsert(identity(0x04), until, "expires");
    upsert(identity(0x05), std::nullopt, "permanent");
    // This rule ends about half a second after the latest now used below, so a prune that reaches
    // it has compared wrongly.
    upsert(identity(0x06), at(1'800'000'001'000), "later");

    EXPECT_EQ(prune(until), 0u) << "until equal to now stays: " << common::format_rfc3339(until);
    // For the second until, .500123000 plus 999 ns is .500123999, which is still microsecond
    // .500123 and therefore equal to the stored end, not later than it.
    EXPECT_EQ(prune(*until.plus(std::chrono::nanoseconds(999))), 0u)
        << "within the microsecond the rule keeps it stays: " << common::format_rfc3339(until);
    // One microsecond more gives .500124, the first stored instant later than .500123, so exactly
    // this rule goes.
    EXPECT_EQ(prune(*until.plus(std::chrono::microseconds(1))), 1u)
        << "any later stored instant deletes it: " << common::format_rfc3339(until);
    auto rules = list();
    ASSERT_EQ(rules.size(), 2u);
    for (const auto& rule : rules) EXPECT_NE(rule.identity_hash, identity(0x04));
  }
}

TEST_P(Blackhole, UntilFinerThanAMicrosecondIsStoredAndHashedAtItsMicrosecond) {
  const common::UtcTime fine{1'800'000'000, 123'456'789};
  upsert(identity(0x07), fine, std::nullopt);
  const BlackholeRecord rule = list().at(0);
  // The last three digits are cut, not rounded: .123456789 becomes .123456, where rounding would
  // give .123457.
  EXPECT_EQ(rule.until, (common::UtcTime{1'800'000'000, 123'456'000}));
  EXPECT_EQ(rule.daskor_row_hash, row_hash_blackhole_rule(rule));
  // The now passed here still carries its 789 ns. Compared as it is with the stored .123456 it
  // would be later and delete the rule, so the prune has to bring now to microseconds as well.
  EXPECT_EQ(prune(fine), 0u) << "the rule's own instant, as it was given, does not end it";
  EXPECT_EQ(list().size(), 1u);
}

TEST_P(Blackhole, RemovingOrCountingAnAbsentRuleSucceedsAndChangesNothing) {
  upsert(identity(0x08), std::nullopt, "kept");
  const auto before = list();
  EXPECT_TRUE(db_->wait(rules_->blackhole_remove(identity(0x09))).has_value());
  EXPECT_TRUE(db_->wait(rules_->blackhole_record_hit(identity(0x09))).has_value());
  // Whole records are compared, so this catches a hit that creates a row for 0x09 as well as one
  // that raises the count of 0x08.
  EXPECT_EQ(list(), before);

  EXPECT_TRUE(db_->wait(rules_->blackhole_remove(identity(0x08))).has_value());
  EXPECT_TRUE(list().empty());
}

TEST_P(Blackhole, ListIsOrderedByAddedAtAndTakesStoredHashesOfAnyLength) {
  // The rows go in as March, January, February, so a listing in insertion order fails. Their
  // identities are 20, 0 and 16 bytes long, and the empty one must come back as an empty vector.
  insert_raw(identity(0x0c, 20), "2026-03-01T00:00:00Z");
  insert_raw(identity(0x0a, 0), "2026-01-01T00:00:00Z");
  insert_raw(identity(0x0b), "2026-02-01T00:00:00Z", db_->time_literal("2026-06-01T12:00:00.250Z"));

  auto rules = list();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].identity_hash, identity(0x0a, 0));
  EXPECT_EQ(rules[1].identity_hash, identity(0x0b));
  EXPECT_EQ(rules[1].until, *common::parse_rfc3339_utc("2026-06-01T12:00:00.250Z"));
  EXPECT_EQ(rules[2].identity_hash, identity(0x0c, 20));
  EXPECT_EQ(rules[2].until, std::nullopt);
}

TEST_P(Blackhole, EmptyTableListsNothing) { EXPECT_TRUE(list().empty()); }

TEST_P(Blackhole, ConcurrentHitsAllCount) {
  const Bytes id = identity(0x0d);
  upsert(id, std::nullopt, std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with ten hits each must end at 40. An increment that read the count and wrote
      // it back in separate steps could lose some of them when two threads read the same value.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(db_->wait(rules_->blackhole_record_hit(id)).has_value());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(list().at(0).hits, 40);
}

// First upserts of one identity racing each other, from one engine and, on
// PostgreSQL, from two: every one succeeds, as if they had run one after the
// other, and the table ends with one rule whose hash is that of the row as
// stored.
TEST_P(Blackhole, RacingFirstUpsertsAllSucceedAndLeaveOneConsistentRule) {
  const Bytes id = identity(0x0e);
  std::vector<BlackholeRules> engines{*rules_};
  // Without a second engine the vector keeps one entry and all racers share it. With two, t %
  // engines.size() sends even racers to the first and odd ones to the second.
  if (auto other = db_->other_engine_lane()) engines.emplace_back(other);
  constexpr int kRacers = 8;
  // The results are sized before the threads start, so each racer writes its own element and the
  // vector does not grow under them.
  std::vector<DirectoryOutcome> outcomes(kRacers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kRacers; ++t)
    threads.emplace_back([&, t] {
      const BlackholeRules& engine = engines[t % engines.size()];
      // Each racer brings its own until, one millisecond apart, and its own reason. A row that
      // mixed two racers' values, or carried the hash of another racer's row, would fail the hash
      // check at the end.
      outcomes[t] = db_->wait(engine.blackhole_upsert(id, at(1'900'000'000'000 + t), fmt::format("racer {}", t)));
    });
  for (auto& t : threads) t.join();
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
  auto rules = list();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].hits, 0);
  EXPECT_EQ(rules[0].daskor_row_hash, row_hash_blackhole_rule(rules[0]));
}

INSTANTIATE_TEST_SUITE_P(Backends, Blackhole, dual_test::kBothDialects, dual_test::dialect_name);

// A stored instant that is no instant is listed as the instant of the
// listing, the other rules with it; the row keeps its text.
TEST(BlackholeSqlite, UnreadableStoredInstantsListAsTheTimeOfTheListing) {
  auto db = dual_test::Database::open(SqlDialect::sqlite);
  BlackholeRules rules(db->shared_lane());
  // The first row has an unreadable until, the second an unreadable added_at, and the third is
  // well formed and ends in 2030. One bad instant must therefore not cost the listing its other
  // rows.
  db->exec(
      "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) VALUES "
      "(X'00112233445566778899AABBCCDDEEFF', 'next tuesday', 'odd', '2026-01-01T00:00:00.000Z', 3, 'h'), "
      "(X'11111111111111111111111111111111', NULL, NULL, 'the other day', 0, 'h2'), "
      "(X'22222222222222222222222222222222', '2030-01-01T00:00:00+00:00', NULL, '2026-01-02T00:00:00Z', 0, 'h3')");
  const common::UtcTime before = common::utc_now();
  auto listed = db->wait(rules.blackhole_list());
  const common::UtcTime after = common::utc_now();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  // The substituted instant is the listing's own clock reading, so it can only be bounded by the
  // readings taken just before and after. The interval includes both ends.
  const auto in_listing = [&](const common::UtcTime& t) { return !(t < before) && !(after < t); };
  const BlackholeRecord* odd_until = nullptr;
  const BlackholeRecord* odd_added = nullptr;
  // The rows are found by the first byte of their identity and not by position, because the order
  // is by added_at and one of those is unreadable. The pointers stay valid as long as listed is
  // not changed.
  for (const auto& rule : *listed) {
    if (rule.identity_hash.front() == 0x00) odd_until = &rule;
    if (rule.identity_hash.front() == 0x11) odd_added = &rule;
  }
  ASSERT_TRUE(odd_until && odd_added);
  ASSERT_TRUE(odd_until->until.has_value());
  EXPECT_TRUE(in_listing(*odd_until->until)) << common::format_rfc3339(*odd_until->until);
  EXPECT_EQ(odd_until->reason, std::optional<std::string>("odd"));
  EXPECT_EQ(odd_until->hits, 3);
  EXPECT_EQ(odd_until->added_at, *common::parse_rfc3339_utc("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(in_listing(odd_added->added_at)) << common::format_rfc3339(odd_added->added_at);
  EXPECT_EQ(odd_added->until, std::nullopt);
  EXPECT_EQ(db->text("SELECT until FROM blackhole_rules WHERE reason = 'odd'").value_or(""), "next tuesday");
  // The prune leaves a rule whose until it cannot read.
  EXPECT_EQ(db->wait(rules.blackhole_prune_expired(at(4'000'000'000'000))).value_or(99), 1u) << "the 2030 rule only";
}

// Text that does not parse is tolerated, as the test above shows, but a blob in an instant column
// is not: X'01' fails the whole listing, and the message has to name the column.
TEST(BlackholeSqlite, AnInstantOfAnotherKindThanTextFailsTheListing) {
  auto db = dual_test::Database::open(SqlDialect::sqlite);
  BlackholeRules rules(db->shared_lane());
  db->exec(
      "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
      "VALUES (X'00112233445566778899AABBCCDDEEFF', X'01', NULL, '2026-01-01T00:00:00.000Z', 0, 'h')");
  auto listed = db->wait(rules.blackhole_list());
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<FederationError::Backend>());
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("backend: blackhole_list sqlite: "));
  EXPECT_THAT(listed.error().message(), ::testing::HasSubstr("until"));
}

// SQLite can hold text in this column, so the reader has to check the stored type itself. Index 0
// in the message is the position of identity_hash among the columns that the listing selects.
TEST(BlackholeSqlite, IdentityStoredAsTextFailsTheListing) {
  auto db = dual_test::Database::open(SqlDialect::sqlite);
  BlackholeRules rules(db->shared_lane());
  db->exec(
      "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
      "VALUES ('not bytes', NULL, NULL, '2026-01-01T00:00:00.000Z', 0, 'h')");
  auto listed = db->wait(rules.blackhole_list());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(),
            "backend: blackhole_list sqlite: Invalid column type Text at index: 0, name: identity_hash");
}

// On SQLite a rule's instants are stored as RFC 3339 text in UTC with the
// offset "+00:00" and a fraction only when the instant has one (3 or 6
// digits), and a rule in the fixed form the store wrote before still
// compares with them by its instant.
TEST(BlackholeSqlite, InstantsAreStoredWithAZeroOffsetAndTheFewestFractionDigits) {
  auto db = dual_test::Database::open(SqlDialect::sqlite);
  BlackholeRules rules(db->shared_lane());
  auto until_of = [&](std::uint8_t id) {
    return db->text(fmt::format("SELECT until FROM blackhole_rules WHERE identity_hash = {}", db->blob_literal(identity(id))))
        .value_or("NULL");
  };
  struct Case {
    std::uint8_t id;
    std::string until;
    std::string stored;
  };
  // 0x10 moves from 02:00 at +02:00 to 00:00 UTC and has no fraction. 0x11 fits in 3 digits. 0x12
  // needs more than 3 and is padded to .250100. 0x13 is cut from nine digits to six.
  const std::vector<Case> cases{
      {0x10, "2026-01-01T02:00:00+02:00", "2026-01-01T00:00:00+00:00"},
      {0x11, "2026-01-01T00:00:00.250Z", "2026-01-01T00:00:00.250+00:00"},
      {0x12, "2026-01-01T00:00:00.2501Z", "2026-01-01T00:00:00.250100+00:00"},
      {0x13, "2026-01-01T00:00:01.123456789Z", "2026-01-01T00:00:01.123456+00:00"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->wait(rules.blackhole_upsert(identity(c.id), *common::parse_rfc3339_utc(c.until), "r")));
    EXPECT_EQ(until_of(c.id), c.stored) << c.until;
  }
  // added_at comes from the clock, so only its shape can be checked. The fraction is optional in
  // the pattern because a reading may fall on a whole second.
  EXPECT_THAT(db->text("SELECT added_at FROM blackhole_rules WHERE identity_hash = " + db->blob_literal(identity(0x10)))
                  .value_or(""),
              ::testing::MatchesRegex(R"(....-..-..T..:..:..(\.[0-9]{3}|\.[0-9]{6})?\+00:00)"));
  // A rule stored before, in the fixed form, with the same end as 0x11.
  db->exec(
      "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) VALUES "
      "(X'14141414141414141414141414141414', '2026-01-01T00:00:00.250000Z', NULL, '2026-01-01T00:00:00.000000Z', 0, "
      "'h')");
  const common::UtcTime end = *common::parse_rfc3339_utc("2026-01-01T00:00:00.250Z");
  // The fallback 99 matches no expected count, so a failed prune shows up as a mismatch. At .250
  // only 0x10, which ended at .000, is in the past.
  EXPECT_EQ(db->wait(rules.blackhole_prune_expired(end)).value_or(99), 1u) << "0x10 only: it ended before";
  EXPECT_EQ(db->wait(rules.blackhole_prune_expired(*end.plus(std::chrono::microseconds(1)))).value_or(99), 2u)
      << "0x11 and the rule of the fixed form, which end at the same instant";
  // This now is .250101, one microsecond after the .250100 of 0x12, which is thus the only rule to
  // go. 0x13 ends more than a second in and is left for the listing below.
  EXPECT_EQ(db->wait(rules.blackhole_prune_expired(*end.plus(std::chrono::microseconds(101)))).value_or(99), 1u);
  auto listed = db->wait(rules.blackhole_list());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().identity_hash, identity(0x13)) << "the rule that ends latest";
}

TEST(BlackholePostgres, FailedListingQueryCarriesItsPrefix) {
  // The skip has to come before the open, because the code below uses db without a null check.
  VISTREL_SKIP_WITHOUT_PG();
  auto db = dual_test::Database::open(SqlDialect::postgres);
  BlackholeRules rules(db->shared_lane());
  // Renaming a column that the listing selects makes the server refuse the query itself. The
  // message then carries the server's own text after the operation's name, with no backend name
  // between them as there is on SQLite.
  db->exec(
      "INSERT INTO vistrel.blackhole_rules (identity_hash, added_at, daskor_row_hash) "
      "VALUES ('\\x00112233445566778899aabbccddeeff'::bytea, now(), 'h');"
      "ALTER TABLE vistrel.blackhole_rules RENAME COLUMN daskor_row_hash TO row_hash_renamed");
  auto listed = db->wait(rules.blackhole_list());
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().message(), ::testing::StartsWith("backend: blackhole_list: ERROR: column"));
}

}  // namespace blackhole_rules_test
