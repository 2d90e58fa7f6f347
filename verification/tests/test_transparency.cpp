// Transparency log: level store shape, paths and proofs of the RFC 6962
// examples, tree-head signing bytes, the JSON records and the error texts.

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "verification/transparency.hpp"

namespace transparency_test {

namespace tr = verification::transparency;
using common::UtcTime;
using common::json::from_text;
using common::json::to_text;
using tr::Hash;

Hash leaf(std::string_view data) { return tr::leaf_hash(data); }

// Leaf i holds the text d followed by i whatever n is, so a smaller store is a true prefix of a
// larger one. The consistency tests depend on that.
tr::LevelStore store_of(std::size_t n) {
  tr::LevelStore s;
  for (std::size_t i = 0; i < n; ++i) tr::append_leaf(s, leaf(fmt::format("d{}", i)));
  return s;
}

// Hashes travel in JSON as arrays of 32 decimal numbers, not as hex strings, so expected texts are
// built in this form.
std::string hash_json(std::uint8_t fill) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) {
    if (i) out += ',';
    out += std::to_string(fill);
  }
  return out + "]";
}

Hash filled(std::uint8_t fill) {
  Hash h;
  h.fill(fill);
  return h;
}

TEST(TransparencyStore, OneLeaf) {
  // With one leaf the root is the leaf hash itself, with no node hash on top, and there are no
  // siblings to list. An empty store has no root at all, which callers must check before
  // dereferencing.
  const auto s = store_of(1);
  EXPECT_EQ(*s.root(), leaf("d0"));
  EXPECT_TRUE(tr::inclusion_path(s, 0).empty());
  EXPECT_FALSE(tr::LevelStore{}.root());
}

TEST(TransparencyStore, ThreeLeavesLevelsAndPaths) {
  const Hash a = leaf("d0"), b = leaf("d1"), c = leaf("d2");
  const auto s = store_of(3);
  // Three leaves give levels of 3, 2 and 1 hashes. The unpaired third leaf moves up unchanged; it
  // is not hashed with itself, which would give a different root than RFC 6962.
  ASSERT_EQ(s.levels.size(), 3u);
  EXPECT_EQ(s.levels[0], (std::vector<Hash>{a, b, c}));
  EXPECT_EQ(s.levels[1], (std::vector<Hash>{tr::node_hash(a, b), c}));
  EXPECT_EQ(s.levels[2], (std::vector<Hash>{tr::node_hash(tr::node_hash(a, b), c)}));
  // The flag is true when the sibling stands on the right. Leaf 2 has no sibling on the lowest
  // level, so its path has one entry, the left node over a and b. For leaf 0 the steps are node(a,
  // b) and then node(that, c), both with the sibling on the right.
  EXPECT_EQ(tr::inclusion_path(s, 2), (std::vector<tr::PathEntry>{{false, tr::node_hash(a, b)}}));
  EXPECT_EQ(tr::inclusion_path(s, 0), (std::vector<tr::PathEntry>{{true, b}, {true, c}}));
}

TEST(TransparencyStore, ConsistencyProofsOfTheRfcExample) {
  const auto s = store_of(8);
  std::vector<Hash> d;
  for (int i = 0; i < 8; ++i) d.push_back(leaf(fmt::format("d{}", i)));
  // Seven leaves: g = node(a, b), i = node(e, f), l = node(i, d6).
  tr::LevelStore seven = store_of(7);
  const Hash g = tr::node_hash(d[0], d[1]);
  const Hash l = tr::node_hash(tr::node_hash(d[4], d[5]), d[6]);
  // From these four hashes both roots can be rebuilt: the old one for size 3 is node(g, d2), and
  // the new one for size 7 is node(node(g, node(d2, d3)), l).
  EXPECT_EQ(tr::consistency_proof(seven, 3, 7), (std::vector<Hash>{d[2], d[3], g, l}));
  // Four leaves form a complete left subtree of the eight, so the old root is itself a node of the
  // new tree and need not be sent. Only the right half remains.
  EXPECT_EQ(tr::consistency_proof(s, 4, 8), (std::vector<Hash>{tr::subtree_root(s, 4, 4)}));
  EXPECT_EQ(tr::subtree_root(s, 4, 4), tr::node_hash(tr::node_hash(d[4], d[5]), tr::node_hash(d[6], d[7])));
  // The last argument is the number of leaves, and an empty range gives a zero-filled hash, not an
  // error.
  EXPECT_EQ(tr::subtree_root(s, 3, 0), Hash{});
  // Proofs are for the requested sizes, not the store's current size.
  EXPECT_EQ(tr::consistency_proof(s, 3, 7), tr::consistency_proof(seven, 3, 7));
}

TEST(TransparencySigningBytes, Layout) {
  const Hash root = filled(0xAB);
  // The size is chosen with eight different bytes so that a wrong byte order would show.
  const auto bytes = tr::sth_signing_bytes("log-1", 0x0102030405060708ull, root, UtcTime{1, 500'000'000});
  // 4 bytes of id length, 5 of id, 8 of tree size, 32 of root, 8 of seconds and 4 of nanoseconds
  // make 61. The length prefix keeps the end of the id unambiguous.
  ASSERT_EQ(bytes.size(), 61u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 9)),
            (std::vector<std::uint8_t>{5, 0, 0, 0, 'l', 'o', 'g', '-', '1'}));
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 9, bytes.begin() + 17)),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // The root fills offsets 17 to 48, so these two checks touch its first and last byte.
  EXPECT_EQ(bytes[17], 0xAB);
  EXPECT_EQ(bytes[48], 0xAB);
  // Both time parts are little-endian: the seconds are 1, and 500,000,000 nanoseconds are
  // 0x1DCD6500, written as 00 65 CD 1D.
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 49, bytes.end())),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}));
  // Before 1970 the seconds are negative (two's complement).
  const auto early = tr::sth_signing_bytes("", 0, root, UtcTime{-1, 0});
  // An empty id still writes its 4-byte length, so the total is 4 + 8 + 32 + 12 = 56 and the
  // seconds start at offset 44.
  ASSERT_EQ(early.size(), 56u);
  EXPECT_EQ((std::vector<std::uint8_t>(early.begin() + 44, early.begin() + 52)), std::vector<std::uint8_t>(8, 0xFF));
}

// A hybrid signature with short placeholder bytes: the records do not check lengths.
const std::string kSignatureJson =
    R"({"crypto_kind":[81,76,77,49],"classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[4],"public_key":[5]},"mode":"HybridRequired"})";

// The extra text goes in just before the closing brace and so has to begin with its own comma. The
// timestamp carries a +01:00 offset on purpose, to show how it is normalised when written.
std::string sth_json(std::string_view extra) {
  return R"({"log_id":"stream-1","tree_size":3,"root_hash":)" + hash_json(7) +
         R"(,"timestamp":"2026-12-16T10:00:00.250+01:00","signature":)" + kSignatureJson + std::string(extra) + "}";
}

TEST(TransparencyRecords, TreeHeadWithoutWitnessesRoundTrips) {
  auto sth = from_text<tr::SignedTreeHead>(sth_json(""));
  ASSERT_TRUE(sth) << sth.error().to_string();
  EXPECT_EQ(sth->log_id, "stream-1");
  EXPECT_EQ(sth->tree_size, 3u);
  EXPECT_EQ(sth->root_hash, filled(7));
  EXPECT_TRUE(sth->witness_signatures.empty());
  EXPECT_EQ(sth->signature.classical.signature, (std::vector<std::uint8_t>{1, 2}));
  const std::string written = to_text(*sth);
  // Written text is not the text that was read: 10:00 at +01:00 comes out as 09:00Z, and the
  // witness list, absent from the input, appears as an empty array.
  EXPECT_EQ(written, R"({"log_id":"stream-1","tree_size":3,"root_hash":)" + hash_json(7) +
                         R"(,"timestamp":"2026-12-16T09:00:00.250Z","signature":)" + kSignatureJson +
                         R"(,"witness_signatures":[]})");
  EXPECT_EQ(*from_text<tr::SignedTreeHead>(written), *sth);
}

TEST(TransparencyRecords, TreeHeadWithWitnessAndArrayForm) {
  // Each witness entry nests its own consistency proof, with hashes of different fill bytes so
  // that a mix-up of prior root and path would be noticed.
  const std::string witness = R"({"witness_id":"w1","signature":)" + kSignatureJson +
                              R"(,"consistency_proof":{"prior_tree_size":2,"prior_root_hash":)" + hash_json(1) +
                              R"(,"consistency_path":[)" + hash_json(2) + "," + hash_json(3) + "]}}";
  auto sth = from_text<tr::SignedTreeHead>(sth_json(R"(,"witness_signatures":[)" + witness + "]"));
  ASSERT_TRUE(sth) << sth.error().to_string();
  ASSERT_EQ(sth->witness_signatures.size(), 1u);
  const auto& w = sth->witness_signatures[0];
  EXPECT_EQ(w.witness_id, "w1");
  EXPECT_EQ(w.consistency_proof.prior_tree_size, 2u);
  EXPECT_EQ(w.consistency_proof.consistency_path, (std::vector<Hash>{filled(2), filled(3)}));
  EXPECT_EQ(*from_text<tr::SignedTreeHead>(to_text(*sth)), *sth);

  // Array form: five values (no witnesses).
  auto arr =
      from_text<tr::SignedTreeHead>(R"(["s",1,)" + hash_json(9) + R"(,"1970-01-01T00:00:00Z",)" + kSignatureJson + "]");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->tree_size, 1u);
  EXPECT_TRUE(arr->witness_signatures.empty());
}

TEST(TransparencyRecords, ReadingErrors) {
  struct Case {
    std::string json;
    std::string error_prefix;
  };
  // The witness list may be absent but not null. A hash of 3 numbers is reported by its length,
  // whereas a hash with a 33rd value is reported as trailing characters, because reading stops
  // after 32; the added 256 is therefore not reported as out of range. A repeated name is reported
  // even though other members are missing as well.
  const std::vector<Case> cases = {
      {sth_json(R"(,"witness_signatures":null)"), "invalid type: null, expected a sequence"},
      {R"({"log_id":"s","tree_size":1,"root_hash":")" + std::string(64, 'a') +
           R"(","timestamp":"1970-01-01T00:00:00Z","signature":)" + kSignatureJson + "}",
       "invalid type: string"},
      {R"({"root_hash":)" + hash_json(1) + "}", "missing field `log_id`"},
      {R"({"log_id":"a","log_id":"b"})", "duplicate field `log_id`"},
      {R"({"log_id":"s","tree_size":1,"root_hash":[1,2,3],"timestamp":"1970-01-01T00:00:00Z","signature":)" +
           kSignatureJson + "}",
       "invalid length 3, expected an array of length 32"},
      {R"({"log_id":"s","tree_size":1,"root_hash":)" + hash_json(1).substr(0, hash_json(1).size() - 1) +
           R"(,256],"timestamp":"1970-01-01T00:00:00Z","signature":)" + kSignatureJson + "}",
       "trailing characters"},
      {R"({"log_id":"s","tree_size":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = from_text<tr::SignedTreeHead>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << r.error().to_string();
  }
  // Unlike the witness list of a tree head, the proof inside a witness entry is required.
  auto w = from_text<tr::WitnessSignature>(R"({"witness_id":"w","signature":)" + kSignatureJson + "}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "missing field `consistency_proof`");
  // Offset 1 is the first digit after the bracket, so the first byte becomes 300, above the limit
  // of 255.
  auto bad_byte = from_text<tr::WitnessConsistencyProof>(
      R"({"prior_tree_size":1,"prior_root_hash":)" + hash_json(1).replace(1, 1, "300") + R"(,"consistency_path":[]})");
  ASSERT_FALSE(bad_byte);
  EXPECT_EQ(bad_byte.error().message(), "invalid value: integer `300`, expected u8");
}

TEST(TransparencyRecords, ProofsRoundTrip) {
  // The only leaf of a one-leaf tree: no siblings, the root is the leaf hash.
  const auto one = store_of(1);
  // The aggregate order is entry index, leaf hash, siblings, root; here leaf hash and root are
  // equal.
  tr::MerkleProof proof{0, leaf("d0"), tr::inclusion_path(one, 0), *one.root()};
  const std::string text = to_text(proof);
  EXPECT_NE(text.find(R"("siblings":[])"), std::string::npos);
  EXPECT_EQ(*from_text<tr::MerkleProof>(text), proof);

  const auto three = store_of(3);
  tr::MerkleProof p0{0, leaf("d0"), tr::inclusion_path(three, 0), *three.root()};
  const std::string t0 = to_text(p0);
  // The first 15 characters are the brace, the quoted name and the colon, which fixes entry_index
  // as the first member.
  EXPECT_EQ(t0.substr(0, 15), R"({"entry_index":)");
  // A sibling is written as a two-element array with the side flag first, not as an object with
  // names.
  EXPECT_NE(t0.find(R"("siblings":[[true,[)"), std::string::npos);
  EXPECT_EQ(*from_text<tr::MerkleProof>(t0), p0);
  // The pair has its flag but no hash. The tuple reader has no optional second part and refuses
  // it.
  auto short_pair = from_text<tr::MerkleProof>(R"({"entry_index":0,"leaf_hash":)" + hash_json(0) +
                                               R"(,"siblings":[[true]],"root":)" + hash_json(0) + "}");
  ASSERT_FALSE(short_pair);
  EXPECT_EQ(short_pair.error().message(), "invalid length 1, expected a tuple of size 2");

  tr::ConsistencyProof cp{3, 7, tr::consistency_proof(store_of(7), 3, 7)};
  const std::string ct = to_text(cp);
  // 38 characters reach up to the opening quote of the third name, so the order of the two sizes
  // is fixed here while the path is covered by the round trip below.
  EXPECT_EQ(ct.substr(0, 38), R"({"old_tree_size":3,"new_tree_size":7,")");
  EXPECT_EQ(*from_text<tr::ConsistencyProof>(ct), cp);
}

TEST(TransparencyRecords, TimestampsWriteTheShortestExactFraction) {
  tr::SignedTreeHead sth;
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: half a
  // second is written as .500 and not .5, and a single nanosecond needs all nine.
  const std::pair<UtcTime, const char*> cases[] = {
      {UtcTime{1, 500'000'000}, "1970-01-01T00:00:01.500Z"},
      {UtcTime{1, 0}, "1970-01-01T00:00:01Z"},
      {UtcTime{1, 123'456'000}, "1970-01-01T00:00:01.123456Z"},
      {UtcTime{1, 1}, "1970-01-01T00:00:01.000000001Z"},
  };
  for (const auto& [t, text] : cases) {
    sth.timestamp = t;
    EXPECT_NE(to_text(sth).find(std::string(R"("timestamp":")") + text + "\""), std::string::npos) << text;
  }
}

TEST(TransparencyRecords, SignedHeadVerifiesOverItsSigningBytes) {
  // A fixed seed makes the keys the same on each run, so a failure here can be reproduced.
  const std::vector<std::uint8_t> seed(32, 0x11);
  auto classical = crypto::Ed25519SigningKey::from_seed(seed);
  auto pqc = crypto::mldsa65_signing_key_from_seed(seed);
  ASSERT_TRUE(classical && pqc);
  const auto s = store_of(5);
  tr::SignedTreeHead sth;
  sth.log_id = "stream-9";
  sth.tree_size = s.size();
  sth.root_hash = *s.root();
  sth.timestamp = UtcTime{1'780'000'000, 250'000'000};
  // Signing comes last because the signing bytes are computed from the fields at this moment; a
  // field set afterwards, such as the tree size, would no longer match the signature.
  sth.signature = crypto::hybrid_sign(*classical, *pqc, sth.signing_bytes());
  auto read = from_text<tr::SignedTreeHead>(to_text(sth));
  ASSERT_TRUE(read);
  // Verifies with bytes recomputed from the head that was read back, so a change to the quarter
  // second or the root on the way through JSON would make this fail.
  EXPECT_TRUE(crypto::verify_hybrid_signature(read->signature, read->signing_bytes()));
  read->tree_size = 4;  // a head for another size does not verify
  EXPECT_FALSE(crypto::verify_hybrid_signature(read->signature, read->signing_bytes()));
}

TEST(TransparencyErrors, Texts) {
  using namespace tr::transparency_error;
  // Each error alternative is wrapped in TransparencyError, whose message puts its fields into the
  // text.
  EXPECT_EQ(tr::TransparencyError(Storage{"levels lock poisoned"}).message(),
            "transparency storage error: levels lock poisoned");
  EXPECT_EQ(tr::TransparencyError(LeafSerialization{"x"}).message(), "leaf serialization failed: x");
  // The index comes first and the tree size second; swapping the two would still compile but
  // report the wrong numbers.
  EXPECT_EQ(tr::TransparencyError(IndexOutOfRange{5, 3}).message(), "index 5 out of range (tree_size=3)");
  EXPECT_EQ(tr::TransparencyError(InvalidConsistencyRange{0, 4, 9}).message(),
            "invalid consistency-proof range: from=0 to=4 (tree_size=9)");
  EXPECT_EQ(tr::TransparencyError(Signing{"tpm"}).message(), "STH signing failed: tpm");
  EXPECT_EQ(tr::TransparencyError(WitnessConsistency{"bad"}).message(), "witness consistency proof invalid: bad");
}

}  // namespace transparency_test
