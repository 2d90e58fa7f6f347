// Append-only transparency log in the manner of RFC 6962: an incremental
// level store, subtree roots, inclusion paths and consistency proofs, the
// bytes a signed tree head's signature covers, and the log's JSON records.
//
//   transparency::LevelStore log;
//   for (const auto& chunk_digest : chunks) transparency::append_leaf(log, transparency::leaf_hash(chunk_digest));
//   auto root = log.root();                         // RFC 6962 tree hash
//   auto path = transparency::inclusion_path(log, 2);
//   auto proof = transparency::consistency_proof(log, 3, log.size());
//
// The store is plain data: callers serialize appends against readers.
//
// The store owns its level vectors; the proofs returned and the JSON records
// are values the caller owns, and the reader-side checks borrow their hashes
// for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error_cases.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_fixed_bytes.hpp"
#include "common/time.hpp"
#include "crypto/hybrid_signature.hpp"
#include "verification/integrity_error.hpp"
#include "verification/merkle.hpp"

namespace verification::transparency {

using merkle::Hash;
using merkle::leaf_hash;
using merkle::node_hash;

// Level 0 holds the leaf hashes in append order, level i+1 the parents of
// level i; an odd level passes its last node up unchanged. The top level
// holds the root alone. An empty log has no levels.
struct LevelStore {
  std::vector<std::vector<Hash>> levels;

  std::uint64_t size() const noexcept { return levels.empty() ? 0 : levels.front().size(); }
  // The RFC 6962 tree hash of all leaves; none for an empty log.
  std::optional<Hash> root() const;
};

void append_leaf(LevelStore& store, const Hash& leaf_hash);

// Root of `count` leaves from `start` (32 zero bytes for none). The range
// must lie inside the store.
Hash subtree_root(const LevelStore& store, std::uint64_t start, std::uint64_t count);

// One step of an inclusion path: the sibling's hash and whether it lies to
// the right of the running node.
struct PathEntry {
  bool is_right = false;
  Hash hash{};
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

// The audit path of leaf `index` (below size()) for the store's current size,
// from the leaf upward; levels where the node has no sibling add nothing.
std::vector<PathEntry> inclusion_path(const LevelStore& store, std::uint64_t index);

// RFC 6962 SUBPROOF(old_size, D[0:new_size], true); 1 <= old_size <= new_size <= size().
std::vector<Hash> consistency_proof(const LevelStore& store, std::uint64_t old_size, std::uint64_t new_size);

// The bytes a tree head's signature covers (little-endian): u32 length of
// log_id (saturating at 0xFFFFFFFF), log_id, u64 tree_size, the root, i64
// seconds since the epoch, u32 nanoseconds.
std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash& root_hash,
                                            const common::UtcTime& timestamp);

// Reader-side checks (RFC 9162 sections 2.1.3.2 and 2.1.4.2) over hashes as
// received: every hash must be 32 bytes except that equal sizes only compare
// the two roots. The error names what did not hold.
CheckResult<void> verify_inclusion(std::uint64_t leaf_index, std::uint64_t tree_size,
                                   std::span<const std::uint8_t> leaf_hash,
                                   std::span<const std::span<const std::uint8_t>> proof,
                                   std::span<const std::uint8_t> root);
CheckResult<void> verify_consistency(std::uint64_t old_size, std::uint64_t new_size,
                                     std::span<const std::span<const std::uint8_t>> proof,
                                     std::span<const std::uint8_t> old_root, std::span<const std::uint8_t> new_root);

// ---------------------------------------------------------------------------
// Errors of the log.

namespace transparency_error {
// "transparency storage error: {detail}"
struct Storage {
  static constexpr std::string_view kind = "Storage";
  std::string detail;
  std::string message() const;
};
// "leaf serialization failed: {detail}"
struct LeafSerialization {
  static constexpr std::string_view kind = "LeafSerialization";
  std::string detail;
  std::string message() const;
};
// "index {index} out of range (tree_size={tree_size})"
struct IndexOutOfRange {
  static constexpr std::string_view kind = "IndexOutOfRange";
  std::uint64_t index;
  std::uint64_t tree_size;
  std::string message() const;
};
// "invalid consistency-proof range: from={from} to={to} (tree_size={tree_size})"
struct InvalidConsistencyRange {
  static constexpr std::string_view kind = "InvalidConsistencyRange";
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t tree_size;
  std::string message() const;
};
// "STH signing failed: {detail}"
struct Signing {
  static constexpr std::string_view kind = "Signing";
  std::string detail;
  std::string message() const;
};
// "witness consistency proof invalid: {detail}"
struct WitnessConsistency {
  static constexpr std::string_view kind = "WitnessConsistency";
  std::string detail;
  std::string message() const;
};
}  // namespace transparency_error

class TransparencyError
    : public common::ErrorCases<transparency_error::Storage, transparency_error::LeafSerialization,
                                transparency_error::IndexOutOfRange, transparency_error::InvalidConsistencyRange,
                                transparency_error::Signing, transparency_error::WitnessConsistency> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---------------------------------------------------------------------------
// JSON records. Hashes are arrays of 32 integers; members are written in
// declaration order and never left out.

using HashCodec = common::json::FixedBytesCodec<32>;
using HashListCodec = common::json::FixedBytesListCodec<32>;

// A path entry on the wire: [is_right, hash].
struct PathEntryCodec {
  static common::json::Result<void> read(common::json::Reader& r, PathEntry& out);
  static common::json::Result<void> read(const common::json::Value& v, PathEntry& out);
  template <class W>
  static void write(W& w, const PathEntry& e) {
    w.begin_array();
    w.boolean(e.is_right);
    HashCodec::write(w, e.hash);
    w.end_array();
  }
};

struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  Hash prior_root_hash{};
  std::vector<Hash> consistency_path;

  friend bool operator==(const WitnessConsistencyProof&, const WitnessConsistencyProof&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<WitnessConsistencyProof>(
        "WitnessConsistencyProof", field("prior_tree_size", &WitnessConsistencyProof::prior_tree_size),
        field<HashCodec>("prior_root_hash", &WitnessConsistencyProof::prior_root_hash),
        field<HashListCodec>("consistency_path", &WitnessConsistencyProof::consistency_path));
    return r;
  }
};

struct WitnessSignature {
  std::string witness_id;
  crypto::HybridSignature signature;
  WitnessConsistencyProof consistency_proof;

  friend bool operator==(const WitnessSignature&, const WitnessSignature&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<WitnessSignature>("WitnessSignature", field("witness_id", &WitnessSignature::witness_id),
                                 field("signature", &WitnessSignature::signature),
                                 field("consistency_proof", &WitnessSignature::consistency_proof));
    return r;
  }
};

struct SignedTreeHead {
  std::string log_id;
  std::uint64_t tree_size = 0;
  Hash root_hash{};
  common::UtcTime timestamp;
  crypto::HybridSignature signature;
  std::vector<WitnessSignature> witness_signatures;  // absent on reading: empty

  // The bytes the producer's signature covers.
  std::vector<std::uint8_t> signing_bytes() const { return sth_signing_bytes(log_id, tree_size, root_hash, timestamp); }

  friend bool operator==(const SignedTreeHead&, const SignedTreeHead&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<SignedTreeHead>(
        "SignedTreeHead", field("log_id", &SignedTreeHead::log_id), field("tree_size", &SignedTreeHead::tree_size),
        field<HashCodec>("root_hash", &SignedTreeHead::root_hash), field("timestamp", &SignedTreeHead::timestamp),
        field("signature", &SignedTreeHead::signature),
        field("witness_signatures", &SignedTreeHead::witness_signatures).with_default(std::vector<WitnessSignature>{}));
    return r;
  }
};

struct MerkleProof {
  std::uint64_t entry_index = 0;
  Hash leaf_hash{};
  std::vector<PathEntry> siblings;
  Hash root{};

  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<MerkleProof>("MerkleProof", field("entry_index", &MerkleProof::entry_index),
                            field<HashCodec>("leaf_hash", &MerkleProof::leaf_hash),
                            field<VectorOf<PathEntry, PathEntryCodec>>("siblings", &MerkleProof::siblings),
                            field<HashCodec>("root", &MerkleProof::root));
    return r;
  }
};

struct ConsistencyProof {
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  std::vector<Hash> proof_hashes;

  friend bool operator==(const ConsistencyProof&, const ConsistencyProof&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<ConsistencyProof>("ConsistencyProof", field("old_tree_size", &ConsistencyProof::old_tree_size),
                                 field("new_tree_size", &ConsistencyProof::new_tree_size),
                                 field<HashListCodec>("proof_hashes", &ConsistencyProof::proof_hashes));
    return r;
  }
};

}  // namespace verification::transparency

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<verification::transparency::WitnessConsistencyProof>;
extern template struct common::json::RecordCodec<verification::transparency::WitnessSignature>;
extern template struct common::json::RecordCodec<verification::transparency::SignedTreeHead>;
extern template struct common::json::RecordCodec<verification::transparency::MerkleProof>;
extern template struct common::json::RecordCodec<verification::transparency::ConsistencyProof>;
