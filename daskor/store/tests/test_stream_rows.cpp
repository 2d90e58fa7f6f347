// A stream's leaf hashes and the raw rows of its delivery receipts, on both
// backends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/store/streams/stream_rows.hpp"
#include "dual_backend_support.hpp"

namespace stream_rows_test {

using daskor::BlobStorageError;
using daskor::content::Sha256;
using daskor::db::SqlDialect;
using daskor::store::DeliveryReceiptRow;
using daskor::store::StreamResult;
using Bytes = std::vector<std::uint8_t>;

Sha256 hash_of(std::uint8_t fill) {
  Sha256 h{};
  h.fill(fill);
  return h;
}

// Rows go in as raw INSERT statements rather than through the store's append, so a test picks the
// order of storing and can put in values that the tables' checks refuse. The results then come
// only from the load functions under test.
class StreamRows : public ::testing::TestWithParam<SqlDialect> {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may use db_ without checking
  // it for null.
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
  }

  // The stream name is pasted into the SQL unescaped, so it must hold no quote. The hash goes
  // through blob_literal because the two dialects write bytes differently.
  void insert_chunk(const std::string& stream, int seq, const Bytes& sha) {
    db_->exec(
        fmt::format("INSERT INTO vistrel.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
                    "VALUES ('{}', {}, {}, 0, 10)",
                    stream, seq, db_->blob_literal(sha)));
  }
  // Each receipt gets the same received_at, so that column cannot be what decides the order in the
  // ordering test.
  void insert_receipt(const std::string& stream, const std::string& subscriber, std::int64_t epoch, std::int64_t k,
                      const Bytes& root, const Bytes& signature) {
    db_->exec(
        fmt::format("INSERT INTO vistrel.federation_stream_delivery_receipts "
                    "(stream_id, subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at) "
                    "VALUES ('{}', '{}', {}, {}, {}, {}, {})",
                    stream, subscriber, epoch, k, db_->blob_literal(root), db_->blob_literal(signature),
                    db_->time_literal("2026-01-01T00:00:00Z")));
  }
  // Lets rows past the table's length checks.
  void lift_checks(const std::string& table) {
    if (db_->is_sqlite()) {
      db_->exec("PRAGMA ignore_check_constraints = ON");
    } else {
      db_->exec(
          fmt::format("DO $$ DECLARE r record; BEGIN FOR r IN SELECT conname FROM pg_constraint "
                      "WHERE conrelid = 'vistrel.{0}'::regclass AND contype = 'c' LOOP "
                      "EXECUTE format('ALTER TABLE vistrel.{0} DROP CONSTRAINT %I', r.conname); END LOOP; END $$",
                      table));
    }
  }

  // The lambda holds its own copy of the stream name, so it does not depend on the caller's string
  // while it runs on the lane.
  StreamResult<std::vector<Sha256>> leaves(const std::string& stream) {
    return db_->on_lane([stream](daskor::db::Db& db) { return daskor::store::load_stream_chunk_hashes(db, stream); });
  }
  StreamResult<std::vector<DeliveryReceiptRow>> receipts(const std::string& stream, std::int64_t limit) {
    return db_->on_lane(
        [=](daskor::db::Db& db) { return daskor::store::list_delivery_receipt_rows(db, stream, limit); });
  }

  std::unique_ptr<dual_test::Database> db_;
};

// Stored as 2, 0, 1 and expected as 0, 1, 2. The row of "other" also has seq 0, so a load that
// forgot the stream condition would return a fourth hash.
TEST_P(StreamRows, LeavesComeInSeqOrderWhateverTheOrderOfStoring) {
  insert_chunk("s", 2, Bytes(32, 0x22));
  insert_chunk("s", 0, Bytes(32, 0x00));
  insert_chunk("other", 0, Bytes(32, 0x99));
  insert_chunk("s", 1, Bytes(32, 0x11));
  auto hashes = leaves("s");
  ASSERT_TRUE(hashes.has_value()) << hashes.error().message();
  EXPECT_THAT(*hashes, ::testing::ElementsAre(hash_of(0x00), hash_of(0x11), hash_of(0x22)));

  // A stream with no chunks gives an empty list, not an error.
  auto none = leaves("no such stream");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// The 31-byte hash lies between two good ones, so neither the row read before it nor the one after
// it may come back as a partial list.
TEST_P(StreamRows, LeafOfAnotherLengthFailsTheWholeLoad) {
  lift_checks("federation_stream_chunks");
  insert_chunk("s", 0, Bytes(32, 0x00));
  insert_chunk("s", 1, Bytes(31, 0x11));
  insert_chunk("s", 2, Bytes(32, 0x22));
  auto hashes = leaves("s");
  ASSERT_FALSE(hashes.has_value());
  EXPECT_TRUE(hashes.error().is<BlobStorageError::Backend>());
  // The whole message is compared, so a change in its wording or in the two lengths fails here.
  EXPECT_EQ(hashes.error().message(), "backend: stream-sth root_hash column expected 32 bytes, got 31");
}

// The row with k 3 comes first though it was stored last. For k 7, sub-a precedes sub-b even
// though sub-b was stored earlier and has the lower epoch, so the subscriber ranks ahead of both.
TEST_P(StreamRows, ReceiptRowsReadUnchangedInKThenSubscriberOrder) {
  const Bytes signature(3000, 0x5a);
  insert_receipt("s", "sub-b", 0, 7, Bytes(32, 0x07), signature);
  insert_receipt("s", "sub-a", 1, 7, Bytes(32, 0x17), Bytes{1});
  insert_receipt("s", "sub-c", 0, 3, Bytes(32, 0x03), Bytes{2});
  insert_receipt("other", "sub-a", 0, 1, Bytes(32, 0x01), Bytes{3});

  auto rows = receipts("s", 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(0), (DeliveryReceiptRow{"sub-c", 0, 3, Bytes(32, 0x03), Bytes{2}}));
  EXPECT_EQ(rows->at(1), (DeliveryReceiptRow{"sub-a", 1, 7, Bytes(32, 0x17), Bytes{1}}));
  EXPECT_EQ(rows->at(2), (DeliveryReceiptRow{"sub-b", 0, 7, Bytes(32, 0x07), signature}));

  // A limit below the row count cuts the list, and a limit of zero is a successful empty result.
  auto two = receipts("s", 2);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(two->size(), 2u);
  auto zero = receipts("s", 0);
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_TRUE(zero->empty());
}

// The backends disagree on a negative LIMIT: SQLite returns all rows, PostgreSQL rejects the
// query. A load that clamped the limit or refused it beforehand would fail one of the branches.
TEST_P(StreamRows, NegativeLimitReachesTheDatabaseUnchanged) {
  insert_receipt("s", "sub-a", 0, 1, Bytes(32, 0x01), Bytes{1});
  insert_receipt("s", "sub-a", 0, 2, Bytes(32, 0x02), Bytes{2});
  auto rows = receipts("s", -1);
  if (db_->is_sqlite()) {
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->size(), 2u) << "SQLite takes a negative limit as no bound";
  } else {
    ASSERT_FALSE(rows.has_value());
    // Only the prefix is fixed, as the rest is the database's own error text.
    EXPECT_THAT(rows.error().message(), ::testing::StartsWith("backend: list_delivery_receipts_for query: "));
  }
}

// A negative epoch and k, a 5-byte root and an empty signature come back as stored. Unlike the
// leaf load, this read does not insist on 32 bytes.
TEST_P(StreamRows, RawReceiptKeepsStoredValuesTheReceiptCheckRefuses) {
  lift_checks("federation_stream_delivery_receipts");
  insert_receipt("s", "sub-a", -1, -2, Bytes(5, 0x01), Bytes{});
  auto rows = receipts("s", 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->at(0), (DeliveryReceiptRow{"sub-a", -1, -2, Bytes(5, 0x01), Bytes{}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamRows, dual_test::kBothDialects, dual_test::dialect_name);

// SQLite types values, not columns, so a text can sit where bytes are expected. The load must
// report the type it found instead of hashing or converting the text, and the message names the
// column and its index.
TEST(StreamRowsSqlite, LeafStoredAsTextFailsTheLoad) {
  auto db = dual_test::Database::open(SqlDialect::sqlite);
  db->exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
      "VALUES ('s', 0, 'not bytes', 0, 1)");
  auto hashes = db->on_lane([](daskor::db::Db& c) { return daskor::store::load_stream_chunk_hashes(c, "s"); });
  ASSERT_FALSE(hashes.has_value());
  EXPECT_EQ(hashes.error().message(),
            "backend: load stream chunk hashes: Invalid column type Text at index: 0, name: chunk_sha");
}

}  // namespace stream_rows_test
