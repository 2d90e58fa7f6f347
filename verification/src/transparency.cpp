/*
 * Keeps a Merkle tree of leaf hashes as a stack of levels, derives inclusion and consistency
 * proofs from it, and checks such proofs without the tree. append_leaf maintains the levels, with
 * leaf hashes at level 0 and a single root at the top, and the proof builders read them through
 * subtree_root or directly. The verifiers take just sizes, hashes and roots, and replay the climb
 * with two positions that shift right once per level. The builders do no range checks, so callers
 * must pass indexes and sizes that fit the store.
 */
#include "verification/transparency.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace verification::transparency {

namespace {

// Largest power of two strictly below n (n >= 2).
std::uint64_t split_point(std::uint64_t n) { return std::bit_floor(n - 1); }

// Needs 1 <= m <= count. Hashes are pushed after the recursion returns, so the deepest comes
// first, the order verify_consistency consumes. For m = 3 and count = 7 the output is leaf 2, leaf
// 3, the root of leaves 0-1 and the root of leaves 4-6.
void subproof(const LevelStore& store, std::uint64_t m, std::uint64_t start, std::uint64_t count, bool complete,
              std::vector<Hash>& out) {
  if (m == count) {
    // While complete is true the range starts at leaf 0 and is the old tree itself, whose root the
    // verifier already holds, so it is left out.
    if (!complete) out.push_back(subtree_root(store, start, count));
    return;
  }
  const std::uint64_t k = split_point(count);
  if (m <= k) {
    subproof(store, m, start, k, complete, out);
    out.push_back(subtree_root(store, start + k, count - k));
  } else {
    subproof(store, m - k, start + k, count - k, false, out);
    out.push_back(subtree_root(store, start, k));
  }
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  // Shifting puts the lowest byte first on any host: a 32-bit 0x01020304 becomes 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

bool is_hash(std::span<const std::uint8_t> bytes) { return bytes.size() == Hash{}.size(); }

// Copies a full hash without looking at the length, so is_hash must have accepted the bytes first.
Hash as_hash(std::span<const std::uint8_t> bytes) {
  Hash h;
  std::memcpy(h.data(), bytes.data(), h.size());
  return h;
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kPair = "a tuple of size 2";

}  // namespace

std::optional<Hash> LevelStore::root() const {
  if (levels.empty()) return std::nullopt;
  return levels.back().front();
}

// Rebuilds just the right edge, one entry per level. Adding a third leaf turns level 1 into the
// pair hash and the carried leaf 2, then adds level 2 with their parent as the new root.
void append_leaf(LevelStore& store, const Hash& leaf_hash) {
  auto& levels = store.levels;
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(leaf_hash);
  for (std::size_t i = 1;; ++i) {
    const std::size_t c = levels[i - 1].size();
    if (c < 2) {
      levels.resize(i);
      return;
    }
    // Must run before the references below are taken, because growing levels can move the inner
    // vectors.
    if (levels.size() <= i) levels.emplace_back();
    const auto& below = levels[i - 1];
    auto& level = levels[i];
    // An odd last node has no sibling and moves up unhashed. The resize in both branches first
    // drops the entry that the previous append left provisional: for c = 4, one entry stays and
    // the second is computed anew.
    if (c % 2 == 1) {
      level.resize((c - 1) / 2);
      level.push_back(below.back());
    } else {
      level.resize(c / 2 - 1);
      level.push_back(node_hash(below[c - 2], below[c - 1]));
    }
  }
}

Hash subtree_root(const LevelStore& store, std::uint64_t start, std::uint64_t count) {
  if (count == 0) return Hash{};
  if (count == 1) return store.levels[0][start];
  // A full, aligned range is one stored node. The leaf count check matters because a right-edge
  // entry may be a carried node: with three leaves, levels[1][1] is leaf 2, not the parent of
  // leaves 2 and 3.
  if (std::has_single_bit(count) && start % count == 0) {
    const auto level = static_cast<std::size_t>(std::countr_zero(count));
    if (store.levels.size() > level && store.levels[level].size() > start / count &&
        store.levels[0].size() >= start + count)
      return store.levels[level][start / count];
  }
  // Other ranges split as the tree does. Leaves 4-6 give k = 2, so the result joins levels[1][2]
  // with leaf 6.
  const std::uint64_t k = split_point(count);
  return node_hash(subtree_root(store, start, k), subtree_root(store, start + k, count - k));
}

std::vector<PathEntry> inclusion_path(const LevelStore& store, std::uint64_t index) {
  std::vector<PathEntry> path;
  for (std::size_t level = 0; level + 1 < store.levels.size(); ++level) {
    const std::uint64_t sibling = index ^ 1;
    // A missing sibling means the node was carried up, so that level adds no entry. With index 2
    // of three leaves, level 0 adds nothing and level 1 adds the left sibling with the flag false.
    if (sibling < store.levels[level].size()) path.push_back(PathEntry{index % 2 == 0, store.levels[level][sibling]});
    index >>= 1;
  }
  return path;
}

// Equal sizes give an empty proof, which verify_consistency requires in that case.
std::vector<Hash> consistency_proof(const LevelStore& store, std::uint64_t old_size, std::uint64_t new_size) {
  std::vector<Hash> proof;
  subproof(store, old_size, 0, new_size, true, proof);
  return proof;
}

// Order, widths and byte order are part of what gets signed, so changing one of them makes
// existing signatures fail to verify. The length prefix marks where the id ends.
std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash& root_hash,
                                            const common::UtcTime& timestamp) {
  std::vector<std::uint8_t> out;
  out.reserve(56 + log_id.size());
  const std::uint64_t id_length = log_id.size();
  // The prefix saturates instead of wrapping: a length of 2^32 is written as 4294967295, where a
  // plain cast would give 0.
  put_le(out, static_cast<std::uint32_t>(id_length >= std::numeric_limits<std::uint32_t>::max()
                                             ? std::numeric_limits<std::uint32_t>::max()
                                             : id_length));
  out.insert(out.end(), log_id.begin(), log_id.end());
  put_le(out, tree_size);
  out.insert(out.end(), root_hash.begin(), root_hash.end());
  put_le(out, timestamp.seconds);
  put_le(out, timestamp.nanos);
  return out;
}

CheckResult<void> verify_inclusion(std::uint64_t leaf_index, std::uint64_t tree_size,
                                   std::span<const std::uint8_t> leaf_hash,
                                   std::span<const std::span<const std::uint8_t>> proof,
                                   std::span<const std::uint8_t> root) {
  // Also turns away an empty tree, so tree_size - 1 below cannot wrap.
  if (leaf_index >= tree_size)
    return integrity_failure(fmt::format("inclusion proof leaf index {} >= tree size {}", leaf_index, tree_size));
  if (!is_hash(leaf_hash) || !is_hash(root)) return integrity_failure("inclusion proof hash is not 32 bytes");
  std::uint64_t fn = leaf_index;
  std::uint64_t sn = tree_size - 1;
  Hash r = as_hash(leaf_hash);
  for (const auto& p : proof) {
    if (sn == 0) return integrity_failure("inclusion proof has too many hashes");
    if (!is_hash(p)) return integrity_failure("inclusion proof hash is not 32 bytes");
    // fn is the node's position in its level and sn the last position there. An odd node, or a
    // last one that still has a proof hash, takes its sibling on the left. Leaf 2 of 3 starts with
    // fn = sn = 2 and needs one hash.
    if ((fn & 1) != 0 || fn == sn) {
      r = node_hash(as_hash(p), r);
      // Skips the levels where this node was carried up without a sibling.
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = node_hash(r, as_hash(p));
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return integrity_failure("inclusion proof has too few hashes");
  if (!equal_bytes(r, root)) return integrity_failure("inclusion proof does not reproduce the root");
  return {};
}

CheckResult<void> verify_consistency(std::uint64_t old_size, std::uint64_t new_size,
                                     std::span<const std::span<const std::uint8_t>> proof,
                                     std::span<const std::uint8_t> old_root, std::span<const std::uint8_t> new_root) {
  if (old_size == 0) return integrity_failure("consistency proof from an empty tree");
  if (old_size > new_size)
    return integrity_failure(fmt::format("consistency proof old size {} > new size {}", old_size, new_size));
  if (old_size == new_size) {
    if (!proof.empty()) return integrity_failure("consistency proof between equal sizes must be empty");
    if (!equal_bytes(old_root, new_root)) return integrity_failure("consistency proof roots differ at equal sizes");
    return {};
  }
  if (proof.empty()) return integrity_failure("consistency proof is empty");
  if (!is_hash(old_root) || !is_hash(new_root)) return integrity_failure("consistency proof hash is not 32 bytes");
  for (const auto& p : proof)
    if (!is_hash(p)) return integrity_failure("consistency proof hash is not 32 bytes");

  std::size_t next = 0;
  Hash first;
  // Mirrors the omission in subproof: an old tree of power-of-two size is one complete subtree, so
  // its root is the starting hash and is not in the proof.
  if (std::has_single_bit(old_size)) {
    first = as_hash(old_root);
  } else {
    first = as_hash(proof[0]);
    next = 1;
  }
  std::uint64_t fn = old_size - 1;
  std::uint64_t sn = new_size - 1;
  // Climbs to the level of the starting hash. Sizes 4 and 7 start at 3 and 6 and end at 0 and 1.
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = first;
  Hash sr = first;
  for (; next < proof.size(); ++next) {
    if (sn == 0) return integrity_failure("consistency proof has too many hashes");
    const Hash c = as_hash(proof[next]);
    // A left sibling belongs to both trees and goes into both roots; a right sibling lies beyond
    // the old tree and goes into sr alone.
    if ((fn & 1) != 0 || fn == sn) {
      fr = node_hash(c, fr);
      sr = node_hash(c, sr);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = node_hash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return integrity_failure("consistency proof has too few hashes");
  if (!equal_bytes(fr, old_root)) return integrity_failure("consistency proof does not reproduce the old root");
  if (!equal_bytes(sr, new_root)) return integrity_failure("consistency proof does not reproduce the new root");
  return {};
}

std::string TransparencyError::message() const { return common::case_message(*this); }

namespace transparency_error {

std::string Storage::message() const { return fmt::format("transparency storage error: {}", detail); }

std::string LeafSerialization::message() const { return fmt::format("leaf serialization failed: {}", detail); }

std::string IndexOutOfRange::message() const {
  return fmt::format("index {} out of range (tree_size={})", index, tree_size);
}

std::string InvalidConsistencyRange::message() const {
  return fmt::format("invalid consistency-proof range: from={} to={} (tree_size={})", from, to, tree_size);
}

std::string Signing::message() const { return fmt::format("STH signing failed: {}", detail); }

std::string WitnessConsistency::message() const { return fmt::format("witness consistency proof invalid: {}", detail); }

}  // namespace transparency_error

common::json::Result<void> PathEntryCodec::read(common::json::Reader& r, PathEntry& out) {
  namespace json = common::json;
  auto token = r.peek();
  if (!token) return tl::unexpected(std::move(token.error()));
  if (*token != json::Token::array) return tl::unexpected(r.invalid_type_here(kPair));
  if (auto begun = r.begin_array(); !begun) return begun;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return tl::unexpected(r.fix(json::invalid_length(i, kPair)));
    auto element = i == 0 ? json::Codec<bool>::read(r, out.is_right) : HashCodec::read(r, out.hash);
    if (!element) return tl::unexpected(r.fail_in_array(std::move(element.error())));
  }
  // The reader has to be asked once more after the second element, both to consume the closing
  // bracket and to refuse a third element.
  auto more = r.next_element();
  if (!more) return tl::unexpected(std::move(more.error()));
  if (*more) return tl::unexpected(r.error_next(json::Syntax::trailing_characters));
  return {};
}

common::json::Result<void> PathEntryCodec::read(const common::json::Value& v, PathEntry& out) {
  namespace json = common::json;
  const json::Array* elements = v.if_array();
  if (!elements) return tl::unexpected(json::invalid_type(v.unexpected(), kPair));
  // The length is settled before indexing, so a wrong length leaves out untouched.
  if (elements->size() < 2) return tl::unexpected(json::invalid_length(elements->size(), kPair));
  if (elements->size() > 2) return tl::unexpected(json::invalid_length(elements->size(), "fewer elements in array"));
  if (auto e = json::Codec<bool>::read((*elements)[0], out.is_right); !e) return e;
  return HashCodec::read((*elements)[1], out.hash);
}

}  // namespace verification::transparency
