// The blob row readers on both backends.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/store/blobs/blob_rows.hpp"
#include "dual_backend_support.hpp"

namespace blob_rows_test {

using daskor::content::Sha256;
using daskor::db::SqlDialect;
using daskor::store::BlobMetaRow;
using daskor::store::BlobRow;
using Bytes = std::vector<std::uint8_t>;

// Gives a hash of 32 equal bytes, so sha(1) is the X'0101...' key that the SQLite test below
// writes by hand.
Sha256 sha(std::uint8_t fill) {
  Sha256 h{};
  h.fill(fill);
  return h;
}

// Both readers' answers for one hash, failures as text.
struct Read {
  // A reader has three outcomes: failure is the outer result, no such row is an empty optional
  // inside a success, and a row is a filled one. Tests check the outer level before they
  // dereference.
  common::Result<std::optional<BlobRow>, std::string> row;
  common::Result<std::optional<BlobMetaRow>, std::string> meta;
};

class BlobRows : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
  }

  // kind is quoted here, but body_sql, ref_sql and media_sql are pasted in as SQL expressions.
  // Pass NULL or a literal with its own quotes, such as 'text/plain' in single quotes.
  void insert(const Sha256& key, const std::string& kind, const std::string& body_sql, const std::string& ref_sql,
              std::int64_t size, const std::string& media_sql) {
    db_->exec(fmt::format(
        "INSERT INTO vistrel.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
        "media_type) VALUES ({}, '{}', {}, {}, {}, {})",
        db_->blob_literal(key), kind, body_sql, ref_sql, size, media_sql));
  }

  // Both readers run in one closure on the database's lane, with the key captured by copy. Errors
  // become strings there. The explicit decltype conversion gives the conditional expression a
  // result type that the unexpected branch can convert to.
  Read read(const Sha256& key) {
    return db_->on_lane([key](daskor::db::Db& db) {
      auto text = [](const auto& e) { return e.message(); };
      auto row = daskor::store::read_blob_row(db, key);
      auto meta = daskor::store::read_blob_meta_row(db, key);
      return Read{row ? decltype(Read::row)(*row) : common::make_unexpected(text(row.error())),
                  meta ? decltype(Read::meta)(*meta) : common::make_unexpected(text(meta.error()))};
    });
  }

  std::unique_ptr<dual_test::Database> db_;
};

TEST_P(BlobRows, EachKindReadsItsOwnColumnsAsStored) {
  insert(sha(1), "inline", db_->blob_literal(Bytes{1, 2, 3}), "NULL", 3, "'text/plain'");
  insert(sha(2), "external_url", "NULL", "'https://example.org/x'", 4096, "NULL");
  // The size column says 1048576 while the body is two bytes. For a chunk DAG the size is that of
  // the blob it describes, and the readers report the column without measuring the body.
  insert(sha(3), "chunk_dag", db_->blob_literal(Bytes{'{', '}'}), "NULL", 1 << 20, "NULL");

  struct Case {
    Sha256 key;
    BlobRow row;
    BlobMetaRow meta;
  };
  const std::vector<Case> cases = {
      {sha(1), {"inline", Bytes{1, 2, 3}, std::nullopt, 3, "text/plain"}, {"inline", 3, std::nullopt, "text/plain"}},
      {sha(2),
       {"external_url", std::nullopt, "https://example.org/x", 4096, std::nullopt},
       {"external_url", 4096, "https://example.org/x", std::nullopt}},
      {sha(3),
       {"chunk_dag", Bytes{'{', '}'}, std::nullopt, 1 << 20, std::nullopt},
       {"chunk_dag", 1 << 20, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const Read got = read(c.key);
    ASSERT_TRUE(got.row.has_value()) << got.row.error();
    ASSERT_TRUE(got.meta.has_value()) << got.meta.error();
    EXPECT_EQ(*got.row, c.row);
    EXPECT_EQ(*got.meta, c.meta);
  }
}

TEST_P(BlobRows, HashThatNamesNoRowReadsAsNone) {
  // A row under another key is present, so a reader that ignored its key would return something
  // here and fail the test.
  insert(sha(1), "inline", db_->blob_literal(Bytes{1}), "NULL", 1, "NULL");
  const Read got = read(sha(9));
  ASSERT_TRUE(got.row.has_value()) << got.row.error();
  ASSERT_TRUE(got.meta.has_value()) << got.meta.error();
  EXPECT_EQ(*got.row, std::nullopt);
  EXPECT_EQ(*got.meta, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobRows, dual_test::kBothDialects, dual_test::dialect_name);

TEST(BlobRowsSqlite, SizeOfAnotherStorageClassFailsBothReaders) {
  auto db = dual_test::Database::open(SqlDialect::sqlite);
  db->exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) "
      "VALUES (X'0101010101010101010101010101010101010101010101010101010101010101', 'inline', X'01', 'big')");
  auto row = db->on_lane([](daskor::db::Db& c) { return daskor::store::read_blob_row(c, sha(1)); });
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "Invalid column type Text at index: 3, name: size_bytes");
  auto meta = db->on_lane([](daskor::db::Db& c) { return daskor::store::read_blob_meta_row(c, sha(1)); });
  ASSERT_FALSE(meta.has_value());
  // The same column is reported at index 1 here and at index 3 above because each reader selects
  // its own columns. The meta reader fetches no body, so size_bytes comes earlier.
  EXPECT_EQ(meta.error().message(), "Invalid column type Text at index: 1, name: size_bytes");
}

}  // namespace blob_rows_test
