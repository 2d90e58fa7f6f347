// The storage of chunk streams, their signed tree heads and their delivery
// receipts: bodies written once over Db for both backends, and the handle
// that runs them on the store's lane (Store::streams()). The engine
// (daskor/engine/streams.hpp) checks signatures through the key directory
// between them.
//
//   auto sha = co_await store.streams().append_chunk("s1", 0, content::InlineBytes{...}, 0, now);
//   auto gate = co_await store.streams().check_sth_root(sth, "s1");   // before the signature check
//   auto stored = co_await store.streams().insert_sth(sth, "s1", "producer-key");
//
// The bodies (append_stream_chunk(db, ...), ...) run on a Db the caller
// holds, for tests and benchmarks that drive one connection.
//
// A stream is its chunk index (federation_stream_chunks) and is append-only:
// a chunk's seq must be above every seq the stream holds, so that a tree of
// n leaves, once published, keeps its root (stream_log.hpp keeps the log).
// Every failure is a BlobStorageError: InvalidArgument for what the caller
// sent ("stream {} seq {} already exists", root mismatch, equivocation, ...),
// InlineTooLarge for a body or manifest above the inline cap, Backend for the
// database and for stored data that does not read. A failed write leaves
// nothing of its own behind.
//
// Thread-safety: as the Db the caller holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/db/db.hpp"
#include "daskor/errors.hpp"
#include "daskor/store/streams/stream_log.hpp"
#include "verification/delivery_receipt.hpp"
#include "verification/transparency.hpp"

namespace daskor::store {

template <class T>
using StreamOpResult = common::Result<T, BlobStorageError>;

using verification::DeliveryReceipt;
using verification::transparency::ConsistencyProof;
using verification::transparency::MerkleProof;
using verification::transparency::SignedTreeHead;

// The largest inline body and manifest a stream writes, as every blob write.
inline constexpr std::uint64_t kStreamInlineCap = 1'048'576;
// The most chunks one (stream, epoch) pair holds: the per-epoch nonce space.
inline constexpr std::uint64_t kMaxChunksPerEpoch = 16'777'216;

// ---------------------------------------------------------------------------
// Chunks and sealing.

// Appends one chunk: its bytes as an inline blob (kept if already stored),
// its index row, its leaf of the stream's log. The chunk's SHA-256.
//   InvalidArgument "put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"
//                   "put_blob_chunk: External chunk body not supported in this cut — ..."
//                   "put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is {INTEGER|BIGINT}"
//                   "put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is {INTEGER|BIGINT}"
//                   "stream {} seq {} already exists"
//                   "put_blob_chunk: stream {} seq {} is below its last seq {} — a stream is append-only"
//                   "put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH (16777216)
//                   — roll the epoch (...)"
//   InlineTooLarge  a body above `inline_cap`
//   Backend         SQLite: "put_blob_chunk tx: {}" for every database failure;
//                   PostgreSQL: "begin tx: {}", "put_blob_chunk blob insert: {}", ...
StreamOpResult<content::Sha256> append_stream_chunk(db::Db& db, std::string_view stream_id, std::uint64_t seq,
                                                    const content::BlobBody& body, std::uint64_t epoch,
                                                    std::uint64_t inline_cap, const common::UtcTime& now);

// The manifest of the stream's chunks in seq order (the chunk-DAG form of an
// uploaded chunked blob, v 1), stored as a chunk_dag blob, and every chunk
// row stamped sealed at `now`. The manifest's SHA-256.
//   InvalidArgument "stream {} has no chunks", "seal_stream: chunk size {} does not fit u32
//                   (one-chunk cap)", "seal_stream: total_size overflow",
//                   "seal_stream: total_size exceeds i64"
//   InlineTooLarge  a manifest above `inline_cap`
//   Backend         "seal_stream: chunk_sha is {} bytes, expected 32", "seal_stream tx: {}", ...
StreamOpResult<content::Sha256> seal_stream(db::Db& db, std::string_view stream_id, std::uint64_t inline_cap,
                                            const common::UtcTime& now);

// The manifest row a seal writes for chunks (hash, size) in order: its
// bytes and its total size. The refusals of seal_stream but the Backend ones.
struct StreamManifest {
  std::string bytes;
  content::Sha256 address{};
  std::uint64_t total_size = 0;
};
StreamOpResult<StreamManifest> build_stream_manifest(std::string_view stream_id,
                                                     std::span<const std::pair<content::Sha256, std::int64_t>> chunks,
                                                     std::uint64_t inline_cap);

// ---------------------------------------------------------------------------
// Tree heads.

// The stream id of a stream log's id: what follows "stream:".
//   InvalidArgument "put_stream_sth: log_id \"{}\" is not a stream log (expected `stream:<id>`)"
//                   "put_stream_sth: empty stream_id in log_id"
StreamOpResult<std::string> stream_id_from_log_id(std::string_view log_id);

// The anti-equivocation gate: the head's root must be the root of the first
// tree_size chunks this store holds.
//   InvalidArgument "put_stream_sth: STH claims tree_size {} but daskor holds only {} chunks for the stream"
//                   "put_stream_sth: root mismatch — STH claims {} but daskor's {} chunks reproduce {}
//                   (anti-equivocation gate)"
StreamOpResult<void> check_sth_root(db::Db& db, const SignedTreeHead& sth, std::string_view stream_id);

// Stores a head that passed the gate and its signature check; the same root
// stored again at its size is a success that changes nothing.
//   InvalidArgument "put_stream_sth: tree_size exceeds i64 — federation_stream_sth.tree_size is {type}"
//                   "put_stream_sth: equivocation — an STH at stream={} tree_size={} already exists
//                   with a different root"
//   Backend         "put_stream_sth tx: {}", "put_stream_sth insert: {}", "put_stream_sth conflict re-read: {}",
//                   "put_stream_sth commit: {}", "stream-sth signature serialize: {}", ...
StreamOpResult<void> insert_stream_sth(db::Db& db, const SignedTreeHead& sth, std::string_view stream_id,
                                       std::string_view producer_key_id);

// The stored head of the greatest tree_size, exactly as it was signed.
//   Backend "latest_stream_sth query: {}", "latest_stream_sth: negative tree_size",
//           "stream-sth root_hash column expected 32 bytes, got {}", "latest_stream_sth signed_at parse: {}",
//           "stream-sth signature deserialize: {}", "stream-sth witness sigs deserialize: {}"
StreamOpResult<std::optional<SignedTreeHead>> latest_stream_sth(db::Db& db, std::string_view stream_id);

// The signature column's bytes (compact JSON) and back.
StreamOpResult<std::vector<std::uint8_t>> serialize_signature(const crypto::HybridSignature& signature);
StreamOpResult<crypto::HybridSignature> deserialize_signature(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Proofs. None when the stream holds fewer than tree_size (to) chunks, or
// leaf_index is not below tree_size. A consistency request outside
// 1 <= from <= to is Backend "stream consistency_proof: invalid consistency-proof
// range: from={} to={} (tree_size={})".

StreamOpResult<std::optional<MerkleProof>> stream_inclusion_proof(db::Db& db, std::string_view stream_id,
                                                                  std::uint64_t leaf_index, std::uint64_t tree_size);
StreamOpResult<std::optional<ConsistencyProof>> stream_consistency_proof(db::Db& db, std::string_view stream_id,
                                                                         std::uint64_t from, std::uint64_t to);

// ---------------------------------------------------------------------------
// Delivery receipts.

// What a subscriber signs (little-endian): "quelm-delivery-receipt/v1", u32
// length and bytes of subscriber_key_id, u32 length and bytes of stream_id,
// u64 epoch, the 32-byte root, u64 k.
std::vector<std::uint8_t> receipt_signing_bytes(std::string_view subscriber_key_id, std::string_view stream_id,
                                                std::uint64_t epoch, std::span<const std::uint8_t, 32> chunk_root,
                                                std::uint64_t k);

// Stores a receipt whose signature checked out, if a published tree head of
// its stream has its root and covers chunk k (tree_size > k); the same root
// stored again for (stream, subscriber, k) is a success that changes nothing.
//   InvalidArgument "put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is {type}"
//                   "put_delivery_receipt: epoch exceeds i64"
//                   "put_delivery_receipt: no published STH for stream={} matches the acknowledged
//                   chunk_root at tree_size > {} (a subscriber cannot acknowledge an unpublished root)"
//                   "put_delivery_receipt: subscriber equivocation — a receipt for stream={} subscriber={}
//                   k={} already exists with a different chunk_root"
//   Backend         "put_delivery_receipt tx: {}", "put_delivery_receipt STH JOIN: {}", ...
StreamOpResult<void> insert_delivery_receipt(db::Db& db, const DeliveryReceipt& receipt, const common::UtcTime& now);

// The range checks of insert_delivery_receipt alone, k first.
StreamOpResult<void> check_receipt_ranges(db::SqlDialect dialect, const DeliveryReceipt& receipt);

// The stream's receipts ascending by k, then subscriber_key_id, at most `limit`.
//   Backend "list_delivery_receipts_for query: {}", "stream-sth root_hash column expected 32 bytes, got {}",
//           "stream-sth signature deserialize: {}", "list_delivery_receipts_for: negative epoch",
//           "list_delivery_receipts_for: negative k"
StreamOpResult<std::vector<DeliveryReceipt>> list_delivery_receipts(db::Db& db, std::string_view stream_id,
                                                                    std::int64_t limit);

// ---------------------------------------------------------------------------
// The handle: each operation runs its body on the store's lane; a lane that
// gives no connection is Backend with the pool's text. Shares the lane.

class StreamStore {
 public:
  explicit StreamStore(std::shared_ptr<db::DbLane> lane);

  common::Task<StreamOpResult<content::Sha256>> append_chunk(std::string stream_id, std::uint64_t seq,
                                                             content::BlobBody body, std::uint64_t epoch,
                                                             common::UtcTime now) const;
  common::Task<StreamOpResult<content::Sha256>> seal(std::string stream_id, common::UtcTime now) const;
  common::Task<StreamOpResult<void>> check_sth_root(SignedTreeHead sth, std::string stream_id) const;
  common::Task<StreamOpResult<void>> insert_sth(SignedTreeHead sth, std::string stream_id,
                                                std::string producer_key_id) const;
  common::Task<StreamOpResult<std::optional<SignedTreeHead>>> latest_sth(std::string stream_id) const;
  common::Task<StreamOpResult<std::optional<MerkleProof>>> inclusion_proof(std::string stream_id,
                                                                           std::uint64_t leaf_index,
                                                                           std::uint64_t tree_size) const;
  common::Task<StreamOpResult<std::optional<ConsistencyProof>>> consistency_proof(std::string stream_id,
                                                                                  std::uint64_t from,
                                                                                  std::uint64_t to) const;
  common::Task<StreamOpResult<void>> insert_receipt(DeliveryReceipt receipt, common::UtcTime now) const;
  common::Task<StreamOpResult<std::vector<DeliveryReceipt>>> list_receipts(std::string stream_id,
                                                                           std::int64_t limit) const;

 private:
  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store
