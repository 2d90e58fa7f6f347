/*
 * Keeps append-only streams of content-addressed chunks in the database, along with their Merkle
 * log, signed tree heads and delivery receipts. An append writes the blob, index row, log leaf and
 * counters in one transaction, and a seal reads the index back in order to store a manifest of the
 * chunks. check_sth_root is the step that compares a tree head with the log; insert_stream_sth
 * does not repeat it, so the check has to come first. Receipts are accepted only against a stored
 * head. The StreamStore methods hand this work to a shared database lane, where the free functions
 * run it on the db::Db they are given.
 */
#include "daskor/store/streams/streams.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/record.hpp"
#include "crypto/sha.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/store/streams/stream_rows.hpp"

namespace daskor::store {

namespace stream_ops {

// The database columns are signed 64-bit while the API takes unsigned values, so a value above
// this bound would turn negative when cast for binding.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Manifest entries hold a chunk's size as a 32-bit number, which bounds what build_stream_manifest
// accepts per chunk.
constexpr std::uint64_t kOneChunkCap = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kReceiptDomain = "quelm-delivery-receipt/v1";

// Shared by appends and seals. Rows are keyed by content hash, so the same bytes in two streams
// share one row, and a repeated insert leaves the stored row as it is, including its access time.
constexpr std::string_view kInsertBlob =
    "INSERT INTO vistrel.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES ($1, $2, $3, NULL, $4, NULL, $5, 0) ON CONFLICT (sha256) DO NOTHING";
// A new stream gets its head row here; a stream with chunks and no head row
// predates the kept log and is rebuilt instead.
constexpr std::string_view kOpenHead =
    "INSERT INTO vistrel.federation_stream_heads (stream_id, leaf_count, last_seq) SELECT $1, 0, -1 "
    "WHERE NOT EXISTS (SELECT 1 FROM vistrel.federation_stream_chunks WHERE stream_id = $1) "
    "ON CONFLICT (stream_id) DO NOTHING";
// A missing row means that the epoch has no chunks counted yet. append_in_tx reads that as zero
// and later uses it to choose between the insert and the update.
constexpr std::string_view kEpochCount =
    "SELECT chunk_count FROM vistrel.federation_stream_epoch_counts WHERE stream_id = $1 AND epoch = $2";
constexpr std::string_view kInsertEpochCount =
    "INSERT INTO vistrel.federation_stream_epoch_counts (stream_id, epoch, chunk_count) VALUES ($1, $2, 1)";
constexpr std::string_view kBumpEpochCount =
    "UPDATE vistrel.federation_stream_epoch_counts SET chunk_count = $3 WHERE stream_id = $1 AND epoch = $2";
// DO NOTHING turns a taken seq into a count of zero changed rows, which append_in_tx reports as a
// refused argument and not as a database failure.
constexpr std::string_view kInsertChunk =
    "INSERT INTO vistrel.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (stream_id, seq) DO NOTHING";
// leaf_count and last_seq are separate values because seq may have gaps: after seqs 0, 5 and 9 the
// head holds 3 and 9.
constexpr std::string_view kAdvanceHead =
    "UPDATE vistrel.federation_stream_heads SET leaf_count = $2, last_seq = $3 WHERE stream_id = $1";

// The order by seq fixes the order of the manifest entries, and with it the manifest's bytes and
// address.
constexpr std::string_view kSealRows =
    "SELECT chunk_sha, size_bytes FROM vistrel.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
// Stamps all chunks of the stream, including those that an earlier seal has already stamped.
constexpr std::string_view kStampSealed =
    "UPDATE vistrel.federation_stream_chunks SET sealed_at = $2 WHERE stream_id = $1";

// The conflict key allows one head per stream and tree size. A second insert changes no row, and
// insert_stream_sth then compares the two roots.
constexpr std::string_view kInsertSth =
    "INSERT INTO vistrel.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, signed_at_exact, "
    "producer_key_id, signature_blob, witness_signatures) VALUES ($1, $2, 0, $3, $4, $5, $6, $7, $8) "
    "ON CONFLICT (stream_id, tree_size) DO NOTHING";
constexpr std::string_view kSthRoot =
    "SELECT root_hash FROM vistrel.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2";
// The latest head is the one with the largest tree size, whatever the order in which the heads
// were signed or stored.
constexpr std::string_view kLatestSth =
    "SELECT tree_size, root_hash, signed_at, signed_at_exact, signature_blob, witness_signatures "
    "FROM vistrel.federation_stream_sth WHERE stream_id = $1 ORDER BY tree_size DESC LIMIT 1";

// A head counts only if its root matches and its tree size is greater than k. For k = 4, a head of
// size 5 passes and one of size 4 does not.
constexpr std::string_view kReceiptGate =
    "SELECT COUNT(*) AS heads FROM vistrel.federation_stream_sth WHERE stream_id = $1 AND root_hash = $2 "
    "AND tree_size > $3";
// The conflict key leaves out epoch, so a stream, subscriber and k have one receipt between them
// whatever epoch it names.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO vistrel.federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
    "signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (stream_id, subscriber_key_id, k) DO NOTHING";
constexpr std::string_view kReceiptRoot =
    "SELECT chunk_root FROM vistrel.federation_stream_delivery_receipts WHERE stream_id = $1 "
    "AND subscriber_key_id = $2 AND k = $3";

// For requests refused because of their own content. stream_backend_error is for database,
// serialization and stored-data failures, so the choice between the two tells the caller whether
// changing the input can help.
BlobStorageError invalid_stream_argument(std::string text) {
  return BlobStorageError::InvalidArgument{std::move(text)};
}
BlobStorageError stream_backend_error(std::string text) { return BlobStorageError::Backend{std::move(text)}; }

// Used for the wording of range errors, so that they name the column type of the database in use.
std::string_view integer_type(db::SqlDialect dialect) {
  return dialect == db::SqlDialect::sqlite ? "INTEGER" : "BIGINT";
}

std::string hex(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

// A transaction that rolls back unless committed.
class StreamTx {
 public:
  explicit StreamTx(db::Db& db) : db_(db) {}
  StreamTx(const StreamTx&) = delete;
  StreamTx& operator=(const StreamTx&) = delete;
  // This is what lets the functions below return from the middle of a transaction: each early
  // return undoes the writes made so far.
  ~StreamTx() {
    if (open_) db_.rollback_quietly();
  }
  // open_ follows the result, so a begin that failed leaves nothing for the destructor to roll
  // back.
  db::DbResult<void> begin() {
    auto begun = db_.begin();
    open_ = begun.has_value();
    return begun;
  }
  // A failed commit leaves open_ set, and the destructor then still rolls back.
  db::DbResult<void> commit() {
    auto committed = db_.commit();
    if (committed) open_ = false;
    return committed;
  }

 private:
  // Held by reference, so the db::Db must outlive this object.
  db::Db& db_;
  bool open_ = false;
};

// The text of a database failure at one step of an append: SQLite reports
// every one as the transaction's, PostgreSQL names the step.
std::string append_failure(db::SqlDialect dialect, std::string_view step, const std::string& text) {
  return dialect == db::SqlDialect::sqlite ? fmt::format("put_blob_chunk tx: {}", text)
                                           : fmt::format("{}: {}", step, text);
}

// The bytes of a live chunk, from the only body a live chunk may have.
StreamOpResult<const content::InlineBytes*> live_chunk_bytes(const content::BlobBody& body, std::uint64_t cap) {
  // Manifest and external bodies are turned away first, since std::get below would throw on either
  // of them.
  if (std::holds_alternative<content::ChunkManifest>(body))
    return common::make_unexpected(
        invalid_stream_argument("put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"));
  if (std::holds_alternative<content::ExternalRef>(body))
    return common::make_unexpected(invalid_stream_argument(
        "put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA is computed from "
        "its inline bytes (Cut C1a)"));
  const auto& bytes = std::get<content::InlineBytes>(body);
  // A chunk of exactly cap bytes is accepted; one byte more is refused.
  if (bytes.size() > cap) return common::make_unexpected(BlobStorageError::InlineTooLarge{bytes.size(), cap});
  // Points into the caller's body and copies nothing, so the body must stay alive until the append
  // has finished.
  return &bytes;
}

std::int64_t count_from(const std::optional<std::int64_t>& stored) { return stored.value_or(0); }

// Does the whole append in one transaction: blob, stream head, epoch limit, index row, log leaf,
// then the advanced head and epoch counter. A failure at any step rolls all of it back, so the
// index, the log and the counters cannot drift apart. The caller must already have bounded seq and
// epoch to the signed 64-bit range, because they are cast here without a check.
StreamOpResult<content::Sha256> append_in_tx(db::Db& db, std::string_view stream_id, std::uint64_t seq,
                                             const content::InlineBytes& bytes, const content::Sha256& sha,
                                             std::uint64_t epoch, const common::UtcTime& now) {
  const auto dialect = db.dialect();
  // Captures the dialect so that each step can pass its own name, which append_failure uses or
  // drops.
  auto failed = [&](std::string_view step, const auto& error) {
    return common::make_unexpected(stream_backend_error(append_failure(dialect, step, error.message())));
  };
  StreamTx tx(db);
  if (auto begun = tx.begin(); !begun) {
    return common::make_unexpected(stream_backend_error(
        dialect == db::SqlDialect::sqlite ? fmt::format("put_blob_chunk tx: {}", begun.error().message())
                                          : fmt::format("begin tx: {}", begun.error().message())));
  }
  db::SqlValues blob;
  blob.blob(sha);
  blob.text("inline");
  blob.blob(bytes);
  blob.int64(static_cast<std::int64_t>(bytes.size()));
  blob.time(now);
  if (auto inserted = db.execute(kInsertBlob, blob); !inserted)
    return failed("put_blob_chunk blob insert", inserted.error());

  db::SqlValues stream;
  stream.text(std::string(stream_id));
  // Must run before the head is read. A brand-new stream then has a row with leaf_count 0 and
  // last_seq -1, so a first chunk at seq 0 passes the append-only test below.
  if (auto opened = db.execute(kOpenHead, stream); !opened) return failed("put_blob_chunk stream head", opened.error());
  auto head = read_stream_head(db, stream_id, true);
  if (!head) return failed("put_blob_chunk stream head", head.error());
  // The head can be absent here only for a stream that has chunks but no head row. The rebuild has
  // to come before the new index row is inserted; otherwise the new chunk would already be among
  // the stream's chunks and then be appended as a leaf a second time.
  if (!*head) {
    auto rebuilt = rebuild_stream_log(db, stream_id);
    if (!rebuilt) return failed("put_blob_chunk stream head", rebuilt.error());
    *head = *rebuilt;
  }

  db::SqlValues pair;
  pair.text(std::string(stream_id));
  pair.int64(static_cast<std::int64_t>(epoch));
  auto counted =
      db.query_optional<std::int64_t>(kEpochCount, pair, [](db::DbRow& row) { return row.int64("chunk_count"); });
  if (!counted) return failed("put_blob_chunk epoch count", counted.error());
  const std::int64_t in_epoch = count_from(*counted);
  // The stored count is taken before this chunk is added, so a count of one below the limit still
  // lets the chunk in and brings the epoch to exactly the limit.
  if (static_cast<std::uint64_t>(in_epoch) >= kMaxChunksPerEpoch) {
    auto text = fmt::format(
        "put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) — roll the epoch (STREAM-nonce "
        "counter exhaustion, KVX §10.5.3)",
        stream_id, epoch, kMaxChunksPerEpoch);
    return common::make_unexpected(invalid_stream_argument(std::move(text)));
  }

  db::SqlValues chunk;
  chunk.text(std::string(stream_id));
  chunk.int64(static_cast<std::int64_t>(seq));
  chunk.blob(sha);
  chunk.int64(static_cast<std::int64_t>(epoch));
  chunk.int64(static_cast<std::int64_t>(bytes.size()));
  chunk.time(now);
  auto placed = db.execute(kInsertChunk, chunk);
  if (!placed) return failed("put_blob_chunk index insert", placed.error());
  // This test comes before the append-only test so that a repeated seq gets the more precise
  // message. With last_seq 7, sending seq 7 again ends here, while an unused seq 5 gets past it
  // and is refused just below. Either way the rollback also removes the blob row, if this append
  // created it.
  if (*placed == 0)
    return common::make_unexpected(
        invalid_stream_argument(fmt::format("stream {} seq {} already exists", stream_id, seq)));
  // A chunk below the last one would shift every later leaf: published tree
  // heads would stop reproducing, and a rewritten history could pass the gate.
  if (static_cast<std::int64_t>(seq) < (*head)->last_seq) {
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_blob_chunk: stream {} seq {} is below its last seq {} — a stream is append-only", stream_id,
                    seq, (*head)->last_seq)));
  }
  // The leaf goes in at leaf_count, not at seq. With 3 leaves and last_seq 7, a chunk with seq 9
  // becomes leaf 3, and the head then moves to leaf_count 4 and last_seq 9.
  if (auto appended = append_stream_leaf(db, stream_id, (*head)->leaf_count, sha); !appended)
    return failed("put_blob_chunk log", appended.error());

  db::SqlValues advance;
  advance.text(std::string(stream_id));
  advance.int64(static_cast<std::int64_t>((*head)->leaf_count + 1));
  advance.int64(static_cast<std::int64_t>(seq));
  if (auto advanced = db.execute(kAdvanceHead, advance); !advanced)
    return failed("put_blob_chunk log", advanced.error());
  db::SqlValues bump;
  bump.text(std::string(stream_id));
  bump.int64(static_cast<std::int64_t>(epoch));
  // Only the update takes a third parameter; the insert writes a literal 1. The binding here and
  // the choice of statement below must therefore test the same condition.
  if (*counted) bump.int64(in_epoch + 1);
  if (auto bumped = db.execute(*counted ? kBumpEpochCount : kInsertEpochCount, bump); !bumped)
    return failed("put_blob_chunk epoch count", bumped.error());

  if (auto committed = tx.commit(); !committed) return failed("put_blob_chunk commit", committed.error());
  // Returned only after the commit, so a caller that receives the hash knows that the chunk is
  // stored.
  return sha;
}

// Writes four bytes, lowest first, so 258 becomes 02 01 00 00. Shifting by hand gives the same
// bytes whatever the machine's byte order, which signed data needs. Values above 32 bits are
// clamped, not wrapped.
void put_u32(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The same lowest-byte-first layout as put_u32, over eight bytes and with no clamping.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The length in front keeps neighbouring texts apart: "ab" followed by "c" and "a" followed by
// "bc" give different bytes.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// The witness list is stored as JSON text, which latest_stream_sth parses back into the same type.
StreamOpResult<std::string> serialize_witnesses(const std::vector<verification::transparency::WitnessSignature>& list) {
  auto text = common::json::to_text_strict(list);
  if (!text)
    return common::make_unexpected(
        stream_backend_error(fmt::format("stream-sth witness sigs serialize: {}", text.error())));
  return std::move(*text);
}

}  // namespace stream_ops

using stream_ops::invalid_stream_argument;
using stream_ops::stream_backend_error;

// Runs the checks that need no database before a transaction is opened. The bounds on seq and
// epoch are what make the signed casts in append_in_tx valid.
StreamOpResult<content::Sha256> append_stream_chunk(db::Db& db, std::string_view stream_id, std::uint64_t seq,
                                                    const content::BlobBody& body, std::uint64_t epoch,
                                                    std::uint64_t inline_cap, const common::UtcTime& now) {
  auto bytes = stream_ops::live_chunk_bytes(body, inline_cap);
  if (!bytes) return common::make_unexpected(std::move(bytes).error());
  const auto type = stream_ops::integer_type(db.dialect());
  if (seq > stream_ops::kI64Max)
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is {}", type)));
  if (epoch > stream_ops::kI64Max)
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is {}", type)));
  // The hash is computed here from the bytes that will be stored; the caller does not supply one.
  const content::Sha256 sha = crypto::sha256(**bytes);
  return stream_ops::append_in_tx(db, stream_id, seq, **bytes, sha, epoch, now);
}

// Turns the ordered chunk list into manifest bytes, their address and the total content size,
// without touching the database. The order of the input is kept, so the same chunks in another
// order give another address.
StreamOpResult<StreamManifest> build_stream_manifest(std::string_view stream_id,
                                                     std::span<const std::pair<content::Sha256, std::int64_t>> chunks,
                                                     std::uint64_t inline_cap) {
  // An empty stream is refused, so there is no such thing as a sealed stream without chunks.
  if (chunks.empty())
    return common::make_unexpected(invalid_stream_argument(fmt::format("stream {} has no chunks", stream_id)));
  content::ChunkManifest manifest;
  manifest.version = 1;
  std::uint64_t total = 0;
  for (const auto& [sha, size] : chunks) {
    const auto unsigned_size = static_cast<std::uint64_t>(size);
    // Sizes arrive as signed column values. The sign test is needed for the message to be right as
    // well as the bound: 4294967295 is accepted, while 4294967296 and -1 are refused.
    if (size < 0 || unsigned_size > stream_ops::kOneChunkCap)
      return common::make_unexpected(
          invalid_stream_argument(fmt::format("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", size)));
    // Tested before the addition, because an unsigned sum would wrap to a small number without any
    // error.
    if (total > std::numeric_limits<std::uint64_t>::max() - unsigned_size)
      return common::make_unexpected(invalid_stream_argument("seal_stream: total_size overflow"));
    total += unsigned_size;
    manifest.entries.push_back({sha, static_cast<std::uint32_t>(unsigned_size)});
  }
  manifest.total_size = total;
  StreamManifest out;
  out.bytes = content::canonical_manifest_bytes(manifest);
  // The cap applies to the manifest's own bytes, which are stored inline, and not to the content
  // that it describes.
  if (out.bytes.size() > inline_cap)
    return common::make_unexpected(BlobStorageError::InlineTooLarge{out.bytes.size(), inline_cap});
  // The address is the hash of the canonical encoding, so a change to that encoding would change
  // the address of every manifest.
  out.address = crypto::sha256(std::string_view(out.bytes));
  // seal_stream stores the total in a signed 64-bit column, so this bound is what keeps its cast
  // from going negative.
  if (total > stream_ops::kI64Max)
    return common::make_unexpected(invalid_stream_argument("seal_stream: total_size exceeds i64"));
  out.total_size = total;
  return out;
}

// Reads the chunks, stores their manifest and stamps them in one transaction, so a failure leaves
// neither a manifest without stamps nor stamps without a manifest. Sealing again with the same
// chunks gives the same address and keeps the stored manifest row, but moves sealed_at to the new
// time.
StreamOpResult<content::Sha256> seal_stream(db::Db& db, std::string_view stream_id, std::uint64_t inline_cap,
                                            const common::UtcTime& now) {
  auto failed = [](std::string_view step, const auto& error) {
    return common::make_unexpected(stream_backend_error(fmt::format("{}: {}", step, error.message())));
  };
  stream_ops::StreamTx tx(db);
  if (auto begun = tx.begin(); !begun) return failed("seal_stream tx", begun.error());
  db::SqlValues stream;
  stream.text(std::string(stream_id));
  auto rows = db.query_list<std::pair<std::vector<std::uint8_t>, std::int64_t>>(
      stream_ops::kSealRows, stream,
      [](db::DbRow& row) -> db::DbResult<std::pair<std::vector<std::uint8_t>, std::int64_t>> {
        db::DbColumns columns(row);
        std::pair<std::vector<std::uint8_t>, std::int64_t> out;
        columns.blob("chunk_sha", out.first);
        columns.int64("size_bytes", out.second);
        return columns.finish(std::move(out));
      });
  if (!rows) return failed("seal_stream row", rows.error());
  std::vector<std::pair<content::Sha256, std::int64_t>> chunks;
  chunks.reserve(rows->size());
  for (const auto& [sha, size] : *rows) {
    // The hash array holds 32 bytes, so a column of another width has to be refused before the
    // copy below.
    if (sha.size() != 32)
      return common::make_unexpected(
          stream_backend_error(fmt::format("seal_stream: chunk_sha is {} bytes, expected 32", sha.size())));
    content::Sha256 hash{};
    std::copy(sha.begin(), sha.end(), hash.begin());
    chunks.emplace_back(hash, size);
  }
  auto manifest = build_stream_manifest(stream_id, chunks, inline_cap);
  if (!manifest) return common::make_unexpected(std::move(manifest).error());

  db::SqlValues blob;
  blob.blob(manifest->address);
  // The storage kind sets a manifest apart from chunk content, which append_in_tx stores in the
  // same table as "inline".
  blob.text("chunk_dag");
  blob.blob(std::span(reinterpret_cast<const std::uint8_t*>(manifest->bytes.data()), manifest->bytes.size()));
  // The recorded size is that of the content and not of the manifest: chunks of 100 and 50 bytes
  // record 150, however long the manifest itself is.
  blob.int64(static_cast<std::int64_t>(manifest->total_size));
  blob.time(now);
  if (auto inserted = db.execute(stream_ops::kInsertBlob, blob); !inserted)
    return failed("seal_stream manifest insert", inserted.error());
  db::SqlValues stamp;
  stamp.text(std::string(stream_id));
  stamp.time(now);
  if (auto stamped = db.execute(stream_ops::kStampSealed, stamp); !stamped)
    return failed("seal_stream sealed_at", stamped.error());
  if (auto committed = tx.commit(); !committed) return failed("seal_stream commit", committed.error());
  return manifest->address;
}

// Strips the prefix that latest_stream_sth puts back. "stream:abc" gives "abc" and "stream:a:b"
// gives "a:b", since only the leading prefix is removed; a bare "stream:" is refused, as is any
// other start.
StreamOpResult<std::string> stream_id_from_log_id(std::string_view log_id) {
  constexpr std::string_view kPrefix = "stream:";
  if (!log_id.starts_with(kPrefix)) {
    return common::make_unexpected(invalid_stream_argument(fmt::format(
        "put_stream_sth: log_id {} is not a stream log (expected `stream:<id>`)", common::debug_quoted(log_id))));
  }
  if (log_id.size() == kPrefix.size())
    return common::make_unexpected(invalid_stream_argument("put_stream_sth: empty stream_id in log_id"));
  return std::string(log_id.substr(kPrefix.size()));
}

// Recomputes the root from the stored log and requires the head to match it. The log may be longer
// than the head claims: with 10 leaves stored, a head of size 8 is checked against the root of the
// first 8, so a head stays checkable after more chunks have arrived.
StreamOpResult<void> check_sth_root(db::Db& db, const SignedTreeHead& sth, std::string_view stream_id) {
  auto log = open_stream_log(db, stream_id);
  if (!log) return common::make_unexpected(std::move(log).error());
  // A larger claim has to stop here, because no root can be computed over leaves that are not
  // held.
  if (log->leaf_count() < sth.tree_size) {
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_stream_sth: STH claims tree_size {} but daskor holds only {} chunks for the stream",
                    sth.tree_size, log->leaf_count())));
  }
  auto root = log->read<StreamHash>(db, [&](const NodeLookup& nodes) { return range_root(nodes, 0, sth.tree_size); });
  if (!root) return common::make_unexpected(std::move(root).error());
  if (*root != sth.root_hash) {
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_stream_sth: root mismatch — STH claims {} but daskor's {} chunks reproduce {} "
                    "(anti-equivocation gate)",
                    stream_ops::hex(sth.root_hash), sth.tree_size, stream_ops::hex(*root))));
  }
  return {};
}

// Signatures are kept as JSON text inside a binary column. deserialize_signature reads the same
// form, so the two must change together, and rows already stored depend on it.
StreamOpResult<std::vector<std::uint8_t>> serialize_signature(const crypto::HybridSignature& signature) {
  auto text = common::json::to_text_strict(signature);
  if (!text)
    return common::make_unexpected(
        stream_backend_error(fmt::format("stream-sth signature serialize: {}", text.error())));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Text that does not parse counts as a backend error, since the bytes come from the database and
// not from the caller.
StreamOpResult<crypto::HybridSignature> deserialize_signature(std::span<const std::uint8_t> bytes) {
  auto read = common::json::from_text<crypto::HybridSignature>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read)
    return common::make_unexpected(
        stream_backend_error(fmt::format("stream-sth signature deserialize: {}", read.error().to_string())));
  return std::move(*read);
}

// Stores a head, or accepts it as a repeat if the same stream and size already have the same root.
// It compares the root only with a stored head, while check_sth_root compares it with the log. The
// range check and the serialization come before the transaction, so a failure there has nothing to
// undo.
StreamOpResult<void> insert_stream_sth(db::Db& db, const SignedTreeHead& sth, std::string_view stream_id,
                                       std::string_view producer_key_id) {
  if (sth.tree_size > stream_ops::kI64Max) {
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_stream_sth: tree_size exceeds i64 — federation_stream_sth.tree_size is {}",
                    stream_ops::integer_type(db.dialect()))));
  }
  auto signature = serialize_signature(sth.signature);
  if (!signature) return common::make_unexpected(std::move(signature).error());
  auto witnesses = stream_ops::serialize_witnesses(sth.witness_signatures);
  if (!witnesses) return common::make_unexpected(std::move(witnesses).error());
  auto failed = [](std::string_view step, const auto& error) {
    return common::make_unexpected(stream_backend_error(fmt::format("{}: {}", step, error.message())));
  };
  stream_ops::StreamTx tx(db);
  if (auto begun = tx.begin(); !begun) return failed("put_stream_sth tx", begun.error());
  db::SqlValues row;
  row.text(std::string(stream_id));
  row.int64(static_cast<std::int64_t>(sth.tree_size));
  row.blob(sth.root_hash);
  row.time(sth.timestamp);
  // The timestamp is stored twice, as a database time and as exact text. latest_stream_sth prefers
  // the text, so the value read back does not depend on the precision of the time column.
  row.text(common::format_rfc3339(sth.timestamp));
  row.text(std::string(producer_key_id));
  row.blob(*signature);
  row.json(std::move(*witnesses));
  auto inserted = db.execute(stream_ops::kInsertSth, row);
  if (!inserted) return failed("put_stream_sth insert", inserted.error());
  // No changed row means that a head of this size is already there. Reading its root inside the
  // same transaction separates a harmless repeat from two different histories of one size.
  if (*inserted == 0) {
    db::SqlValues key;
    key.text(std::string(stream_id));
    key.int64(static_cast<std::int64_t>(sth.tree_size));
    auto stored = db.query_one<std::vector<std::uint8_t>>(stream_ops::kSthRoot, key,
                                                          [](db::DbRow& r) { return r.blob("root_hash"); });
    if (!stored) return failed("put_stream_sth conflict re-read", stored.error());
    // The four-iterator form also compares lengths, so a stored root of another width counts as
    // different and is not read past its end.
    if (!std::equal(stored->begin(), stored->end(), sth.root_hash.begin(), sth.root_hash.end())) {
      return common::make_unexpected(invalid_stream_argument(
          fmt::format("put_stream_sth: equivocation — an STH at stream={} tree_size={} already exists with a "
                      "different root",
                      stream_id, sth.tree_size)));
    }
    // Returns without a commit. Nothing was written, so the rollback in the destructor loses
    // nothing, and the signature and witnesses stored first stay in place.
    return {};
  }
  if (auto committed = tx.commit(); !committed) return failed("put_stream_sth commit", committed.error());
  return {};
}

// Loads the largest stored head and rebuilds the full object, checking each raw column on the way.
// A stream with no head gives an empty optional and not an error, so callers must test both layers
// of the result.
StreamOpResult<std::optional<SignedTreeHead>> latest_stream_sth(db::Db& db, std::string_view stream_id) {
  // Holds the columns as the database gives them. Widths, signs and JSON are checked only after
  // the query has succeeded, which lets those failures carry their own messages.
  struct Row {
    std::int64_t tree_size = 0;
    std::vector<std::uint8_t> root_hash;
    common::UtcTime signed_at;
    std::optional<std::string> signed_at_exact;
    std::vector<std::uint8_t> signature_blob;
    std::string witness_signatures;
  };
  db::SqlValues stream;
  stream.text(std::string(stream_id));
  auto found = db.query_optional<Row>(stream_ops::kLatestSth, stream, [](db::DbRow& r) -> db::DbResult<Row> {
    db::DbColumns columns(r);
    Row out;
    columns.int64("tree_size", out.tree_size);
    columns.blob("root_hash", out.root_hash);
    columns.time("signed_at", out.signed_at);
    columns.optional_text("signed_at_exact", out.signed_at_exact);
    columns.blob("signature_blob", out.signature_blob);
    columns.take(out.witness_signatures, [&] { return r.json("witness_signatures"); });
    return columns.finish(std::move(out));
  });
  if (!found)
    return common::make_unexpected(
        stream_backend_error(fmt::format("latest_stream_sth query: {}", found.error().message())));
  if (!*found) return std::optional<SignedTreeHead>();
  const Row& row = **found;
  // Checked before the cast to unsigned, where -1 would become 18446744073709551615.
  if (row.tree_size < 0) return common::make_unexpected(stream_backend_error("latest_stream_sth: negative tree_size"));
  auto root = stream_hash_from_column(row.root_hash);
  if (!root) return common::make_unexpected(std::move(root).error());
  SignedTreeHead sth;
  // The query does not return a log id, so it is put together from the stream id in the form that
  // stream_id_from_log_id accepts.
  sth.log_id = fmt::format("stream:{}", stream_id);
  sth.tree_size = static_cast<std::uint64_t>(row.tree_size);
  sth.root_hash = *root;
  sth.timestamp = row.signed_at;
  // A row without the exact text keeps the database time set above. Text that is present but does
  // not parse is an error and does not fall back to that time.
  if (row.signed_at_exact) {
    auto exact = common::parse_rfc3339_utc(*row.signed_at_exact);
    if (!exact)
      return common::make_unexpected(
          stream_backend_error(fmt::format("latest_stream_sth signed_at parse: {}", exact.error().message())));
    sth.timestamp = *exact;
  }
  auto signature = deserialize_signature(row.signature_blob);
  if (!signature) return common::make_unexpected(std::move(signature).error());
  sth.signature = std::move(*signature);
  auto witnesses =
      common::json::from_text<std::vector<verification::transparency::WitnessSignature>>(row.witness_signatures);
  if (!witnesses) {
    return common::make_unexpected(
        stream_backend_error(fmt::format("stream-sth witness sigs deserialize: {}", witnesses.error().to_string())));
  }
  sth.witness_signatures = std::move(*witnesses);
  return std::optional<SignedTreeHead>(std::move(sth));
}

// Builds the proof for a leaf within the first tree_size leaves, which may be fewer than the log
// now holds, so proofs against older heads stay available.
StreamOpResult<std::optional<MerkleProof>> stream_inclusion_proof(db::Db& db, std::string_view stream_id,
                                                                  std::uint64_t leaf_index, std::uint64_t tree_size) {
  auto log = open_stream_log(db, stream_id);
  if (!log) return common::make_unexpected(std::move(log).error());
  // A tree larger than the log, or a leaf outside the tree, gives an empty optional. For tree_size
  // 4 the valid leaves are 0 to 3, and for tree_size 0 there are none.
  if (log->leaf_count() < tree_size || leaf_index >= tree_size) return std::optional<MerkleProof>();
  auto proof = log->read<MerkleProof>(
      db, [&](const NodeLookup& nodes) { return inclusion_proof(nodes, leaf_index, tree_size); });
  if (!proof) return common::make_unexpected(std::move(proof).error());
  return std::optional<MerkleProof>(std::move(*proof));
}

// Shows how the tree of size from grows into the tree of size to. Equal sizes are accepted, and
// neither has to be the current size of the log.
StreamOpResult<std::optional<ConsistencyProof>> stream_consistency_proof(db::Db& db, std::string_view stream_id,
                                                                         std::uint64_t from, std::uint64_t to) {
  auto log = open_stream_log(db, stream_id);
  if (!log) return common::make_unexpected(std::move(log).error());
  // This test comes before the range test, and the order decides the outcome. On a log of 5
  // leaves, from 0 to 9 gives an empty optional, while from 0 to 3 is an error.
  if (log->leaf_count() < to) return std::optional<ConsistencyProof>();
  if (from < 1 || from > to) {
    return common::make_unexpected(stream_backend_error(fmt::format(
        "stream consistency_proof: invalid consistency-proof range: from={} to={} (tree_size={})", from, to, to)));
  }
  auto hashes = log->read<std::vector<StreamHash>>(
      db, [&](const NodeLookup& nodes) { return consistency_hashes(nodes, from, to); });
  if (!hashes) return common::make_unexpected(std::move(hashes).error());
  return std::optional<ConsistencyProof>(ConsistencyProof{from, to, std::move(*hashes)});
}

// Lays out the bytes that a receipt signature covers: domain text, subscriber, stream, epoch,
// root, k. Signer and verifier must produce them identically, so a change in the order, a width or
// the domain makes existing signatures fail to match.
std::vector<std::uint8_t> receipt_signing_bytes(std::string_view subscriber_key_id, std::string_view stream_id,
                                                std::uint64_t epoch, std::span<const std::uint8_t, 32> chunk_root,
                                                std::uint64_t k) {
  std::vector<std::uint8_t> out(stream_ops::kReceiptDomain.begin(), stream_ops::kReceiptDomain.end());
  // The 81 is the fixed part: 25 bytes of domain text, two 4-byte lengths, 8 for the epoch, 32 for
  // the root and 8 for k. With a 10-byte subscriber and a 6-byte stream id the result is 97 bytes.
  out.reserve(81 + subscriber_key_id.size() + stream_id.size());
  stream_ops::put_text(out, subscriber_key_id);
  stream_ops::put_text(out, stream_id);
  stream_ops::put_u64(out, epoch);
  // The root needs no length in front because its type fixes it at 32 bytes.
  out.insert(out.end(), chunk_root.begin(), chunk_root.end());
  stream_ops::put_u64(out, k);
  return out;
}

// Bounds both numbers to the signed column range. insert_delivery_receipt relies on this for its
// casts and so calls it before anything else.
StreamOpResult<void> check_receipt_ranges(db::SqlDialect dialect, const DeliveryReceipt& receipt) {
  if (receipt.k > stream_ops::kI64Max) {
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is {}",
                    stream_ops::integer_type(dialect))));
  }
  if (receipt.epoch > stream_ops::kI64Max)
    return common::make_unexpected(invalid_stream_argument("put_delivery_receipt: epoch exceeds i64"));
  return {};
}

// Stores a receipt if a published head covers it, or accepts it as a repeat if the stored one has
// the same root. The gate and the insert share one transaction. Because the gate needs a stored
// head, insert_stream_sth must have committed that head before its receipts can be taken.
StreamOpResult<void> insert_delivery_receipt(db::Db& db, const DeliveryReceipt& receipt, const common::UtcTime& now) {
  if (auto ranges = check_receipt_ranges(db.dialect(), receipt); !ranges) return ranges;
  auto signature = serialize_signature(receipt.signature);
  if (!signature) return common::make_unexpected(std::move(signature).error());
  auto failed = [](std::string_view step, const auto& error) {
    return common::make_unexpected(stream_backend_error(fmt::format("{}: {}", step, error.message())));
  };
  stream_ops::StreamTx tx(db);
  if (auto begun = tx.begin(); !begun) return failed("put_delivery_receipt tx", begun.error());
  db::SqlValues gate;
  gate.text(receipt.stream_id);
  gate.blob(receipt.chunk_root);
  gate.int64(static_cast<std::int64_t>(receipt.k));
  auto heads =
      db.query_one<std::int64_t>(stream_ops::kReceiptGate, gate, [](db::DbRow& r) { return r.int64("heads"); });
  if (!heads) return failed("put_delivery_receipt STH JOIN", heads.error());
  // The count covers wrong root, unknown stream and too small a tree alike, so this one message
  // stands for all three.
  if (*heads == 0) {
    return common::make_unexpected(invalid_stream_argument(
        fmt::format("put_delivery_receipt: no published STH for stream={} matches the acknowledged chunk_root at "
                    "tree_size > {} (a subscriber cannot acknowledge an unpublished root)",
                    receipt.stream_id, receipt.k)));
  }
  db::SqlValues row;
  row.text(receipt.stream_id);
  row.text(receipt.subscriber_key_id);
  row.int64(static_cast<std::int64_t>(receipt.epoch));
  row.int64(static_cast<std::int64_t>(receipt.k));
  row.blob(receipt.chunk_root);
  row.blob(*signature);
  row.time(now);
  auto inserted = db.execute(stream_ops::kInsertReceipt, row);
  if (!inserted) return failed("put_delivery_receipt insert", inserted.error());
  // A receipt for this stream, subscriber and k already exists. Its root decides between a repeat,
  // which succeeds, and a subscriber that has acknowledged two different roots, which is refused.
  if (*inserted == 0) {
    db::SqlValues key;
    key.text(receipt.stream_id);
    key.text(receipt.subscriber_key_id);
    key.int64(static_cast<std::int64_t>(receipt.k));
    auto stored = db.query_one<std::vector<std::uint8_t>>(stream_ops::kReceiptRoot, key,
                                                          [](db::DbRow& r) { return r.blob("chunk_root"); });
    if (!stored) return failed("put_delivery_receipt conflict re-read", stored.error());
    if (!std::equal(stored->begin(), stored->end(), receipt.chunk_root.begin(), receipt.chunk_root.end())) {
      return common::make_unexpected(invalid_stream_argument(
          fmt::format("put_delivery_receipt: subscriber equivocation — a receipt for stream={} subscriber={} k={} "
                      "already exists with a different chunk_root",
                      receipt.stream_id, receipt.subscriber_key_id, receipt.k)));
    }
    // As with a repeated tree head, nothing was written, so no commit is needed and the first
    // receipt keeps its signature, epoch and time.
    return {};
  }
  if (auto committed = tx.commit(); !committed) return failed("put_delivery_receipt commit", committed.error());
  return {};
}

// Turns raw rows into receipts in the order of the query, by k and then by subscriber. A single
// bad row fails the whole list, so a caller never takes a shortened list for a complete one.
StreamOpResult<std::vector<DeliveryReceipt>> list_delivery_receipts(db::Db& db, std::string_view stream_id,
                                                                    std::int64_t limit) {
  auto rows = list_delivery_receipt_rows(db, stream_id, limit);
  if (!rows) return common::make_unexpected(std::move(rows).error());
  std::vector<DeliveryReceipt> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto root = stream_hash_from_column(row.chunk_root);
    if (!root) return common::make_unexpected(std::move(root).error());
    auto signature = deserialize_signature(row.signature_blob);
    if (!signature) return common::make_unexpected(std::move(signature).error());
    // The sign tests come before the unsigned casts below, which would turn a negative value into
    // a huge one.
    if (row.epoch < 0)
      return common::make_unexpected(stream_backend_error("list_delivery_receipts_for: negative epoch"));
    if (row.k < 0) return common::make_unexpected(stream_backend_error("list_delivery_receipts_for: negative k"));
    DeliveryReceipt receipt;
    // The query selects by stream and does not return the id, so it is filled in from the
    // argument.
    receipt.stream_id = std::string(stream_id);
    receipt.subscriber_key_id = row.subscriber_key_id;
    receipt.epoch = static_cast<std::uint64_t>(row.epoch);
    receipt.k = static_cast<std::uint64_t>(row.k);
    receipt.chunk_root = *root;
    receipt.signature = std::move(*signature);
    out.push_back(std::move(receipt));
  }
  return out;
}

namespace stream_ops {

// Given to the lane with each job to turn a db::DbError into this module's error type, so callers
// of StreamStore handle one kind of error.
BlobStorageError unavailable(const db::DbError& e) { return stream_backend_error(e.message()); }

}  // namespace stream_ops

// The lane is shared, so several stores can use the same one, and it stays alive as long as one of
// them holds it.
StreamStore::StreamStore(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

common::Task<StreamOpResult<content::Sha256>> StreamStore::append_chunk(std::string stream_id, std::uint64_t seq,
                                                                        content::BlobBody body, std::uint64_t epoch,
                                                                        common::UtcTime now) const {
  // The arguments are taken by value and moved into the job, here and in the methods below. The
  // job therefore owns its data, and the string views and references passed down point into the
  // captures, not into the caller's variables.
  return lane_->run(
      [stream_id = std::move(stream_id), seq, body = std::move(body), epoch, now](db::Db& db) {
        return append_stream_chunk(db, stream_id, seq, body, epoch, kStreamInlineCap, now);
      },
      stream_ops::unavailable);
}

common::Task<StreamOpResult<content::Sha256>> StreamStore::seal(std::string stream_id, common::UtcTime now) const {
  return lane_->run(
      [stream_id = std::move(stream_id), now](db::Db& db) { return seal_stream(db, stream_id, kStreamInlineCap, now); },
      stream_ops::unavailable);
}

common::Task<StreamOpResult<void>> StreamStore::check_sth_root(SignedTreeHead sth, std::string stream_id) const {
  // The store:: prefix is needed: inside this member, the plain name would find the member itself
  // and not the free function.
  return lane_->run([sth = std::move(sth), stream_id = std::move(stream_id)](
                        db::Db& db) { return store::check_sth_root(db, sth, stream_id); },
                    stream_ops::unavailable);
}

common::Task<StreamOpResult<void>> StreamStore::insert_sth(SignedTreeHead sth, std::string stream_id,
                                                           std::string producer_key_id) const {
  return lane_->run([sth = std::move(sth), stream_id = std::move(stream_id), key = std::move(producer_key_id)](
                        db::Db& db) { return insert_stream_sth(db, sth, stream_id, key); },
                    stream_ops::unavailable);
}

common::Task<StreamOpResult<std::optional<SignedTreeHead>>> StreamStore::latest_sth(std::string stream_id) const {
  return lane_->run([stream_id = std::move(stream_id)](db::Db& db) { return latest_stream_sth(db, stream_id); },
                    stream_ops::unavailable);
}

common::Task<StreamOpResult<std::optional<MerkleProof>>> StreamStore::inclusion_proof(std::string stream_id,
                                                                                      std::uint64_t leaf_index,
                                                                                      std::uint64_t tree_size) const {
  return lane_->run([stream_id = std::move(stream_id), leaf_index,
                     tree_size](db::Db& db) { return stream_inclusion_proof(db, stream_id, leaf_index, tree_size); },
                    stream_ops::unavailable);
}

common::Task<StreamOpResult<std::optional<ConsistencyProof>>> StreamStore::consistency_proof(std::string stream_id,
                                                                                             std::uint64_t from,
                                                                                             std::uint64_t to) const {
  return lane_->run([stream_id = std::move(stream_id), from,
                     to](db::Db& db) { return stream_consistency_proof(db, stream_id, from, to); },
                    stream_ops::unavailable);
}

common::Task<StreamOpResult<void>> StreamStore::insert_receipt(DeliveryReceipt receipt, common::UtcTime now) const {
  return lane_->run(
      [receipt = std::move(receipt), now](db::Db& db) { return insert_delivery_receipt(db, receipt, now); },
      stream_ops::unavailable);
}

common::Task<StreamOpResult<std::vector<DeliveryReceipt>>> StreamStore::list_receipts(std::string stream_id,
                                                                                      std::int64_t limit) const {
  // The return type is written out because the two returns have different types, an unexpected
  // value and a full result, and a lambda cannot deduce one type from both.
  return lane_->run(
      [stream_id = std::move(stream_id), limit](db::Db& db) -> StreamOpResult<std::vector<DeliveryReceipt>> {
        // Refused here, not left to the dialects: SQLite reads a negative
        // LIMIT as no limit at all and PostgreSQL refuses it.
        if (limit < 0)
          return common::make_unexpected(invalid_stream_argument(
              fmt::format("list_delivery_receipts_for: limit must not be negative: {}", limit)));
        return list_delivery_receipts(db, stream_id, limit);
      },
      stream_ops::unavailable);
}

}  // namespace daskor::store
