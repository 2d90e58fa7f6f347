// The outbound queue's row readers on both backends. Rows are put in place
// with the table's own checks and references lifted, so that the readers meet
// what only a damaged or hand-edited table holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/outbound/outbound_rows.hpp"
#include "dual_backend_support.hpp"

namespace outbound_rows_test {

using daskor::db::SqlDialect;
using daskor::store::OutboundAckTimeoutCandidate;
using daskor::store::OutboundError;
using daskor::store::OutboundResult;
using daskor::store::OutboundRow;
using daskor::store::OutboundStatus;
using daskor::store::OutboundTtlCandidate;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kId1 = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view kId2 = "00000000-0000-4000-8000-000000000002";
constexpr std::string_view kId3 = "00000000-0000-4000-8000-000000000003";

// Dereferences the parse result without a check, so the text has to be a valid RFC 3339 UTC
// instant. The tests pass it literals alone.
common::UtcTime parse(std::string_view text) { return *common::parse_rfc3339_utc(text); }

class OutboundRows : public ::testing::TestWithParam<SqlDialect> {
 protected:
  // Opens the backend the test parameter names, then lifts the table's constraints before a test
  // inserts anything. A null database means no PostgreSQL server was configured: GTEST_SKIP
  // returns from here and the test body does not run, so the bodies can use db_ without checking
  // it.
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    if (db_->is_sqlite()) {
      db_->exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;");
    } else {
      db_->exec(
          "DO $$ DECLARE r record; BEGIN FOR r IN SELECT conname FROM pg_constraint "
          "WHERE conrelid = 'vistrel.wendril_outbound_queue'::regclass AND contype IN ('c', 'f') LOOP "
          "EXECUTE format('ALTER TABLE vistrel.wendril_outbound_queue DROP CONSTRAINT %I', r.conname); "
          "END LOOP; END $$");
    }
  }

  // Adds the quotes but escapes nothing, so the text must not hold a single quote.
  std::string text(std::string_view s) const { return fmt::format("'{}'", s); }
  // SQLite keeps booleans as integers, while PostgreSQL does not take a bare 1 or 0 for a boolean
  // column, so the literal depends on the backend.
  std::string boolean(bool b) const { return db_->is_sqlite() ? (b ? "1" : "0") : (b ? "true" : "false"); }

  // A pending row with the given columns replaced (values as SQL literals).
  void insert(std::string_view queue_id, std::map<std::string, std::string> overrides = {}) {
    // These defaults make a row that every reader accepts: enqueued at 00:00:00, due one second
    // later, with a 32-byte hash. A column missing from this map, such as claimed_by or
    // delivered_at, is left out of the INSERT unless an override names it.
    std::map<std::string, std::string> values{
        {"queue_id", text(queue_id)},
        {"sender_key_id", "'sender'"},
        {"destination_key_id", "'destination'"},
        {"message_type", "'accord_event_batch'"},
        {"wendril_schema_version", "'1'"},
        {"envelope_bytes", db_->blob_literal(Bytes{1, 2, 3})},
        {"body_sha256", db_->blob_literal(Bytes(32, 0xab))},
        {"body_size_bytes", "3"},
        {"status", "'pending'"},
        {"enqueued_at", db_->time_literal("2026-01-01T00:00:00.000Z")},
        {"next_attempt_after", db_->time_literal("2026-01-01T00:00:01.000Z")},
        {"attempt_count", "0"},
        {"max_attempts", "5"},
        {"ttl_seconds", "3600"},
        {"requires_ack", boolean(false)},
    };
    // Assigning through the key replaces a default or adds a column that has none, so one map
    // serves both purposes.
    for (auto& [column, value] : overrides) values[column] = value;
    std::vector<std::string> columns;
    std::vector<std::string> literals;
    // Names and literals are gathered in the same pass, which keeps the n-th literal under the
    // n-th column name.
    for (const auto& [column, value] : values) {
      columns.push_back(column);
      literals.push_back(value);
    }
    db_->exec(fmt::format("INSERT INTO vistrel.wendril_outbound_queue ({}) VALUES ({})", fmt::join(columns, ", "),
                          fmt::join(literals, ", ")));
  }

  OutboundResult<std::optional<OutboundRow>> load(std::string_view id) {
    // The id is copied into a string that the lambda captures by value, so the work on the lane
    // does not depend on the caller's view.
    const std::string key(id);
    return db_->on_lane([key](daskor::db::Db& db) { return daskor::store::load_outbound_row(db, key); });
  }
  OutboundResult<std::vector<std::string>> claim(common::UtcTime now, std::int64_t limit) {
    return db_->on_lane([=](daskor::db::Db& db) { return daskor::store::load_claim_candidates(db, now, limit); });
  }
  OutboundResult<std::vector<OutboundTtlCandidate>> ttl_candidates() {
    return db_->on_lane([](daskor::db::Db& db) { return daskor::store::load_ttl_sweep_candidates(db); });
  }
  OutboundResult<std::vector<OutboundAckTimeoutCandidate>> ack_candidates() {
    return db_->on_lane([](daskor::db::Db& db) { return daskor::store::load_ack_timeout_candidates(db); });
  }

  std::unique_ptr<dual_test::Database> db_;
};

TEST_P(OutboundRows, EveryColumnReadsBackAsStored) {
  // Most values differ from the defaults, so a reader that swapped two columns would show. The
  // stored size of 8388608 does not match the 4-byte envelope, and the row still loads: the reader
  // does not compare the two.
  insert(kId1, {{"status", "'awaiting_ack'"},
                {"envelope_bytes", db_->blob_literal(Bytes{9, 8, 7, 6})},
                {"body_size_bytes", "8388608"},
                {"last_attempt_at", db_->time_literal("2026-01-01T00:00:02.000Z")},
                {"transport_delivered_at", db_->time_literal("2026-01-01T00:00:03.250Z")},
                {"attempt_count", "2"},
                {"ttl_seconds", "2147483648"},
                {"last_error_class", "'timeout'"},
                {"last_error_detail", "'no answer'"},
                {"last_transport", "'https'"},
                {"requires_ack", boolean(true)},
                {"ack_timeout_seconds", "30"},
                {"ack_envelope_bytes", db_->blob_literal(Bytes{})},
                {"ack_received_at", db_->time_literal("2026-01-01T00:00:04.000Z")},
                {"claimed_until", db_->time_literal("2026-01-01T00:01:00.000Z")},
                {"claimed_by", "'worker-1'"}});
  auto row = load(kId1);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  // The first dereference opens the result, the second the optional row. Both were asserted above.
  const OutboundRow& r = **row;
  EXPECT_EQ(r.queue_id, kId1);
  EXPECT_EQ(r.sender_key_id, "sender");
  EXPECT_EQ(r.destination_key_id, "destination");
  EXPECT_EQ(r.message_type, "accord_event_batch");
  EXPECT_EQ(r.wendril_schema_version, "1");
  EXPECT_EQ(r.envelope_bytes, (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(r.body_sha256, Bytes(32, 0xab));
  EXPECT_EQ(r.body_size_bytes, 8388608);
  EXPECT_EQ(r.status, OutboundStatus::awaiting_ack);
  EXPECT_EQ(r.enqueued_at, parse("2026-01-01T00:00:00Z"));
  EXPECT_EQ(r.next_attempt_after, parse("2026-01-01T00:00:01Z"));
  EXPECT_EQ(r.last_attempt_at, parse("2026-01-01T00:00:02Z"));
  // The fraction has to survive: 3.250 seconds as stored and 3.25 as parsed are the same instant,
  // and a reader that cut to whole seconds would fail here.
  EXPECT_EQ(r.transport_delivered_at, parse("2026-01-01T00:00:03.25Z"));
  // The insert does not name the columns behind these three fields, so they are NULL in the table
  // and must come back as empty optionals.
  EXPECT_EQ(r.delivered_at, std::nullopt);
  EXPECT_EQ(r.abandoned_at, std::nullopt);
  EXPECT_EQ(r.abandoned_reason, std::nullopt);
  EXPECT_EQ(r.attempt_count, 2);
  EXPECT_EQ(r.max_attempts, 5);
  // 2147483648 is one more than a signed 32-bit integer can hold, so this passes only if the
  // lifetime is read and kept in a wider type.
  EXPECT_EQ(r.ttl_seconds, 2147483648);
  EXPECT_EQ(r.last_error_class, "timeout");
  EXPECT_EQ(r.last_error_detail, "no answer");
  EXPECT_EQ(r.last_transport, "https");
  EXPECT_TRUE(r.requires_ack);
  EXPECT_EQ(r.ack_timeout_seconds, 30);
  EXPECT_EQ(r.ack_envelope_bytes, Bytes{}) << "an empty acknowledgement is present and empty";
  EXPECT_EQ(r.ack_received_at, parse("2026-01-01T00:00:04Z"));
  EXPECT_EQ(r.claimed_until, parse("2026-01-01T00:01:00Z"));
  EXPECT_EQ(r.claimed_by, "worker-1");
}

TEST_P(OutboundRows, AbsentIdAndNullOptionalsReadAsAbsent) {
  insert(kId1, {{"status", "'abandoned'"}, {"abandoned_at", db_->time_literal("2026-01-02T00:00:00Z")}});
  // An id with no row is a success holding an empty optional, not an error. Callers therefore have
  // two things to check: the result, then the optional.
  auto missing = load(kId2);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  auto row = load(kId1);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ((*row)->status, OutboundStatus::abandoned);
  EXPECT_EQ((*row)->abandoned_reason, std::nullopt) << "state and reason are not cross-checked";
  EXPECT_EQ((*row)->ack_envelope_bytes, std::nullopt);
  EXPECT_EQ((*row)->ack_timeout_seconds, std::nullopt);
  EXPECT_FALSE((*row)->requires_ack);
}

// One damaged row and the refusal it must cause. The message leaves out the "backend:
// outbound_status: " prefix that the cases share.
struct BadRow {
  std::string name;
  std::map<std::string, std::string> columns;  // "{blob:N}" stands for an N-byte BLOB
  std::string message;
};

TEST_P(OutboundRows, ClosedVocabulariesAndHashLengthAreChecked) {
  // Status names are matched exactly, so a different capital or a trailing blank is already an
  // unknown word, and the message repeats the stored text unchanged. The last case carries two
  // faults and fixes their order: the status is checked before the hash length.
  const std::vector<BadRow> cases = {
      {"capitalised status", {{"status", "'Pending'"}}, "unknown status in wendril_outbound_queue: Pending"},
      {"status with a trailing blank",
       {{"status", "'awaiting_ack '"}},
       "unknown status in wendril_outbound_queue: awaiting_ack "},
      {"unknown reason", {{"abandoned_reason", "'timeout'"}}, "unknown abandoned_reason: timeout"},
      {"31-byte hash", {{"body_sha256", "{blob:31}"}}, "body_sha256 wrong length: 31 (expected 32)"},
      {"empty hash", {{"body_sha256", "{blob:0}"}}, "body_sha256 wrong length: 0 (expected 32)"},
      {"bad status and bad hash report the status",
       {{"status", "'lost'"}, {"body_sha256", "{blob:1}"}},
       "unknown status in wendril_outbound_queue: lost"},
  };
  for (const BadRow& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts under the same id, so the row of the previous case has to go first.
    db_->exec("DELETE FROM vistrel.wendril_outbound_queue");
    // The case is const, so placeholders are filled in on a copy. For "{blob:31}", substr(6)
    // leaves "31}", stoul stops at the brace, and the literal becomes 31 bytes of 0x01.
    auto columns = c.columns;
    for (auto& [column, value] : columns)
      if (value.starts_with("{blob:")) value = db_->blob_literal(Bytes(std::stoul(value.substr(6)), 0x01));
    insert(kId1, columns);
    auto row = load(kId1);
    ASSERT_FALSE(row.has_value());
    EXPECT_TRUE(row.error().is<OutboundError::Backend>());
    EXPECT_EQ(row.error().message(), fmt::format("backend: outbound_status: {}", c.message));
  }
}

TEST_P(OutboundRows, ClaimCandidatesAreDuePendingRowsOldestFirstUpToTheLimit) {
  // The rows go in out of due order, so a listing sorted by id or by insertion would fail. The
  // fourth row has the earliest time of all but is already sending, so it would come first if the
  // status were ignored.
  insert(kId1, {{"next_attempt_after", db_->time_literal("2026-01-01T00:00:05.000Z")}});
  insert(kId2, {{"next_attempt_after", db_->time_literal("2026-01-01T00:00:01.000Z")}});
  insert(kId3, {{"next_attempt_after", db_->time_literal("2026-01-01T00:00:09.000Z")}});
  insert("00000000-0000-4000-8000-000000000004",
         {{"status", "'sending'"}, {"next_attempt_after", db_->time_literal("2026-01-01T00:00:00.000Z")}});

  // With now at 00:00:05, the row due at :01 and the row due at :05 qualify, and the one due at
  // :09 does not.
  auto due = claim(parse("2026-01-01T00:00:05Z"), 10);
  ASSERT_TRUE(due.has_value()) << due.error().message();
  EXPECT_THAT(*due, ::testing::ElementsAre(kId2, kId1)) << "due at exactly now counts; not-yet and sending do not";
  // A day later all three pending rows are due. A limit of 1 must keep the oldest, so the limit
  // has to apply after the sorting.
  auto first = claim(parse("2026-01-02T00:00:00Z"), 1);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_THAT(*first, ::testing::ElementsAre(kId2));
}

TEST_P(OutboundRows, TtlSweepWeighsEveryLiveRow) {
  // The reader is given no clock: it returns the enqueue time and lifetime of each live row and
  // leaves the expiry decision to its caller. The delivered and abandoned rows below must not
  // appear, since they are finished.
  insert(kId1, {{"ttl_seconds", "60"}});
  insert(kId2, {{"status", "'delivered'"}, {"delivered_at", db_->time_literal("2026-01-01T00:00:02Z")}});
  insert(kId3, {{"status", "'abandoned'"},
                {"abandoned_at", db_->time_literal("2026-01-01T00:00:02Z")},
                {"abandoned_reason", "'operator_cancel'"}});
  auto live = ttl_candidates();
  ASSERT_TRUE(live.has_value()) << live.error().message();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->at(0), (OutboundTtlCandidate{std::string(kId1), parse("2026-01-01T00:00:00Z"), 60}));
}

TEST_P(OutboundRows, AckTimeoutSweepNeedsTheTransportDeliveryTime) {
  // No ack_timeout_seconds is set, yet the row is still listed, with an empty timeout in the
  // candidate. The attempt counts, enqueue time and lifetime travel with it.
  insert(kId1, {{"status", "'awaiting_ack'"},
                {"transport_delivered_at", db_->time_literal("2026-01-01T00:00:03Z")},
                {"requires_ack", boolean(true)},
                {"attempt_count", "1"}});
  auto waiting = ack_candidates();
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->at(0), (OutboundAckTimeoutCandidate{std::string(kId1), parse("2026-01-01T00:00:03Z"), std::nullopt,
                                                         1, 5, parse("2026-01-01T00:00:00Z"), 3600}));

  // This row awaits an acknowledgement but has no transport delivery time. The sweep fails as a
  // whole instead of skipping it, although the first row is still good, which is why the good
  // listing is read before this insert.
  insert(kId2, {{"status", "'awaiting_ack'"}});
  auto broken = ack_candidates();
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("backend: sweep_ack_timeouts: "));
  EXPECT_THAT(broken.error().message(), ::testing::HasSubstr("transport_delivered_at"));
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboundRows, dual_test::kBothDialects, dual_test::dialect_name);

// Adds nothing to the fixture. The separate suite name lets these tests be instantiated for SQLite
// alone while sharing the setup and helpers.
class OutboundRowsSqlite : public OutboundRows {};

TEST_P(OutboundRowsSqlite, StoredValuesOnlySqliteCanHold) {
  insert(kId1, {{"requires_ack", "2"}});
  auto row = load(kId1);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_TRUE((*row)->requires_ack) << "any non-zero integer is true";

  // One past the signed 32-bit maximum of 2147483647. SQLite integers hold up to 64 bits, so the
  // value is stored and the refusal comes from decoding. The expected text includes the column's
  // index, so moving body_size_bytes in the select list changes it.
  insert(kId2, {{"body_size_bytes", "2147483648"}});
  auto too_big = load(kId2);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(),
            "backend: outbound_status: decode column body_size_bytes: Integer 2147483648 out of range at index 7");

  // Each load selects by id, so the damaged rows above do not disturb this one.
  insert(kId3, {{"next_attempt_after", "'soon'"}});
  auto unreadable = load(kId3);
  ASSERT_FALSE(unreadable.has_value()) << "a stored instant that is no instant never reads as the current time";
  EXPECT_THAT(unreadable.error().message(), ::testing::HasSubstr("next_attempt_after"));
}

// An earlier version kept a refusal's bytes as the peer sent them: SQLite
// holds such text (PostgreSQL's refuses it at the write), and its row reads
// back with those bytes escaped as an error shows them, however it is read:
// the row alone, in a listing beside other rows, and through the claim's
// candidates, so that one such row breaks no read of the queue.
TEST_P(OutboundRowsSqlite, ARowWhoseErrorTextIsNotUtf8ReadsBackEscaped) {
  // SQLite's cast from BLOB to TEXT keeps the bytes as they are and does not check that they form
  // valid UTF-8, which is how such text gets into the column.
  insert(kId1, {{"last_error_class", "'client_error'"},
                {"last_error_detail", "CAST(X'485454502034303320466f7262696464656e3a20ff1b5b33316dc31b' AS TEXT)"}});
  insert(kId2, {{"last_error_detail", "'no answer'"}});
  auto row = load(kId1);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->last_error_detail, "HTTP 403 Forbidden: \\x{ff}\\u{1b}[31m\\x{c3}\\u{1b}");
  // The caller supplies the whole query here, so the columns come from outbound_column_list to
  // match what the row reader expects. Sorting by queue_id puts the escaped row at index 0 and the
  // ordinary one at index 1.
  auto listed = db_->on_lane([](daskor::db::Db& db) {
    return daskor::store::load_outbound_rows(
        db,
        fmt::format("SELECT {} FROM vistrel.wendril_outbound_queue ORDER BY queue_id",
                    daskor::store::outbound_column_list()),
        daskor::db::SqlValues(), "list_outbound");
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(1).last_error_detail, "no answer");
  // The queue shares the fixture's lane and so sees the same rows. Its fixed clock reads 00:00:02,
  // one second after the default next_attempt_after, so both rows are due and both must be
  // claimed.
  daskor::store::OutboundQueue queue(db_->shared_lane(), [] { return parse("2026-01-01T00:00:02.000Z"); });
  auto claimed = db_->wait(queue.claim_pending_outbound(10, 30, "worker-1"));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_EQ(claimed->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, OutboundRowsSqlite, ::testing::Values(SqlDialect::sqlite), dual_test::dialect_name);

}  // namespace outbound_rows_test
