/*
 * Keeps an append-only Merkle tree over each stream's chunks and derives roots and proofs from it.
 * Only complete subtrees are stored, keyed by level and index, and range_root combines them for
 * any other size. The tree functions see nodes only through a NodeLookup, so the same code runs on
 * database rows or on a tree in memory. Appending fetches the nodes it needs and inserts those the
 * new leaf completes. A stream with no head row is computed in memory by open_stream_log, while
 * rebuild_stream_log writes its nodes, head and epoch counts.
 */
#include "daskor/store/streams/stream_log.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/streams/stream_rows.hpp"

namespace daskor::store {

namespace stream_log_rows {

// read_stream_head may add FOR UPDATE to the end of this text, so it must stay a plain SELECT with
// nothing after the WHERE clause that would clash.
constexpr std::string_view kHead =
    "SELECT leaf_count, last_seq FROM vistrel.federation_stream_heads WHERE stream_id = $1";
constexpr std::string_view kInsertNode =
    "INSERT INTO vistrel.federation_stream_tree (stream_id, level, idx, hash) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kInsertHead =
    "INSERT INTO vistrel.federation_stream_heads (stream_id, leaf_count, last_seq) VALUES ($1, $2, $3)";
constexpr std::string_view kLastSeq =
    "SELECT seq FROM vistrel.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kEpochCounts =
    "SELECT epoch, COUNT(*) AS chunk_count FROM vistrel.federation_stream_chunks WHERE stream_id = $1 GROUP BY epoch";
constexpr std::string_view kInsertEpochCount =
    "INSERT INTO vistrel.federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES ($1, $2, $3)";

BlobStorageError backend(std::string text) { return BlobStorageError::Backend{std::move(text)}; }

template <class T>
StreamLogResult<T> fail(std::string text) {
  return common::make_unexpected(backend(std::move(text)));
}

// The largest power of two below `count` (count >= 2).
std::uint64_t split_point(std::uint64_t count) { return std::bit_floor(count - 1); }

// Collects the hashes that link the first m leaves of the range [start, start + n) to the whole
// range. `whole` stays true while the m leaves still begin at leaf 0 and so may be the entire old
// tree, whose root the verifier already has; it is then left out. From 3 to 7 leaves the output is
// leaf 2, leaf 3, the root of leaves 0-1 and the root of leaves 4-6, in that order.
void subproof(const NodeLookup& nodes, std::uint64_t m, std::uint64_t start, std::uint64_t n, bool whole,
              std::vector<StreamHash>& out) {
  if (m == n) {
    if (!whole) out.push_back(range_root(nodes, start, n));
    return;
  }
  // Strictly below n, so both halves are non-empty and the recursion ends: 7 and 8 both split at
  // 4.
  const std::uint64_t k = split_point(n);
  if (m <= k) {
    subproof(nodes, m, start, k, whole, out);
    out.push_back(range_root(nodes, start + k, n - k));
  } else {
    // The old leaves now end inside the right half, so that part is no longer the old tree as a
    // whole and its hash must be included.
    subproof(nodes, m - k, start + k, n - k, false, out);
    out.push_back(range_root(nodes, start, k));
  }
}

// The stored nodes among `keys`, fetched in one statement.
common::Result<std::map<NodeKey, StreamHash>, std::string> fetch_nodes(db::Db& db, std::string_view stream_id,
                                                                       std::vector<NodeKey> keys) {
  // Sorting brings equal keys together for unique(), so a key asked for twice is bound and joined
  // once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::map<NodeKey, StreamHash> found;
  // An empty VALUES list is not valid SQL, so there is nothing to send.
  if (keys.empty()) return found;
  db::SqlValues values;
  // Bound first because the statement refers to the stream as $1; the keys take the placeholders
  // after it.
  values.text(std::string(stream_id));
  std::string wanted;
  for (const auto& key : keys) {
    if (!wanted.empty()) wanted += ", ";
    const auto level = values.int64(static_cast<std::int64_t>(key.level));
    const auto index = values.int64(static_cast<std::int64_t>(key.index));
    wanted += fmt::format("({}, {})", level, index);
  }
  // The wanted keys drive the join, each one a primary-key look-up.
  const auto sql = fmt::format(
      "SELECT t.level, t.idx, t.hash FROM (VALUES {}) AS w JOIN vistrel.federation_stream_tree t "
      "ON t.stream_id = $1 AND t.level = w.column1 AND t.idx = w.column2",
      wanted);
  // Holds a malformed row's description apart from the query's own error, which is why both are
  // checked after the query.
  std::optional<std::string> bad;
  auto ran = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
    db::DbColumns columns(row);
    std::int64_t level = 0;
    std::int64_t index = 0;
    std::vector<std::uint8_t> hash;
    columns.int64("level", level);
    columns.int64("idx", index);
    columns.blob("hash", hash);
    if (columns.failed()) return common::make_unexpected(*columns.error());
    auto stored = stream_hash_from_column(hash);
    if (!stored || level < 0 || index < 0) {
      bad = fmt::format("node ({}, {}) holds {} bytes", level, index, hash.size());
      return false;
    }
    found.emplace(NodeKey{static_cast<std::uint64_t>(level), static_cast<std::uint64_t>(index)}, *stored);
    return true;
  });
  if (!ran) return common::make_unexpected(ran.error().message());
  if (bad) return common::make_unexpected(std::move(*bad));
  // The join simply leaves out keys that have no row. Without this check a gap in the stored tree
  // would go unnoticed and lead to a wrong hash.
  for (const auto& key : keys) {
    if (!found.contains(key))
      return common::make_unexpected(
          fmt::format("node ({}, {}) of stream {} is missing", key.level, key.index, stream_id));
  }
  return found;
}

// Runs one INSERT per node and stops at the first failure. No transaction is opened here, so
// undoing the nodes already written is up to the caller.
db::DbResult<void> insert_nodes(db::Db& db, std::string_view stream_id,
                                const std::vector<std::pair<NodeKey, StreamHash>>& nodes) {
  for (const auto& [key, hash] : nodes) {
    db::SqlValues values;
    values.text(std::string(stream_id));
    values.int64(static_cast<std::int64_t>(key.level));
    values.int64(static_cast<std::int64_t>(key.index));
    values.blob(hash);
    if (auto inserted = db.execute(kInsertNode, values); !inserted)
      return common::make_unexpected(std::move(inserted).error());
  }
  return {};
}

}  // namespace stream_log_rows

// Gives the Merkle root of `count` leaves from `start`. A power-of-two range is one stored node,
// which requires start to be a multiple of count: leaves 4-7 are level 2, index 1. Other sizes
// split at the largest power of two, so leaves 0-6 combine nodes (2, 0), (1, 2) and (0, 6). A
// count of zero gives an all-zero hash.
StreamHash range_root(const NodeLookup& nodes, std::uint64_t start, std::uint64_t count) {
  if (count == 0) return StreamHash{};
  if (std::has_single_bit(count)) {
    const auto level = static_cast<std::uint64_t>(std::countr_zero(count));
    return nodes(NodeKey{level, start >> level});
  }
  const std::uint64_t k = std::bit_floor(count);
  return verification::transparency::node_hash(range_root(nodes, start, k), range_root(nodes, start + k, count - k));
}

// Walks from the leaf to the root and records the sibling at each level; leaf_index must be below
// tree_size. For leaf 4 of 7 the siblings are leaf 5 on the right, leaf 6 on the right, and the
// root of leaves 0-3 on the left.
verification::transparency::MerkleProof inclusion_proof(const NodeLookup& nodes, std::uint64_t leaf_index,
                                                        std::uint64_t tree_size) {
  verification::transparency::MerkleProof proof;
  proof.entry_index = leaf_index;
  proof.leaf_hash = nodes(NodeKey{0, leaf_index});
  // A level of `width` nodes: node j covers leaves j * 2^level onward, the
  // last one cut short by the tree's size (it is carried up unchanged).
  std::uint64_t width = tree_size;
  for (std::uint64_t level = 0; width > 1; ++level, width = (width + 1) / 2) {
    const std::uint64_t sibling = (leaf_index >> level) ^ 1;
    // At the tree's right edge a node may have no sibling and goes up unchanged, so the level adds
    // nothing: leaf 6 of 7 has none at level 0.
    if (sibling >= width) continue;
    const std::uint64_t start = sibling << level;
    // The last node of a level may cover fewer than 2^level leaves. With 7 leaves, sibling 3 at
    // level 1 starts at leaf 6 and covers one leaf, not two.
    const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t{1} << level, tree_size - start);
    proof.siblings.push_back({(sibling & 1) == 1, range_root(nodes, start, count)});
  }
  proof.root = range_root(nodes, 0, tree_size);
  return proof;
}

std::vector<StreamHash> consistency_hashes(const NodeLookup& nodes, std::uint64_t from, std::uint64_t to) {
  std::vector<StreamHash> out;
  // Nothing is needed when from equals to, and an old size of zero or above `to` also yields an
  // empty list rather than an error.
  if (from >= 1 && from < to) stream_log_rows::subproof(nodes, from, 0, to, true, out);
  return out;
}

// Returns the leaf followed by every subtree it closes, one for each trailing 1 bit of leaf_index.
// Leaf 3 reads nodes (0, 2) and (1, 0) and returns (0, 3), (1, 1) and (2, 0); leaf 4 reads nothing
// and returns only itself. The nodes read were all completed by earlier leaves.
std::vector<std::pair<NodeKey, StreamHash>> nodes_completed_by(const NodeLookup& nodes, std::uint64_t leaf_index,
                                                               const StreamHash& leaf_hash) {
  std::vector<std::pair<NodeKey, StreamHash>> out{{NodeKey{0, leaf_index}, leaf_hash}};
  StreamHash running = leaf_hash;
  std::uint64_t level = 0;
  for (std::uint64_t index = leaf_index; (index & 1) == 1; index >>= 1, ++level) {
    running = verification::transparency::node_hash(nodes(NodeKey{level, index - 1}), running);
    out.push_back({NodeKey{level + 1, index >> 1}, running});
  }
  return out;
}

// PostgreSQL keeps the row lock until the transaction ends, so `lock` is useful only inside one
// that also covers the append. A stream without a head row gives an empty optional, and then there
// is no row to lock.
StreamLogResult<std::optional<StreamHead>> read_stream_head(db::Db& db, std::string_view stream_id, bool lock) {
  db::SqlValues values;
  values.text(std::string(stream_id));
  // SQLite runs one statement at a time on its one connection; PostgreSQL
  // appends to one stream wait here for each other.
  const bool row_lock = lock && db.dialect() == db::SqlDialect::postgres;
  const std::string sql =
      row_lock ? std::string(stream_log_rows::kHead) + " FOR UPDATE" : std::string(stream_log_rows::kHead);
  auto row = db.query_optional<std::pair<std::int64_t, std::int64_t>>(
      sql, values, [](db::DbRow& r) -> db::DbResult<std::pair<std::int64_t, std::int64_t>> {
        db::DbColumns columns(r);
        std::pair<std::int64_t, std::int64_t> out;
        columns.int64("leaf_count", out.first);
        columns.int64("last_seq", out.second);
        return columns.finish(out);
      });
  if (!row)
    return stream_log_rows::fail<std::optional<StreamHead>>(fmt::format("stream log: {}", row.error().message()));
  if (!*row) return std::optional<StreamHead>();
  // Checked before the cast to unsigned, which would turn -1 into a huge leaf count.
  if ((*row)->first < 0) return stream_log_rows::fail<std::optional<StreamHead>>("stream log: negative leaf_count");
  return std::optional<StreamHead>(StreamHead{static_cast<std::uint64_t>((*row)->first), (*row)->second});
}

// `wanted` must contain every key the caller will read: with stored nodes, a key that was not
// fetched yields an all-zero hash instead of an error.
StreamLogResult<NodeLookup> StreamLog::lookup_for(db::Db& db, std::vector<NodeKey> wanted) const {
  if (memory_) {
    // This lookup points into memory_ and is valid only as long as that tree stays where it is.
    // The lookup over stored nodes owns its map jointly and has no such tie.
    const auto* levels = &memory_->levels;
    return NodeLookup([levels](NodeKey key) { return (*levels)[key.level][key.index]; });
  }
  auto found = stream_log_rows::fetch_nodes(db, stream_id_, std::move(wanted));
  if (!found) return stream_log_rows::fail<NodeLookup>(fmt::format("stream log nodes: {}", found.error()));
  auto shared = std::make_shared<std::map<NodeKey, StreamHash>>(std::move(*found));
  return NodeLookup([shared](NodeKey key) {
    const auto at = shared->find(key);
    return at == shared->end() ? StreamHash{} : at->second;
  });
}

StreamLogResult<StreamLog> open_stream_log(db::Db& db, std::string_view stream_id) {
  StreamLog log;
  log.stream_id_ = std::string(stream_id);
  auto head = read_stream_head(db, stream_id, false);
  if (!head) return common::make_unexpected(std::move(head).error());
  // With a head row only the leaf count is loaded, and nodes are fetched when lookup_for is
  // called. Otherwise the tree is computed from the chunks and kept in memory; nothing is written.
  if (*head) {
    log.leaf_count_ = (*head)->leaf_count;
    return log;
  }
  auto hashes = load_stream_chunk_hashes(db, stream_id);
  if (!hashes) return common::make_unexpected(std::move(hashes).error());
  verification::transparency::LevelStore levels;
  for (const auto& chunk_sha : *hashes) {
    // A leaf is leaf_hash of the chunk's hash, not the chunk hash itself. Appending and rebuilding
    // do the same, and all three must agree or the roots differ.
    verification::transparency::append_leaf(levels, verification::transparency::leaf_hash(chunk_sha));
  }
  log.leaf_count_ = hashes->size();
  log.memory_ = std::move(levels);
  return log;
}

// Writes tree nodes only; the head row and epoch counts are left to the caller. leaf_index must be
// the number of leaves already in the tree.
StreamLogResult<void> append_stream_leaf(db::Db& db, std::string_view stream_id, std::uint64_t leaf_index,
                                         const StreamHash& chunk_sha) {
  const auto leaf = verification::transparency::leaf_hash(chunk_sha);
  // nodes_completed_by runs twice: here to learn which keys it reads, then below with their stored
  // hashes. This works because the keys depend on leaf_index alone, never on a hash.
  auto found = stream_log_rows::fetch_nodes(db, stream_id, nodes_read_by([&](const NodeLookup& nodes) {
                                              return nodes_completed_by(nodes, leaf_index, leaf);
                                            }));
  if (!found) return stream_log_rows::fail<void>(fmt::format("stream log append: {}", found.error()));
  // at() would throw for an absent key, but fetch_nodes has already failed if any requested node
  // was missing.
  const NodeLookup stored = [&found](NodeKey key) { return found->at(key); };
  if (auto written = stream_log_rows::insert_nodes(db, stream_id, nodes_completed_by(stored, leaf_index, leaf));
      !written) {
    return stream_log_rows::fail<void>(fmt::format("stream log append: {}", written.error().message()));
  }
  return {};
}

// Only inserts, so the stream's old nodes, head and epoch counts must be gone beforehand. The
// chunks are read by three separate statements, and none may be added or removed in between.
StreamLogResult<StreamHead> rebuild_stream_log(db::Db& db, std::string_view stream_id) {
  auto failed = [](const auto& error) {
    return stream_log_rows::fail<StreamHead>(fmt::format("stream log rebuild: {}", error.message()));
  };
  auto hashes = load_stream_chunk_hashes(db, stream_id);
  if (!hashes) return failed(hashes.error());
  // Every complete subtree of the chunks as they stand, written level by level.
  std::vector<std::pair<NodeKey, StreamHash>> nodes;
  std::vector<StreamHash> level;
  level.reserve(hashes->size());
  for (const auto& chunk_sha : *hashes) level.push_back(verification::transparency::leaf_hash(chunk_sha));
  for (std::uint64_t depth = 0; !level.empty(); ++depth) {
    std::vector<StreamHash> above;
    for (std::size_t i = 0; i < level.size(); ++i) {
      nodes.push_back({NodeKey{depth, i}, level[i]});
      // Only full pairs move up, so an odd last node stays at its level. Five leaves give levels
      // of 5, 2 and 1 nodes, the same 8 nodes that five single appends would store.
      if (i % 2 == 1) above.push_back(verification::transparency::node_hash(level[i - 1], level[i]));
    }
    level = std::move(above);
  }
  if (auto written = stream_log_rows::insert_nodes(db, stream_id, nodes); !written) return failed(written.error());

  db::SqlValues stream;
  stream.text(std::string(stream_id));
  auto last = db.query_optional<std::int64_t>(stream_log_rows::kLastSeq, stream,
                                              [](db::DbRow& row) { return row.int64("seq"); });
  if (!last) return failed(last.error());
  // leaf_count counts chunks while last_seq is the highest seq, so a gap in seq does not shift
  // leaf indexes. A stream without chunks gets a count of 0 and a last_seq of -1.
  const StreamHead head{hashes->size(), last->value_or(-1)};
  db::SqlValues head_values;
  head_values.text(std::string(stream_id));
  head_values.int64(static_cast<std::int64_t>(head.leaf_count));
  head_values.int64(head.last_seq);
  // Once this row exists, open_stream_log relies on the stored nodes instead of the chunks, so the
  // head must not be kept without them.
  if (auto inserted = db.execute(stream_log_rows::kInsertHead, head_values); !inserted) return failed(inserted.error());

  auto counts = db.query_list<std::pair<std::int64_t, std::int64_t>>(
      stream_log_rows::kEpochCounts, stream, [](db::DbRow& row) -> db::DbResult<std::pair<std::int64_t, std::int64_t>> {
        db::DbColumns columns(row);
        std::pair<std::int64_t, std::int64_t> out;
        columns.int64("epoch", out.first);
        columns.int64("chunk_count", out.second);
        return columns.finish(out);
      });
  if (!counts) return failed(counts.error());
  for (const auto& [epoch, count] : *counts) {
    db::SqlValues values;
    values.text(std::string(stream_id));
    values.int64(epoch);
    values.int64(count);
    if (auto inserted = db.execute(stream_log_rows::kInsertEpochCount, values); !inserted)
      return failed(inserted.error());
  }
  return head;
}

}  // namespace daskor::store
