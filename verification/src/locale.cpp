/*
 * Hashes locale manifests into Merkle leaves, combines them into a root and checks that a leaf
 * belongs to a given root. Proof checking rebuilds the root from the leaf's own fields and the
 * sibling hashes, so it must use the same padding and left-right order as merkle_root. The JSON
 * functions at the end wrap these steps, reporting unreadable input as invalid_input and a proof
 * that does not hold as operation_failed.
 */
#include "verification/locale.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "crypto/sha.hpp"

namespace verification::locale_merkle {

namespace {

constexpr std::string_view kHashPrefix = "sha256:";

// Strips one lowercase prefix if present; text without it passes through unchanged, so both
// spellings of a hash are accepted.
std::string_view without_prefix(std::string_view text) {
  if (text.substr(0, kHashPrefix.size()) == kHashPrefix) text.remove_prefix(kHashPrefix.size());
  return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The 0x00 byte marks a leaf, as in the general Merkle hashing. The labels, their order and the
// newlines are all part of the hashed bytes, so changing any of them changes every leaf hash and
// root.
Hash leaf_hash(const LocaleLeaf& leaf) {
  crypto::Sha256 h;
  const std::uint8_t prefix[] = {0x00};
  h.update(prefix);
  h.update("quelm.locale_manifest.v1\ntarget=");
  h.update(leaf.target);
  h.update("\nlocale=");
  h.update(leaf.lang_code);
  h.update("\nfiles_root=");
  h.update(leaf.files_root);
  h.update("\nbuild_id=");
  h.update(leaf.build_id);
  h.update("\nsigner_identity=");
  h.update(leaf.signer_identity);
  return h.finish();
}

CheckResult<Hash> merkle_root(std::span<const Hash> leaf_hashes) {
  if (leaf_hashes.empty()) return integrity_failure("merkle_root called on empty leaf set");
  std::vector<Hash> level(leaf_hashes.begin(), leaf_hashes.end());
  // Pads to a power of two by repeating the last leaf: 5 leaves become 8, with positions 5 to 7
  // equal to leaf 4. A single leaf needs no padding and is itself the root.
  level.resize(std::bit_ceil(level.size()), level.back());
  while (level.size() > 1) {
    // Halving in place works because slot i is written only after slots 2i and 2i+1 are read, and
    // later steps read only higher slots.
    for (std::size_t i = 0; i < level.size() / 2; ++i) level[i] = node_hash(level[2 * i], level[2 * i + 1]);
    level.resize(level.size() / 2);
  }
  return level.front();
}

CheckResult<Hash> decode_hash32(std::string_view text, std::string_view field) {
  const std::string_view digits = without_prefix(text);
  if (digits.size() % 2 != 0)
    return integrity_failure(fmt::format("{}: hex decode failed (hex string odd length ({}))", field, digits.size()));
  auto bytes = common::hex_decode(digits);
  if (!bytes) {
    // Odd length was ruled out above, so a decode failure here means a non-hex character, and the
    // search relies on finding one.
    const char bad = *std::find_if_not(digits.begin(), digits.end(), is_hex_digit);
    return integrity_failure(fmt::format("{}: hex decode failed (invalid hex char: {})", field,
                                         common::quoted_char(static_cast<unsigned char>(bad))));
  }
  if (bytes->size() != Hash{}.size())
    return integrity_failure(fmt::format("{}: expected 32 bytes, got {}", field, bytes->size()));
  Hash out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

CheckResult<void> verify_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                                   const Hash& expected_root) {
  if (proof.lang_code != leaf.lang_code)
    return integrity_failure(
        fmt::format("locale inclusion proof lang_code mismatch: leaf={}, proof={}", leaf.lang_code, proof.lang_code));
  const Hash computed = leaf_hash(leaf);
  auto claimed = decode_hash32(proof.leaf_hash, "leaf_hash");
  if (!claimed) return tl::unexpected(std::move(claimed.error()));
  // The claimed leaf hash must equal the one recomputed from the leaf, and the walk below starts
  // from the recomputed value.
  if (*claimed != computed)
    return integrity_failure("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest");
  // Zero has no set bit, so an empty tree is refused here too.
  if (!std::has_single_bit(proof.tree_size))
    return integrity_failure(fmt::format(
        "locale inclusion proof tree_size not a power of 2 (got {}); padding contract violated", proof.tree_size));
  if (proof.leaf_index >= proof.tree_size)
    return integrity_failure(
        fmt::format("locale inclusion proof leaf_index {} >= tree_size {}", proof.leaf_index, proof.tree_size));
  // For a power of two, the trailing zero count is its log2: a tree of 8 needs exactly 3 siblings,
  // a tree of 1 needs none.
  const auto depth = static_cast<std::size_t>(std::countr_zero(proof.tree_size));
  if (proof.sibling_hashes.size() != depth)
    return integrity_failure(fmt::format("locale inclusion proof sibling count {} != log2(tree_size)={}",
                                         proof.sibling_hashes.size(), depth));
  Hash node = computed;
  std::uint64_t index = proof.leaf_index;
  for (std::size_t i = 0; i < proof.sibling_hashes.size(); ++i) {
    auto sibling = decode_hash32(proof.sibling_hashes[i], fmt::format("sibling_hashes[{}]", i));
    if (!sibling) return tl::unexpected(std::move(sibling.error()));
    // The lowest bit of index tells whether the node is a right child, and so on which side the
    // sibling goes. Index 5 (binary 101) puts the sibling left, then right, then left.
    node = (index & 1) != 0 ? node_hash(*sibling, node) : node_hash(node, *sibling);
    index >>= 1;
  }
  if (node != expected_root)
    return integrity_failure("locale inclusion proof reconstructed root != expected parent root");
  return {};
}

common::OperationResult<std::string> locale_leaf_hash_hex(std::string_view leaf_json) {
  auto leaf = common::json::from_text<LocaleLeaf>(leaf_json);
  if (!leaf) return common::invalid_input("LocaleLeaf decode: " + leaf.error().to_string());
  return common::hex_encode(leaf_hash(*leaf));
}

common::OperationResult<std::string> locale_merkle_root_hex(std::string_view leaves_json) {
  auto leaves = common::json::from_text<std::vector<LocaleLeaf>>(leaves_json);
  if (!leaves) return common::invalid_input("leaves array decode: " + leaves.error().to_string());
  // Caught here so the caller gets invalid_input, and so the result of merkle_root can be
  // dereferenced without a check.
  if (leaves->empty()) return common::invalid_input("leaves array must be non-empty (§3.2.1.2 forbids empty trees)");
  std::vector<Hash> hashes;
  hashes.reserve(leaves->size());
  for (const auto& leaf : *leaves) hashes.push_back(leaf_hash(leaf));
  auto root = merkle_root(hashes);
  return common::hex_encode(*root);  // non-empty, so merkle_root succeeded
}

common::OperationResult<std::string> verify_locale_inclusion_json(std::string_view leaf_json,
                                                                  std::string_view proof_json,
                                                                  std::string_view expected_root_hex) {
  auto leaf = common::json::from_text<LocaleLeaf>(leaf_json);
  if (!leaf) return common::invalid_input("LocaleLeaf decode: " + leaf.error().to_string());
  auto proof = common::json::from_text<LocaleInclusionProof>(proof_json);
  if (!proof) return common::invalid_input("LocaleInclusionProof decode: " + proof.error().to_string());
  // Decoded here rather than through decode_hash32, so that a malformed root counts as
  // invalid_input, not as a failed proof.
  auto root_bytes = common::hex_decode(without_prefix(expected_root_hex));
  if (!root_bytes) return common::invalid_input("expected_root_hex hex decode: " + root_bytes.error().message());
  if (root_bytes->size() != Hash{}.size())
    return common::invalid_input(
        fmt::format("expected_root_hex must be 32 bytes (64 hex chars), got {}", root_bytes->size()));
  Hash root;
  std::copy(root_bytes->begin(), root_bytes->end(), root.begin());
  if (auto ok = verify_inclusion(*leaf, *proof, root); !ok)
    return common::operation_failed("locale_inclusion verify failed: " + ok.error().detail);
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  w.key("lang_code");
  w.string(leaf->lang_code);
  w.key("target");
  w.string(leaf->target);
  w.key("valid");
  // Reached only after verification succeeds; a failed proof returns an error, so this field is
  // never false.
  w.boolean(true);
  w.end_object();
  return out;
}

}  // namespace verification::locale_merkle
