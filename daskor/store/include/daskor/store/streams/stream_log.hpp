// A stream's RFC 6962 transparency log as the store keeps it: its leaves are
// the stream's chunk hashes in seq order (leaf hash SHA-256(0x00 || chunk
// hash)), and the store keeps every complete subtree root as the stream
// grows (federation_stream_tree), so that a root, an inclusion path or a
// consistency proof of any size reads O(log n) nodes in one query instead of
// every chunk hash.
//
//   auto log = open_stream_log(db, "s1");                // the stream's head row
//   if (!log) return log.error();
//   auto proof = log->read<MerkleProof>(db, [&](const NodeLookup& nodes) {
//     return inclusion_proof(nodes, 2, 5);
//   });
//
// The computations below take a NodeLookup that answers complete subtree
// roots only: node {level, index} covers leaves index * 2^level up to
// (index + 1) * 2^level - 1. Their control flow does not depend on the hashes
// they read, which is what lets StreamLog::read run a computation once to
// learn the nodes it needs, fetch them together, and run it again.
//
// A stream whose chunks predate the kept log (chunks, no head row) is read
// from its chunk hashes, built in memory; its log is written on its next
// append (append_stream_leaf).
//
// Thread-safety: the functions are pure; a StreamLog is a value used with the
// Db it was opened on.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "daskor/db/db.hpp"
#include "daskor/errors.hpp"
#include "verification/transparency.hpp"

namespace daskor::store {

using StreamHash = verification::transparency::Hash;

template <class T>
using StreamLogResult = common::Result<T, BlobStorageError>;

struct NodeKey {
  std::uint64_t level = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const NodeKey&, const NodeKey&) = default;
};

// The root of a complete subtree.
using NodeLookup = std::function<StreamHash(NodeKey)>;

// The RFC 6962 tree hash of `count` leaves from `start` (32 zero bytes for
// none). `start` must be a multiple of the largest power of two not above
// `count`, as every range of the log's own recursion is.
StreamHash range_root(const NodeLookup& nodes, std::uint64_t start, std::uint64_t count);

// The audit path of `leaf_index` in the tree of the first `tree_size` leaves
// (leaf_index < tree_size), from the leaf upward: at each level the sibling of
// the running node when it has one, flagged true when it lies to the right.
verification::transparency::MerkleProof inclusion_proof(const NodeLookup& nodes, std::uint64_t leaf_index,
                                                        std::uint64_t tree_size);

// RFC 6962 PROOF(from, D[to]) for 1 <= from <= to; empty when from == to.
std::vector<StreamHash> consistency_hashes(const NodeLookup& nodes, std::uint64_t from, std::uint64_t to);

// The subtree roots that appending the leaf at `leaf_index` completes, the
// leaf itself first: each is the node hash of the complete subtree to its
// left, read through `nodes`, and the one below it.
std::vector<std::pair<NodeKey, StreamHash>> nodes_completed_by(const NodeLookup& nodes, std::uint64_t leaf_index,
                                                               const StreamHash& leaf_hash);

// The nodes compute(nodes) reads, learnt by running it over zero hashes.
template <class Compute>
std::vector<NodeKey> nodes_read_by(Compute&& compute) {
  std::vector<NodeKey> wanted;
  const NodeLookup recorder = [&wanted](NodeKey key) {
    wanted.push_back(key);
    return StreamHash{};
  };
  (void)compute(recorder);
  return wanted;
}

// The kept state of one stream's log.
struct StreamHead {
  std::uint64_t leaf_count = 0;
  std::int64_t last_seq = -1;  // -1 before the first append
};

// The stream's head row, none when the stream has no kept log; with `lock`,
// held until the caller's transaction ends. A negative stored count is a
// Backend error "stream log: negative leaf_count".
StreamLogResult<std::optional<StreamHead>> read_stream_head(db::Db& db, std::string_view stream_id, bool lock);

// A stream's log opened for reading on one Db.
class StreamLog {
 public:
  std::uint64_t leaf_count() const noexcept { return leaf_count_; }

  // compute(nodes) over the stored nodes: run once to collect the nodes it
  // reads, which are then fetched in one statement, and once over them.
  // Backend "stream log nodes: {}" when the fetch fails or a node is
  // missing or not 32 bytes.
  template <class T, class Compute>
  StreamLogResult<T> read(db::Db& db, Compute&& compute) const {
    auto lookup = lookup_for(db, memory_ ? std::vector<NodeKey>() : nodes_read_by(compute));
    if (!lookup) return common::make_unexpected(std::move(lookup).error());
    return compute(*lookup);
  }

 private:
  friend StreamLogResult<StreamLog> open_stream_log(db::Db& db, std::string_view stream_id);
  StreamLogResult<NodeLookup> lookup_for(db::Db& db, std::vector<NodeKey> wanted) const;

  std::string stream_id_;
  std::uint64_t leaf_count_ = 0;
  // A stream whose log is not kept: its levels over every chunk hash.
  std::optional<verification::transparency::LevelStore> memory_;
};

// Opens the stream's log: the kept one when the stream has a head row, else
// one built from its chunk hashes ("load stream chunk hashes: {}" and the
// 32-byte column check of load_stream_chunk_hashes). An unknown stream is an
// empty log.
StreamLogResult<StreamLog> open_stream_log(db::Db& db, std::string_view stream_id);

// Inside the caller's transaction, after the head row was read (and, on
// PostgreSQL, locked): writes the nodes that leaf `leaf_index` completes.
// Backend "stream log append: {}".
StreamLogResult<void> append_stream_leaf(db::Db& db, std::string_view stream_id, std::uint64_t leaf_index,
                                         const StreamHash& chunk_sha);

// Inside the caller's transaction: writes the kept log, head row and epoch
// counts of a stream whose chunks predate them, from its chunk rows. The
// head row of the stream must not exist yet. Backend "stream log rebuild: {}".
StreamLogResult<StreamHead> rebuild_stream_log(db::Db& db, std::string_view stream_id);

}  // namespace daskor::store
