// RFC 6962 Merkle machinery against the transparency-dev vectors: the
// reference tree's roots, the inclusion and consistency verification cases,
// and the proofs our level store produces for their happy paths.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "verification/transparency.hpp"

namespace merkle_vectors_test {

namespace fs = std::filesystem;
namespace tr = verification::transparency;
using Bytes = std::vector<std::uint8_t>;

// The build has to define the vector directory as a string; without the macro this does not
// compile.
const fs::path kMerkleDir = fs::path(VISTREL_VECTORS_DIR) / "merkle";

// A file that cannot be opened yields empty text, which the parser rejects with an exception. A
// missing vector file therefore fails the test and does not pass as an empty document.
nlohmann::json load(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// Bad base64 records a test failure and returns no bytes, so the caller carries on and the report
// still names the value.
Bytes b64(const nlohmann::json& v) {
  auto bytes = common::base64_decode(v.get<std::string>());
  EXPECT_TRUE(bytes) << v;
  return bytes ? *bytes : Bytes{};
}

std::vector<Bytes> b64_list(const nlohmann::json& v) {
  std::vector<Bytes> out;
  // A null proof in the vectors means one without hashes, the same as an empty list.
  if (v.is_null()) return out;
  for (const auto& e : v) out.push_back(b64(e));
  return out;
}

// The spans only point into the list's buffers. Keep the list in a named variable for as long as
// the spans are used; passing a temporary would leave them dangling.
std::vector<std::span<const std::uint8_t>> spans(const std::vector<Bytes>& list) { return {list.begin(), list.end()}; }

// The reference tree is written in hex, the verification cases in base64, hence the two decoders.
// The text has to be valid hex, as the result is read directly.
Bytes hex(const nlohmann::json& v) { return *common::hex_decode(v.get<std::string>()); }

std::vector<fs::path> cases_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".json") out.push_back(entry.path());
  // Directory iteration has no specified order. Sorting makes runs visit the cases, and report
  // failures, in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// The reference tree's first n leaves in a level store.
tr::LevelStore reference_store(std::size_t n) {
  const auto tree = load(kMerkleDir / "reference_tree.json");
  tr::LevelStore store;
  // n must not exceed the number of leaf inputs in the file; 0 gives an empty store. The inputs
  // are raw data and are hashed first, because the store takes leaf hashes.
  for (std::size_t i = 0; i < n; ++i)
    tr::append_leaf(store, tr::leaf_hash(std::span<const std::uint8_t>(hex(tree["leafInputs"][i]))));
  return store;
}

Bytes to_bytes(const tr::Hash& h) { return Bytes(h.begin(), h.end()); }

TEST(MerkleVectors, ReferenceTreeRoots) {
  const auto tree = load(kMerkleDir / "reference_tree.json");
  // Leaf hashes are checked before any root, so a mistake in leaf hashing shows up on its own and
  // not only as wrong roots.
  for (std::size_t i = 0; i < tree["leafInputs"].size(); ++i)
    EXPECT_EQ(to_bytes(tr::leaf_hash(std::span<const std::uint8_t>(hex(tree["leafInputs"][i])))),
              hex(tree["leafHashes"][i]));
  for (const auto& row : tree["rootByTreeSize"]) {
    const std::size_t n = row["treeSize"].get<std::size_t>();
    const tr::LevelStore store = reference_store(n);
    SCOPED_TRACE(n);
    // An empty store has no root to return, so the published value for size 0 is compared with the
    // hash function's own result.
    if (n == 0) {
      EXPECT_FALSE(store.root());
      EXPECT_EQ(to_bytes(crypto::sha256(std::string_view())), hex(row["root"]));  // RFC 6962 empty tree
    } else {
      ASSERT_TRUE(store.root());
      EXPECT_EQ(to_bytes(*store.root()), hex(row["root"]));
      // The arguments are a start and a count. The range that covers all n leaves has to give the
      // store's root, also where n is not a power of two.
      EXPECT_EQ(to_bytes(tr::subtree_root(store, 0, n)), hex(row["root"]));
    }
  }
}

TEST(MerkleVectors, InclusionCases) {
  // The two counters guard against a partial set of vectors: with files missing, the loop would
  // pass on fewer cases, but the totals below would not match.
  std::size_t valid = 0, total = 0;
  for (const auto& path : cases_under(kMerkleDir / "testdata" / "inclusion")) {
    const auto c = load(path);
    SCOPED_TRACE(path.string());
    const Bytes leaf = b64(c["leafHash"]);
    const Bytes root = b64(c["root"]);
    const auto proof = b64_list(c["proof"]);
    const auto span_proof = spans(proof);
    auto r = tr::verify_inclusion(c["leafIdx"].get<std::uint64_t>(), c["treeSize"].get<std::uint64_t>(), leaf,
                                  span_proof, root);
    // The file states whether an error is wanted, so success is expected exactly when that flag is
    // false.
    EXPECT_EQ(r.has_value(), !c["wantErr"].get<bool>()) << c["desc"] << (r ? "" : ": " + r.error().detail);
    valid += r.has_value();
    ++total;
  }
  EXPECT_EQ(total, 98u);
  EXPECT_EQ(valid, 6u);
}

TEST(MerkleVectors, ConsistencyCases) {
  std::size_t valid = 0, total = 0;
  for (const auto& path : cases_under(kMerkleDir / "testdata" / "consistency")) {
    const auto c = load(path);
    SCOPED_TRACE(path.string());
    const auto proof = b64_list(c["proof"]);
    // The proof is kept in a variable because the spans refer to it. The decoded roots can be
    // temporaries, as they live until the call's full expression ends.
    const auto span_proof = spans(proof);
    auto r = tr::verify_consistency(c["size1"].get<std::uint64_t>(), c["size2"].get<std::uint64_t>(), span_proof,
                                    b64(c["root1"]), b64(c["root2"]));
    EXPECT_EQ(r.has_value(), !c["wantErr"].get<bool>()) << c["desc"] << (r ? "" : ": " + r.error().detail);
    valid += r.has_value();
    ++total;
  }
  EXPECT_EQ(total, 98u);
  EXPECT_EQ(valid, 6u);
}

// The cases above test the verifier; here the store has to produce the published hashes itself, in
// the same order.
TEST(MerkleVectors, StoreProducesThePublishedProofs) {
  for (int i = 0; i <= 4; ++i) {
    const auto c = load(kMerkleDir / "testdata" / "inclusion" / std::to_string(i) / "happy-path.json");
    const tr::LevelStore store = reference_store(c["treeSize"].get<std::size_t>());
    std::vector<Bytes> produced;
    // A path entry is more than a bare hash, but the published proofs list hashes only, so just
    // that member is compared.
    for (const auto& e : tr::inclusion_path(store, c["leafIdx"].get<std::uint64_t>()))
      produced.push_back(to_bytes(e.hash));
    EXPECT_EQ(produced, b64_list(c["proof"])) << "inclusion " << i;
    EXPECT_EQ(to_bytes(*store.root()), b64(c["root"]));
  }
  for (int i = 0; i <= 4; ++i) {
    const auto c = load(kMerkleDir / "testdata" / "consistency" / std::to_string(i) / "happy-path.json");
    const auto size1 = c["size1"].get<std::uint64_t>();
    const auto size2 = c["size2"].get<std::uint64_t>();
    const tr::LevelStore store = reference_store(size2);
    std::vector<Bytes> produced;
    if (size1 != size2)  // callers give an empty proof for equal sizes
      for (const auto& h : tr::consistency_proof(store, size1, size2)) produced.push_back(to_bytes(h));
    // For equal sizes nothing was produced, which has to match a published proof that is null or
    // empty.
    EXPECT_EQ(produced, b64_list(c["proof"])) << "consistency " << i;
  }
}

// Plain recursive RFC 6962 tree hash, to check the store against.
tr::Hash reference_mth(const std::vector<tr::Hash>& leaves, std::size_t begin, std::size_t end) {
  // The range is half open and must hold at least one leaf; with begin equal to end the recursion
  // would not reach this case.
  if (end - begin == 1) return leaves[begin];
  // k becomes the largest power of two strictly below the count: 7 leaves split into 4 and 3, and
  // 4 into 2 and 2. The strict comparison keeps the right part from being empty.
  std::size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  return tr::node_hash(reference_mth(leaves, begin, begin + k), reference_mth(leaves, begin + k, end));
}

// One store grows leaf by leaf to 70, past the power of two at 64, and at each size is compared
// with the plain recursion. This makes 2485 inclusion and 2415 consistency proofs.
TEST(MerkleStore, EveryProofOfSmallTreesVerifies) {
  tr::LevelStore store;
  std::vector<tr::Hash> leaves;
  for (std::uint64_t n = 1; n <= 70; ++n) {
    // Each leaf hashes a different number, so a swapped or misplaced sibling changes the root and
    // cannot go unnoticed.
    leaves.push_back(tr::leaf_hash(std::to_string(n)));
    tr::append_leaf(store, leaves.back());
    ASSERT_EQ(store.size(), n);
    const tr::Hash root = reference_mth(leaves, 0, leaves.size());
    // Later sizes build on the same store, so the first mismatch stops the test.
    ASSERT_EQ(*store.root(), root) << n;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::vector<Bytes> path;
      for (const auto& e : tr::inclusion_path(store, i)) path.push_back(to_bytes(e.hash));
      const auto path_spans = spans(path);
      ASSERT_TRUE(tr::verify_inclusion(i, n, leaves[i], path_spans, root)) << i << " of " << n;
    }
    // m starts at 1 and stays below n, as consistency is proved here only between two different,
    // non-empty sizes.
    for (std::uint64_t m = 1; m < n; ++m) {
      std::vector<Bytes> proof;
      for (const auto& h : tr::consistency_proof(store, m, n)) proof.push_back(to_bytes(h));
      const auto proof_spans = spans(proof);
      ASSERT_TRUE(tr::verify_consistency(m, n, proof_spans, reference_mth(leaves, 0, m), root)) << m << " -> " << n;
      // The range from m to the end starts at any leaf, not just at a multiple of a power of two.
      ASSERT_EQ(tr::subtree_root(store, m, n - m), reference_mth(leaves, m, n));
    }
  }
}

}  // namespace merkle_vectors_test
