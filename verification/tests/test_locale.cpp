// Locale manifest leaves, padded roots, inclusion proofs and the engine's
// JSON operations over them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "verification/locale.hpp"

namespace locale_test {

namespace lm = verification::locale_merkle;
using lm::Hash;

// Only the language varies. The other four fields stay fixed, so the digest pinned for "de" in the
// text layout test also holds for the same leaf read from JSON. The files_root is hashed as text,
// so a value shorter than a real digest does here.
lm::LocaleLeaf leaf_for(std::string lang) {
  return lm::LocaleLeaf{"app", std::move(lang), "sha256:00ff", "b-1", "signer@example"};
}

std::string hex(const Hash& h) { return common::hex_encode(h); }

// Siblings go from the leaf's own level up towards the root, and size is the padded leaf count,
// not the number of real leaves. The leaf hash and language come from the leaf itself, so a proof
// built here agrees with its leaf; index and size are stored as given, without a check, which lets
// tests pass unsuitable ones.
lm::LocaleInclusionProof proof_for(const lm::LocaleLeaf& leaf, std::vector<Hash> siblings, std::uint64_t index,
                                   std::uint64_t size) {
  lm::LocaleInclusionProof p{hex(lm::leaf_hash(leaf)), leaf.lang_code, {}, index, size};
  for (const auto& s : siblings) p.sibling_hashes.push_back(hex(s));
  return p;
}

// Folds both results into one string, so a single comparison checks that verification passed or
// that it failed with exactly the expected detail.
std::string failure(const verification::CheckResult<void>& r) { return r ? "ok" : r.error().detail; }

// The fixed digest pins the hashed bytes: a change to the prefix byte, the field order or the line
// separators breaks it, and with it the hashes already held by other parties' proofs.
TEST(LocaleLeafHash, TextLayout) {
  // Independently computed: SHA-256 of 0x00 and the six-line text, no final line feed.
  EXPECT_EQ(hex(lm::leaf_hash(leaf_for("de"))), "65346fc305ceeb8cfc4381cf8d614262a936cbd10a80171f457f3d8aa3137aa5");
  // A line feed at the end of a field has to reach the hash. If fields were trimmed first, two
  // different manifests would share one leaf hash.
  auto with_newline = leaf_for("de");
  with_newline.signer_identity += "\n";
  EXPECT_NE(lm::leaf_hash(with_newline), lm::leaf_hash(leaf_for("de")));
}

// The leaf list is filled up to the next power of two with copies of its last leaf, and pairs are
// then hashed level by level.
TEST(LocaleRoot, PaddingAndOrder) {
  const Hash a = lm::leaf_hash(leaf_for("de")), b = lm::leaf_hash(leaf_for("fr")), c = lm::leaf_hash(leaf_for("it"));
  // One is already a power of two, so nothing is added and no node hash is taken: the root is the
  // leaf hash itself.
  EXPECT_EQ(*lm::merkle_root(std::vector<Hash>{a}), a);
  const Hash three = *lm::merkle_root(std::vector<Hash>{a, b, c});
  // Three leaves become four by repeating c, which gives node(node(a, b), node(c, c)).
  EXPECT_EQ(three, lm::node_hash(lm::node_hash(a, b), lm::node_hash(c, c)));
  // Writing the padding copy out by hand gives the same root, as four leaves need no further
  // filling.
  EXPECT_EQ(three, *lm::merkle_root(std::vector<Hash>{a, b, c, c}));
  EXPECT_NE(three, *lm::merkle_root(std::vector<Hash>{b, a, c}));
  // Five leaves grow to eight with three more copies of the last one, b. Leaves that occur twice
  // in the input keep their places; they are not merged.
  const std::vector<Hash> five{a, b, c, a, b};
  EXPECT_EQ(*lm::merkle_root(five), *lm::merkle_root(std::vector<Hash>{a, b, c, a, b, b, b, b}));
  auto empty = lm::merkle_root(std::vector<Hash>{});
  // An empty list is an error, not a default hash. The assertion has to stop the test here because
  // the next line reads the error.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail, "merkle_root called on empty leaf set");
}

// Each bit of the index, lowest first, tells on which side the running hash stands: 0 puts the
// sibling on the right, 1 on the left.
TEST(LocaleInclusion, ValidProofs) {
  const auto de = leaf_for("de"), fr = leaf_for("fr"), it = leaf_for("it");
  const Hash a = lm::leaf_hash(de), b = lm::leaf_hash(fr), c = lm::leaf_hash(it);
  // One leaf: its own root, no siblings.
  EXPECT_EQ(failure(lm::verify_inclusion(de, proof_for(de, {}, 0, 1), a)), "ok");
  // Third of three: padded to four, siblings its own copy then node(A, B).
  const Hash root = *lm::merkle_root(std::vector<Hash>{a, b, c});
  // Index 2 is binary 10. The low bit 0 gives node(c, c) with the padding copy on the right, then
  // bit 1 puts node(a, b) on the left. The size is 4, since a size of 3 would be refused.
  EXPECT_EQ(failure(lm::verify_inclusion(it, proof_for(it, {c, lm::node_hash(a, b)}, 2, 4), root)), "ok");
  // Index 1 is binary 01: a goes on the left to give node(a, b), then node(c, c) goes on the
  // right.
  EXPECT_EQ(failure(lm::verify_inclusion(fr, proof_for(fr, {a, lm::node_hash(c, c)}, 1, 4), root)), "ok");
  // Upper case digits and the "sha256:" prefix read like lower case.
  auto upper = proof_for(fr, {a, lm::node_hash(c, c)}, 1, 4);
  // Only the leaf hash and the first sibling are rewritten. The second sibling stays bare lower
  // case, so one proof mixes both spellings.
  for (auto* text : {&upper.leaf_hash, &upper.sibling_hashes[0]}) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF. The prefix is added after this loop and so stays in lower case.
    for (char& ch : *text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    *text = "sha256:" + *text;
  }
  EXPECT_EQ(failure(lm::verify_inclusion(fr, upper, root)), "ok");
}

// The checks run in this order: language, decoding of the leaf hash, its comparison with the
// computed one, tree size, index range, sibling count, decoding of the siblings, and last the
// root. Several cases break more than one rule, and the expected text shows which check comes
// first.
TEST(LocaleInclusion, FailuresInCheckOrder) {
  const auto de = leaf_for("de");
  const Hash a = lm::leaf_hash(de);
  const Hash other = lm::leaf_hash(leaf_for("xx"));
  struct Case {
    lm::LocaleInclusionProof proof;
    std::string expected;
  };
  // Every case starts from a fresh proof that is valid for a two-leaf tree, so changes do not
  // carry over from one case to the next.
  auto with = [&](auto change) {
    auto p = proof_for(de, {other}, 0, 2);
    change(p);
    return p;
  };
  // Cutting one digit from a 64-digit hash leaves 63, an odd length that cannot be decoded.
  // Cutting two leaves 62, which decodes, but to 31 bytes, so the length check answers instead.
  const std::vector<Case> cases = {
      // The language is compared before any hash is decoded.
      {with([](auto& p) {
         p.lang_code = "fr";
         p.leaf_hash = "zz";
       }),
       "locale inclusion proof lang_code mismatch: leaf=de, proof=fr"},
      {with([](auto& p) { p.lang_code = "DE"; }), "locale inclusion proof lang_code mismatch: leaf=de, proof=DE"},
      {with([](auto& p) { p.leaf_hash = p.leaf_hash.substr(1); }),
       "leaf_hash: hex decode failed (hex string odd length (63))"},
      {with([](auto& p) { p.leaf_hash = p.leaf_hash.substr(2); }), "leaf_hash: expected 32 bytes, got 31"},
      {with([](auto& p) { p.leaf_hash[5] = 'g'; }), "leaf_hash: hex decode failed (invalid hex char: 'g')"},
      {with([](auto& p) { p.leaf_hash[5] = '\n'; }), "leaf_hash: hex decode failed (invalid hex char: '\\n')"},
      {with([&](auto& p) { p.leaf_hash = hex(other); }),
       "locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"},
      {with([](auto& p) { p.tree_size = 0; }),
       "locale inclusion proof tree_size not a power of 2 (got 0); padding contract violated"},
      {with([](auto& p) { p.tree_size = 3; }),
       "locale inclusion proof tree_size not a power of 2 (got 3); padding contract violated"},
      {with([](auto& p) { p.tree_size = 6; }),
       "locale inclusion proof tree_size not a power of 2 (got 6); padding contract violated"},
      {with([](auto& p) {
         p.tree_size = 4;
         // The single sibling does not fit size 4 either, which needs log2(4) = 2. The index is
         // reported because its range is checked before the siblings are counted.
         p.leaf_index = 4;
       }),
       "locale inclusion proof leaf_index 4 >= tree_size 4"},
      {with([&](auto& p) {
         // Size 8 means three levels, and the added hash brings the siblings to only two.
         p.tree_size = 8;
         p.sibling_hashes.push_back(hex(other));
       }),
       "locale inclusion proof sibling count 2 != log2(tree_size)=3"},
      {with([](auto& p) {
         // Size 4 asks for two siblings, so the list passes the count and the check gets as far as
         // decoding the second entry, reported with its zero-based position.
         p.tree_size = 4;
         p.sibling_hashes.push_back("sha256:" + std::string(63, 'a') + "z");
       }),
       "sibling_hashes[1]: hex decode failed (invalid hex char: 'z')"},
      {with([](auto& p) { p.leaf_index = 1; }), "locale inclusion proof reconstructed root != expected parent root"},
  };
  // Index 0 rebuilds node(a, other), which is this root. The last case claims index 1, which swaps
  // the pair to node(other, a) and so misses it.
  const Hash root = lm::node_hash(a, other);
  for (const auto& c : cases) EXPECT_EQ(failure(lm::verify_inclusion(de, c.proof, root)), c.expected);
  // The unchanged base proof passes against the same root, so each failure above comes from the
  // change made in its case.
  EXPECT_EQ(failure(lm::verify_inclusion(de, proof_for(de, {other}, 0, 2), root)), "ok");
}

TEST(LocaleJson, Operations) {
  // Members stand in another order than the struct declares and an unknown one is added. Neither
  // may alter the hash, which has to equal the digest pinned for the same leaf built in code.
  const std::string leaf = R"({"signer_identity":"signer@example","target":"app","lang_code":"de",)"
                           R"("files_root":"sha256:00ff","build_id":"b-1","extra":{"any":[1]}})";
  EXPECT_EQ(*lm::locale_leaf_hash_hex(leaf), "65346fc305ceeb8cfc4381cf8d614262a936cbd10a80171f457f3d8aa3137aa5");
  // The array form takes the values in declaration order.
  EXPECT_EQ(*lm::locale_leaf_hash_hex(R"(["app","de","sha256:00ff","b-1","signer@example"])"),
            *lm::locale_leaf_hash_hex(leaf));

  // Object and array forms may be mixed within one list of leaves.
  const std::string two = "[" + leaf + R"(,["app","fr","r","b-1","s"]])";
  const Hash a = lm::leaf_hash(leaf_for("de"));
  const Hash b = lm::leaf_hash(lm::LocaleLeaf{"app", "fr", "r", "b-1", "s"});
  EXPECT_EQ(*lm::locale_merkle_root_hex(two), hex(lm::node_hash(a, b)));

  const std::string proof = R"({"leaf_hash":")" + hex(a) + R"(","lang_code":"de","sibling_hashes":[")" + hex(b) +
                            R"("],"leaf_index":0,"tree_size":2})";
  // The expected root may carry the "sha256:" prefix too. The result is compared as text, so
  // member order and the lack of spaces belong to what callers can rely on.
  EXPECT_EQ(*lm::verify_locale_inclusion_json(leaf, proof, "sha256:" + hex(lm::node_hash(a, b))),
            R"({"lang_code":"de","target":"app","valid":true})");
}

TEST(LocaleJson, Errors) {
  const std::string leaf = R"({"target":"app","lang_code":"de","files_root":"r","build_id":"b","signer_identity":"s"})";
  // This proof agrees with the leaf. A tree of size 1 needs no siblings, so in the last four cases
  // only the expected root decides the result.
  const std::string proof = R"({"leaf_hash":")" + hex(lm::leaf_hash(lm::LocaleLeaf{"app", "de", "r", "b", "s"})) +
                            R"(","lang_code":"de","sibling_hashes":[],"leaf_index":0,"tree_size":1})";
  const std::string root = std::string(64, '0');
  // InvalidInput marks text that cannot be decoded or has the wrong shape, while Failed marks
  // well-formed input whose proof does not verify. Callers can tell the two apart by kind.
  struct Case {
    common::OperationResult<std::string> result;
    std::string_view kind;
    std::string message;
  };
  // Columns count from 1 and point to where the reader noticed the problem. A missing field is
  // known only at the closing brace, here column 70; null in {"target":null} is refused at its
  // last letter, column 14. Bad hex in the expected root is worded differently from bad hex inside
  // a proof and gives a zero-based position.
  const std::vector<Case> cases = {
      {lm::locale_leaf_hash_hex(R"({"target":"a","lang_code":"de","files_root":"r","signer_identity":"s"})"),
       common::OperationError::InvalidInput::kind, "LocaleLeaf decode: missing field `build_id` at line 1 column 70"},
      {lm::locale_leaf_hash_hex(R"(["a","de","r","b"])"), common::OperationError::InvalidInput::kind,
       "LocaleLeaf decode: invalid length 4, expected struct LocaleLeaf with 5 elements at line 1 column 18"},
      {lm::locale_leaf_hash_hex(R"({"target":null})"), common::OperationError::InvalidInput::kind,
       "LocaleLeaf decode: invalid type: null, expected a string at line 1 column 14"},
      {lm::locale_leaf_hash_hex(leaf + " x"), common::OperationError::InvalidInput::kind,
       "LocaleLeaf decode: trailing characters at line 1 column " + std::to_string(leaf.size() + 2)},
      {lm::locale_merkle_root_hex("[]"), common::OperationError::InvalidInput::kind,
       "leaves array must be non-empty (§3.2.1.2 forbids empty trees)"},
      {lm::locale_merkle_root_hex("{}"), common::OperationError::InvalidInput::kind,
       "leaves array decode: invalid type: map, expected a sequence at line 1 column 0"},
      {lm::verify_locale_inclusion_json(leaf,
                                        R"({"leaf_hash":"","lang_code":"de","sibling_hashes":[],)"
                                        R"("leaf_index":-1,"tree_size":1})",
                                        root),
       common::OperationError::InvalidInput::kind,
       "LocaleInclusionProof decode: invalid value: integer `-1`, expected u64 at line 1 column 68"},
      {lm::verify_locale_inclusion_json(leaf,
                                        R"({"leaf_hash":"","lang_code":"de","sibling_hashes":[],)"
                                        R"("leaf_index":1.5,"tree_size":1})",
                                        root),
       common::OperationError::InvalidInput::kind,
       "LocaleInclusionProof decode: invalid type: floating point `1.5`, expected u64 at line 1 column 69"},
      {lm::verify_locale_inclusion_json(leaf, proof, "0g"), common::OperationError::InvalidInput::kind,
       "expected_root_hex hex decode: Invalid character 'g' at position 1"},
      {lm::verify_locale_inclusion_json(leaf, proof, "abc"), common::OperationError::InvalidInput::kind,
       "expected_root_hex hex decode: Odd number of digits"},
      {lm::verify_locale_inclusion_json(leaf, proof, "sha256:" + std::string(62, '0')),
       common::OperationError::InvalidInput::kind, "expected_root_hex must be 32 bytes (64 hex chars), got 31"},
      {lm::verify_locale_inclusion_json(leaf, proof, root), common::OperationError::Failed::kind,
       "locale_inclusion verify failed: locale inclusion proof reconstructed root != expected parent root"},
  };
  for (const auto& c : cases) {
    // The error may be read only if the operation failed, so a success ends the test here.
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

}  // namespace locale_test
