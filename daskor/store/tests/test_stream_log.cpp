// A stream's kept log against the verification library's level store, which
// rebuilds the tree from every leaf: the same roots, audit paths and
// consistency proofs for every size and leaf, computed from the stored
// complete subtrees alone, in memory and on both backends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "crypto/sha.hpp"
#include "daskor/store/streams/stream_log.hpp"
#include "daskor/store/streams/streams.hpp"
#include "dual_backend_support.hpp"

namespace stream_log_test {

namespace transparency = verification::transparency;
using daskor::db::SqlDialect;
using daskor::store::NodeKey;
using daskor::store::NodeLookup;
using daskor::store::StreamHash;

StreamHash chunk_sha(std::size_t i) { return crypto::sha256(std::string_view(fmt::format("chunk {}", i))); }

// The reference: every level rebuilt over the first n leaves.
transparency::LevelStore reference(std::size_t n) {
  transparency::LevelStore levels;
  for (std::size_t i = 0; i < n; ++i) transparency::append_leaf(levels, transparency::leaf_hash(chunk_sha(i)));
  return levels;
}

TEST(StreamLog, ProofsFromCompleteSubtreesMatchTheFullTree) {
  constexpr std::size_t kLeaves = 70;  // seven levels, every shape of right edge
  std::map<NodeKey, StreamHash> kept;
  const NodeLookup lookup = [&kept](NodeKey key) { return kept.at(key); };
  for (std::size_t i = 0; i < kLeaves; ++i) {
    for (const auto& [key, hash] : daskor::store::nodes_completed_by(lookup, i, transparency::leaf_hash(chunk_sha(i))))
      ASSERT_TRUE(kept.emplace(key, hash).second) << "node written twice at leaf " << i;
  }
  // Only complete subtrees are kept: 2n - popcount(n) of them.
  EXPECT_EQ(kept.size(), 2 * kLeaves - 3);
  for (std::size_t n = 1; n <= kLeaves; ++n) {
    const auto levels = reference(n);
    ASSERT_EQ(daskor::store::range_root(lookup, 0, n), *levels.root()) << n;
    for (std::size_t m = 0; m < n; ++m) {
      const auto proof = daskor::store::inclusion_proof(lookup, m, n);
      EXPECT_EQ(proof.siblings, transparency::inclusion_path(levels, m)) << m << " of " << n;
      EXPECT_EQ(proof.root, *levels.root());
    }
    for (std::size_t from = 1; from < n; ++from) {
      EXPECT_EQ(daskor::store::consistency_hashes(lookup, from, n), transparency::consistency_proof(levels, from, n))
          << from << " to " << n;
    }
  }
}

class StreamLogOnBackends : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
  }
  template <class Body>
  auto on_lane(Body body) {
    return db_->on_lane(std::move(body));
  }
  std::unique_ptr<dual_test::Database> db_;
};

TEST_P(StreamLogOnBackends, AppendedChunksProveAsTheFullTree) {
  constexpr std::size_t kLeaves = 35;
  for (std::size_t i = 0; i < kLeaves; ++i) {
    // The log's leaf data is the chunk's hash, so the chunk bytes are the label.
    const std::string label = fmt::format("chunk {}", i);
    daskor::content::InlineBytes bytes(label.begin(), label.end());
    auto appended = on_lane([&](daskor::db::Db& db) {
      return daskor::store::append_stream_chunk(db, "s", 3 * i + 1, daskor::content::BlobBody(bytes), i % 2,
                                                daskor::store::kStreamInlineCap, common::utc_now());
    });
    ASSERT_TRUE(appended) << appended.error().message();
  }
  for (std::size_t n = 1; n <= kLeaves; ++n) {
    const auto levels = reference(n);
    for (std::size_t m = 0; m < n; m += 3) {
      auto proof = on_lane([&](daskor::db::Db& db) { return daskor::store::stream_inclusion_proof(db, "s", m, n); });
      ASSERT_TRUE(proof && *proof) << m << " of " << n;
      EXPECT_EQ((*proof)->siblings, transparency::inclusion_path(levels, m));
      EXPECT_EQ((*proof)->root, *levels.root());
    }
    for (std::size_t from = 1; from <= n; from += 2) {
      auto proof =
          on_lane([&](daskor::db::Db& db) { return daskor::store::stream_consistency_proof(db, "s", from, n); });
      ASSERT_TRUE(proof && *proof) << from << " to " << n;
      EXPECT_EQ((*proof)->proof_hashes,
                from == n ? std::vector<StreamHash>{} : transparency::consistency_proof(levels, from, n));
    }
  }
  EXPECT_EQ(db_->text("SELECT leaf_count FROM vistrel.federation_stream_heads WHERE stream_id = 's'"), "35");
  EXPECT_EQ(
      db_->text("SELECT chunk_count FROM vistrel.federation_stream_epoch_counts WHERE stream_id = 's' AND epoch = 1"),
      "17");
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamLogOnBackends, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace stream_log_test
