// The SQLite directory's own bodies against a real SQLite file, one table of
// cases per group of operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "federation/store_directory_rows.hpp"
#include "key_directory_test_records.hpp"
#include "sqlite_directory_support.hpp"
#include "verification/python_canonical.hpp"

namespace store_test {
namespace sqlite_directory_test {

using daskor::FederationError;
using daskor::directory::Attestation;
using daskor::directory::KeyRecord;
using daskor::store::federation::parse_ed25519_public_key;
using key_records::key_revocation;
using key_records::pending_attestation;
using key_records::Signer;

common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

// One runtime serves the whole suite, while db_ belongs to the fixture object that GoogleTest
// builds anew for each test. That object, and db_ with it, is destroyed before TearDownTestSuite
// runs, so the runtime outlives every directory made on it. Keep that order if either member
// moves.
class SqliteDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override { db_ = std::make_unique<SqliteDirectoryFixture>(runtime_); }

  daskor::store::federation::StoreDirectory& dir() { return *db_->directory; }
  // Blocks the calling thread until the directory's task is done and hands back its result, so the
  // cases read as plain sequential code. The task is taken by value and moved on, because it is
  // consumed by running it once.
  template <class Task>
  auto run(Task task) {
    return runtime_->block_on(std::move(task));
  }
  // Rows go in through insert_row, not through the directory's own operations. It answers with an
  // error text, empty on success. ASSERT_EQ returns from this helper only: a failed seed marks the
  // test as failed, but the test's body still runs on.
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) ASSERT_EQ(db_->insert_row("federation_keys", contract_key(id)), "") << id;
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  std::unique_ptr<SqliteDirectoryFixture> db_;
};

// ---------------------------------------------------------------------------
// Membership and occurrence revocations.

daskor::groups::FamilyMembershipRevocation family_removal(std::string family, std::string member) {
  // Leaves reason, witness_set and daskor_row_hash at their defaults for the caller to fill. The
  // two instants lie 3600 seconds apart, so a read that mixed up removed_at and effective_at would
  // show.
  daskor::groups::FamilyMembershipRevocation r;
  r.family_key_id = std::move(family);
  r.removed_identity_key_id = std::move(member);
  r.removed_at = at(1'700'000'000);
  r.effective_at = at(1'700'003'600);
  return r;
}

TEST_F(SqliteDirectoryTest, MembershipRevocations) {
  // The family and its members must be registered first, since a revocation refers to them by
  // foreign key. "nobody" is left out on purpose for the refused case below.
  seed_keys({"fam", "Zed", "amy", "bob"});

  auto stale = family_removal("fam", "amy");
  // The directory computes the row hash itself: the listed record is later compared with the hash
  // worked out from this record, so the text given here must not reach the table.
  stale.daskor_row_hash = "stale";
  stale.witness_set = {"k1", "k2"};
  ASSERT_TRUE(run(dir().put_family_membership_revocation(stale)));
  auto bare = family_removal("fam", "Zed");
  // An empty reason is not an absent one. This record has "" and the one before it has none, and
  // the list must give back "" and nullopt respectively.
  bare.reason = "";
  ASSERT_TRUE(run(dir().put_family_membership_revocation(bare)));

  struct Case {
    const char* name;
    daskor::groups::FamilyMembershipRevocation record;
    const char* error;  // the whole text, or nullptr
  };
  // Names the same family and member as the first record but differs in its reason. The unique key
  // is the pair of ids alone, so changing another field does not make it a new revocation.
  auto other_fields = family_removal("fam", "amy");
  other_fields.reason = "again";
  const std::vector<Case> cases{
      {"unregistered member", family_removal("fam", "nobody"),
       "invalid argument: FK constraint violated on family_membership_revocation insert: FOREIGN KEY constraint "
       "failed"},
      {"second revocation of a binding, other fields differ", other_fields,
       "backend: insert family_membership_revocation: UNIQUE constraint failed: "
       "federation_family_membership_revocations.family_key_id, "
       "federation_family_membership_revocations.removed_identity_key_id"},
  };
  for (const auto& c : cases) {
    auto put = run(dir().put_family_membership_revocation(c.record));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().message(), c.error) << c.name;
  }

  // Exactly two rows show that neither refused insert left anything behind.
  auto listed = run(dir().list_family_membership_revocations_for("fam"));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // Byte order: upper case before lower case.
  EXPECT_EQ((*listed)[0].removed_identity_key_id, "Zed");
  EXPECT_EQ((*listed)[0].reason, std::optional<std::string>(""));
  EXPECT_TRUE((*listed)[0].witness_set.empty());
  EXPECT_EQ((*listed)[1].removed_identity_key_id, "amy");
  EXPECT_EQ((*listed)[1].reason, std::nullopt);  // the failed repeat changed nothing
  EXPECT_EQ((*listed)[1].witness_set, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ((*listed)[1].daskor_row_hash, daskor::groups::row_hash_family_membership_revocation(stale));
  EXPECT_EQ((*listed)[1].effective_at, at(1'700'003'600));
  // Looks at the column itself, not at the decoded record: the set is stored as compact JSON,
  // without blanks and in the order given.
  EXPECT_EQ(db_->count("SELECT count(*) FROM federation_family_membership_revocations WHERE witness_set = "
                       "'[\"k1\",\"k2\"]'"),
            1);

  // Family and community revocations are listed apart, so "fam" has none here. Having no rows is a
  // success with an empty list, not an error.
  auto none = run(dir().list_community_membership_revocations_for("fam"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A stored witness set holding something else than strings fails the list.
  ASSERT_EQ(db_->exec("UPDATE federation_family_membership_revocations SET witness_set = '[1]' WHERE "
                      "removed_identity_key_id = 'Zed'"),
            "");
  // Only Zed's row was spoiled, yet the whole list fails: the sound row for amy is not returned as
  // a partial answer.
  auto broken = run(dir().list_family_membership_revocations_for("fam"));
  ASSERT_FALSE(broken);
  // Only the start is compared, because what follows the column's name is the detail of the failed
  // conversion.
  EXPECT_TRUE(
      broken.error().message().starts_with("backend: list_family_membership_revocations_for: Conversion error from "
                                           "type Text at index: 5, witness_set: "))
      << broken.error().message();
}

// Needs no database: each outcome is built by hand and passed to insert_reported, which turns a
// database failure into the directory's error. The row count plays no part in success, as the
// first case with 0 rows shows.
TEST(DirectoryInsertReport, ForeignKeyFailuresAreInvalidArguments) {
  using daskor::db::Constraint;
  using daskor::db::DbError;
  using daskor::db::DbResult;
  struct Case {
    DbResult<std::int64_t> outcome;
    const char* text;  // nullptr: success
  };
  // Builds a failed statement. Without a state it stands for SQLite, which has no SQLSTATE. The
  // rule, not the wording, decides the kind of error: "foreign key mismatch" with Constraint::none
  // stays a backend error, while the same call with Constraint::foreign_key gives an invalid
  // argument.
  auto refused = [](std::string text, Constraint rule, std::optional<std::string> state = std::nullopt) {
    return DbResult<std::int64_t>(common::make_unexpected(DbError(DbError::Statement{std::move(text), state, rule})));
  };
  const std::vector<Case> cases{
      {DbResult<std::int64_t>(0), nullptr},
      {refused("FOREIGN KEY constraint failed", Constraint::foreign_key),
       "invalid argument: FK constraint violated on organization insert: FOREIGN KEY constraint failed"},
      {refused("foreign key mismatch", Constraint::none), "backend: insert organization: foreign key mismatch"},
      {refused("database is locked", Constraint::none), "backend: insert organization: database is locked"},
      // PostgreSQL's text loses its severity and the lines below its first.
      {refused("ERROR: insert or update violates foreign key constraint\nDETAIL: Key (k)=(x) is not present.",
               Constraint::foreign_key, "23503"),
       "invalid argument: FK constraint violated on organization insert: insert or update violates foreign key "
       "constraint"},
      // A failure without a SQLSTATE (a lost connection) keeps its whole text.
      {DbResult<std::int64_t>(common::make_unexpected(DbError(DbError::Unavailable{"server closed the connection"}))),
       "backend: insert organization: server closed the connection"},
  };
  // The name passed here appears in both forms of the message, "FK constraint violated on
  // organization insert" and "insert organization".
  for (const auto& c : cases) {
    auto mapped = daskor::store::federation::dirrows::insert_reported(c.outcome, "organization");
    if (c.text == nullptr) {
      EXPECT_TRUE(mapped);
    } else {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error().message(), c.text);
    }
  }
}

// ---------------------------------------------------------------------------
// Keys.

TEST_F(SqliteDirectoryTest, Ed25519KeyParsing) {
  struct Case {
    std::string base64;
    const char* error;  // prefix of the failure, nullptr: accepted
  };
  // The cases follow the stages a key passes: the base64 must decode, the bytes must number 32,
  // and they must form an acceptable point. The value of 31 bytes decodes well and fails on length
  // alone, while the last two have the right length and fail only as points.
  const std::vector<Case> cases{
      {contract_key("k").pubkey_ed25519_base64, nullptr},
      {"not base64!", "public_key_base64 decode: "},
      {common::base64_encode(std::vector<std::uint8_t>(31, 1)), "public_key_base64 wrong length: got 31, expected 32"},
      // The identity point and a point of order 8: small order.
      {common::base64_encode(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "public_key parse: "},
      {common::base64_encode(*common::hex_decode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")),
       "public_key parse: "},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ed25519_public_key(c.base64);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(parsed) << c.base64 << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << c.base64;
      // Checks the kind of the error as well as its text: get_if gives null for any other
      // alternative. The detail is compared because message() would put its own prefix before it.
      const auto* invalid = parsed.error().get_if<daskor::FederationError::InvalidArgument>();
      ASSERT_NE(invalid, nullptr) << parsed.error().message();
      EXPECT_TRUE(invalid->detail.starts_with(c.error)) << invalid->detail;
    }
  }
}

TEST_F(SqliteDirectoryTest, UnreadableTimestampIsAnErrorNamingItsColumn) {
  seed_keys({"k1"});
  // SQLite takes any text in this column, so the bad value is stored without complaint and comes
  // to light only when the row is read.
  ASSERT_EQ(db_->exec("UPDATE federation_keys SET valid_from = 'yesterday' WHERE key_id = 'k1'"), "");
  auto found = run(dir().lookup_public_key("k1"));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with(
      "backend: lookup federation_keys: Conversion error from type Text at index: 6, valid_from parse: "))
      << found.error().message();
  // The list reads the same row and fails as a whole instead of leaving the unreadable key out.
  auto listed = run(dir().list_keys_by_identity_type("temporary"));
  ASSERT_FALSE(listed);
}

// An attestation's or revocation's column that does not convert fails the
// row with the frame's conversion text: the position its mapping names and
// the JSON reader's message alone.
TEST_F(SqliteDirectoryTest, AnAttestationOrRevocationThatDoesNotConvertNamesTheMappingsPosition) {
  seed_keys({"steward", "k1", "k2"});
  auto a = pending_attestation(Signer(1), "a1a1a1a1-0000-4000-8000-000000000001", "k1", 1'700'000'000);
  // The list for k2 below must still reach this row while its subject list is broken, so the row
  // is tied to k2 through this column.
  a.attested_key_id = "k2";
  ASSERT_TRUE(run(dir().put_attestation(a)));
  const std::string revocation_id = "0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e61";
  ASSERT_TRUE(run(dir().put_revocation(key_revocation(revocation_id, "k1", 1'700'000'100))));
  // The expected texts come from the JSON reader itself, so a change of its wording does not break
  // the test. Two helpers are needed because "[1]" is valid JSON: parsing it succeeds and has no
  // error to show, and only the conversion to strings fails.
  auto json_message = [](const char* text) { return common::json::parse(text).error().to_string(); };
  auto list_message = [](const char* text) {
    return common::json::from_text<std::vector<std::string>>(text).error().to_string();
  };
  struct Case {
    const char* name;
    const char* change;
    std::string expected;  // after the read's own prefix
  };
  const std::vector<Case> cases{
      {"a subject list that is no JSON", "UPDATE federation_attestations SET subject_key_ids = '[\"k2\"'",
       "Conversion error from type Text at index: 0, " + json_message("[\"k2\"")},
      {"a subject list holding a number", "UPDATE federation_attestations SET subject_key_ids = '[1]'",
       "Conversion error from type Text at index: 0, " + list_message("[1]")},
      {"an attestation envelope that is no JSON",
       "UPDATE federation_attestations SET attestation_envelope = '{\"a\":'",
       "Conversion error from type Text at index: 7, " + json_message("{\"a\":")},
  };
  // Past the table's checks, as a direct write of an older schema could leave them.
  ASSERT_EQ(db_->exec("PRAGMA ignore_check_constraints = 1"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both columns back in order before each change, so that one fault is present at a time.
    // Without it the "[1]" of the second case would still be there in the third, which would then
    // fail at index 0 instead of 7.
    ASSERT_EQ(db_->exec("UPDATE federation_attestations SET subject_key_ids = '[\"k2\"]', attestation_envelope = '{}'"),
              "");
    ASSERT_EQ(db_->exec(c.change), "");
    // A single read and a list must report the same conversion text and differ only in the
    // operation named before it.
    auto found = run(dir().get_attestation(a.attestation_id));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "backend: get_attestation: " + c.expected);
    auto listed = run(dir().list_attestations_for("k2"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "backend: list_attestations_for: " + c.expected);
  }
  // The same fault in a revocation's envelope. It is the seventh column of that mapping, counted
  // from 0, hence index 6.
  ASSERT_EQ(db_->exec("UPDATE federation_revocations SET revocation_envelope = '[' WHERE revocation_id = '" +
                      revocation_id + "'"),
            "");
  auto revoked = run(dir().revocations_for("k1"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(),
            "backend: revocations_for: Conversion error from type Text at index: 6, " + json_message("["));
}

// ---------------------------------------------------------------------------
// Post-quantum completion.

// SQLite keeps an envelope as text, which a direct write can leave as no
// JSON at all; PostgreSQL's jsonb column refuses it.
TEST_F(SqliteDirectoryTest, PendingListFailsWholeOnABrokenEnvelope) {
  const Signer signer(1);
  // The key and both attestations are written directly as rows, so no check of the directory's own
  // put operations takes part in this test.
  ASSERT_EQ(db_->insert_row("federation_keys", signer.key("signer")), "");
  ASSERT_EQ(db_->insert_row("federation_attestations", pending_attestation(signer, "late", "signer", 1'700'000'120)),
            "");
  ASSERT_EQ(db_->insert_row("federation_attestations", pending_attestation(signer, "early", "signer", 1'700'000'060)),
            "");
  ASSERT_EQ(
      db_->exec("UPDATE federation_attestations SET attestation_envelope = '{\"a\":' WHERE attestation_id = 'late'"),
      "");
  // The limit of 10 leaves room for both rows. "early" is sound, but the call fails because of
  // "late" and does not return the readable one alone.
  auto broken = run(dir().list_hybrid_pending_attestations("signer", 10));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("backend: attestation_envelope decode: "))
      << broken.error().message();
}

// ---------------------------------------------------------------------------
// Local attestations and promotion.

// ---------------------------------------------------------------------------
// Trust grants.

// SQLite keeps the trust columns as text with no check of their own: what a
// direct write leaves there reads back as it is, or fails naming the column.
TEST_F(SqliteDirectoryTest, TrustColumnsWrittenPastTheChecks) {
  seed_keys({"granter", "b", "c"});
  // Both grants are made the regular way first, so the updates below spoil one column of an
  // otherwise complete grant.
  ASSERT_TRUE(run(dir().grant_trust(contract_grant("b", "granter"))));
  ASSERT_TRUE(run(dir().grant_trust(contract_grant("c", "granter"))));

  ASSERT_EQ(db_->exec("UPDATE federation_keys SET trust_domains = '[]' WHERE key_id = 'b'"), "");
  auto empty_domains = run(dir().lookup_trust("b"));
  // Two layers are tested: the outer result says that the lookup worked, the inner optional that a
  // grant was found.
  ASSERT_TRUE(empty_domains && *empty_domains);
  // An empty list stays distinct from no list: '[]' reads back as a present vector without
  // elements, not as nullopt.
  EXPECT_EQ((*empty_domains)->trust_domains, std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  ASSERT_EQ(db_->exec("UPDATE federation_keys SET trust_type = 'Temporary' WHERE key_id = 'c'"), "");
  // An unknown word is not replaced by a default. The lookup fails, and its text gives both the
  // column and the value found there.
  auto bad = run(dir().lookup_trust("c"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "backend: lookup_trust: decode column trust_type: unknown trust_type: Temporary");
}

// ---------------------------------------------------------------------------
// Goals.

TEST_F(SqliteDirectoryTest, GoalRowsAsStored) {
  seed_keys({"declarer"});
  const auto g1 = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  auto g2 = contract_goal("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "declarer", 1'700'000'000);
  // The second goal has federation scope, without a cohort. The last update below therefore has to
  // set scope_kind as well to reach the check on a missing cohort id.
  g2.scope = daskor::groups::FederationScope{};
  ASSERT_TRUE(run(dir().put_goal(g1)));
  ASSERT_TRUE(run(dir().put_goal(g2)));
  // Reads the column directly, to show that both goals were stored with their canonical text.
  EXPECT_EQ(db_->count("SELECT count(*) FROM goals WHERE goal_text_canonical = 'Grow the commons'"), 2);

  struct Broken {
    const char* update;
    const char* error;
  };
  // Rows the table's CHECKs would refuse, written past them.
  ASSERT_EQ(db_->exec("PRAGMA ignore_check_constraints = ON"), "");
  // The updates have no WHERE and change both goals; g2 is the one read back. The second update
  // also puts meta_dimension back to 'wonder', so that the missing cohort id is the only fault
  // left for get_goal to report.
  for (const auto& b :
       {Broken{"UPDATE goals SET meta_dimension = 'Wonder'",
               "backend: get_goal: decode column meta_dimension: unknown meta_dimension: Wonder"},
        Broken{"UPDATE goals SET meta_dimension = 'wonder', scope_kind = 'cohort', scope_cohort_id = NULL",
               "backend: get_goal: scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"}}) {
    ASSERT_EQ(db_->exec(b.update), "");
    auto read = run(dir().get_goal(g2.goal_id));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), b.error);
  }
}

// ---------------------------------------------------------------------------
// Organizations and partner records: histories and replication feeds.

TEST_F(SqliteDirectoryTest, SignedPartnerRecordsCarryTheirStewardSet) {
  daskor::groups::PartnerRecord p;
  p.attestation_id = "p1";
  p.license_id = "lic";
  p.partner_id = "partner";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "A1";
  p.requires_supervisor = true;
  p.deployment_limit = 3;
  p.offline_grace_hours = 24;
  p.status = "active";
  p.revision = 1;
  p.issued_at = at(1'700'000'000);
  p.expires_at = at(1'800'000'000);
  p.asserted_at = at(1'700'000'000);
  p.signed_envelope = common::json::Value(common::json::Object{});
  // The row is written directly, so this arbitrary text stands in the table as it is, and the
  // comparison with p below expects it back unchanged.
  p.daskor_row_hash = "h";
  ASSERT_EQ(db_->insert_row("federation_partner_records", p), "");
  // nullopt sets no starting point for the feed, and 10 is the most records it may return.
  auto signed_records = run(dir().list_signed_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(signed_records) << signed_records.error().message();
  ASSERT_EQ(signed_records->size(), 1u);
  EXPECT_EQ(signed_records->front().partner_record, p);
  // A record stored without signatures is still part of the signed feed, with an empty set and a
  // threshold of 0.
  EXPECT_TRUE(signed_records->front().steward_signatures.empty());
  EXPECT_EQ(signed_records->front().threshold, 0u);

  // A text that is no JSON, which only SQLite's column can hold (the other
  // shapes that do not decode fail alike on both, exactness_contract.hpp).
  ASSERT_EQ(db_->exec("UPDATE federation_partner_records SET steward_signatures = '{'"), "");
  auto broken = run(dir().list_signed_partner_records_since(std::nullopt, 10));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "backend: list_signed_partner_records_since: deserialize steward signatures: "))
      << broken.error().message();
  // The plain feed still returns the very row on which the signed feed fails, so a broken
  // signature set does not hold up the replication of the records themselves.
  auto unsigned_records = run(dir().list_partner_records_since(std::nullopt, 10));
  ASSERT_TRUE(unsigned_records);
  EXPECT_EQ(unsigned_records->size(), 1u);
}

// ---------------------------------------------------------------------------
// Peers.

TEST_F(SqliteDirectoryTest, PeerRowsWrittenPastTheChecksAreRefusedOnRead) {
  ASSERT_TRUE(run(dir().add_peer_record("peer", contract_key("p").pubkey_ed25519_base64, "temporary", std::nullopt)));
  // The table's CHECK would refuse the value written next. The setting stays on for the later
  // update too.
  ASSERT_EQ(db_->exec("PRAGMA ignore_check_constraints = ON"), "");
  ASSERT_EQ(db_->exec("UPDATE federation_peer_metadata SET trust = 'Trusted'"), "");
  auto read = run(dir().peer_metadata_for("peer"));
  ASSERT_FALSE(read);
  // The comparison is exact: 'Trusted' is refused on reading, whereas 'trusted' is a known value.
  EXPECT_EQ(read.error().message(),
            "backend: federation_peer_metadata.trust has unrecognized value \"Trusted\" (CHECK constraint bypass — "
            "direct SQL write?)");
  // Mends the trust value in the same statement, so that the timestamp is the only thing wrong
  // with the row from here on.
  ASSERT_EQ(db_->exec("UPDATE federation_peer_metadata SET trust = 'trusted', inserted_at = 'yesterday'"), "");
  // The change touches the alias alone, yet the call fails on inserted_at: the stored row is read
  // in full before the change is applied to it.
  auto update = run(dir().update_peer_metadata("peer", set_peer([](auto& row) { row.alias.reset(); })));
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().message().starts_with("backend: inserted_at parse: ")) << update.error().message();
  // A soft removal carries the same failure under its own text.
  auto removal = run(dir().remove_peer_record("peer", false, admit_removal()));
  // The false passed above asks for the soft removal, which also has to read the stored row and so
  // meets the same timestamp.
  ASSERT_FALSE(removal);
  EXPECT_TRUE(removal.error().message().starts_with("backend: remove_peer_record sqlite: inserted_at parse: "))
      << removal.error().message();
}

// ---------------------------------------------------------------------------
// Revocations of keys.

}  // namespace sqlite_directory_test
}  // namespace store_test
