// Blob reads: whole bodies, presence, byte ranges. The bytes are read first;
// the access is counted afterwards in a row of its own, and a count that
// cannot be written (a full disk, a lost race with a delete) leaves the read
// as it was.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "blob_store_support.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/sha.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/store/blobs/blob_rows.hpp"

namespace daskor::store {

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using blob_support::backend;
using blob_support::kBlobLogTarget;
using blob_support::refused;
using blob_support::step_failed;
using Bytes = std::vector<std::uint8_t>;
using OptionalBytes = common::json::OptionalOf<common::json::Base64BytesCodec, Bytes>;

constexpr std::uint64_t kLargestReservation = 64ull << 20;

constexpr std::string_view kReadBody =
    "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM vistrel.federation_blobs "
    "WHERE sha256 = $1";
constexpr std::string_view kPresent = "SELECT 1 AS one FROM vistrel.federation_blobs WHERE sha256 = $1";
// The manifest comes with the metadata; an inline row's bytes do not.
constexpr std::string_view kRangeHead =
    "SELECT storage_kind, size_bytes, external_ref, media_type, "
    "CASE WHEN storage_kind = 'chunk_dag' THEN bytes_inline END AS manifest FROM vistrel.federation_blobs "
    "WHERE sha256 = $1";
constexpr std::string_view kInlineSlice =
    "SELECT substr(bytes_inline, $2::int4, $3::int4) AS data FROM vistrel.federation_blobs WHERE sha256 = $1";
std::string hex(const content::Sha256& sha) { return common::hex_encode(sha); }

BlobResult<std::uint64_t> stored_size(std::int64_t size_bytes) {
  if (size_bytes < 0) return refused<std::uint64_t>(backend("size_bytes column went negative — schema CHECK violated"));
  return static_cast<std::uint64_t>(size_bytes);
}

// Counts the reads of stored rows in their rows of federation_blob_reads.
// Best effort by design: the bytes were read, and a read must not fail for
// want of room to count it.
//
// On PostgreSQL the counts gathered so far ride on the read statement that
// follows them (a data-modifying WITH), so counting costs no statement of
// its own; if that statement fails, the read is made again bare and the
// counts wait for flush(). SQLite has no writing WITH, and a write inside a
// range's read transaction would turn it into a write transaction on the
// store's one connection: its counts are written by flush() once the reads
// are done.
class ReadCounts {
 public:
  explicit ReadCounts(common::UtcTime now) : now_(now) {}

  void add(const content::Sha256& sha, std::int64_t n = 1) { pending_[sha] += n; }
  void clear() noexcept { pending_.clear(); }

  // read(sql, values) -> DbResult-like, run with the pending counts folded in
  // where the dialect allows.
  template <class Read>
  auto read_counted(db::Db& db, std::string_view select, const db::SqlValues& values, Read read)
      -> std::invoke_result_t<Read&, std::string_view, const db::SqlValues&> {
    if (db.dialect() == db::SqlDialect::postgres && !pending_.empty()) {
      db::SqlValues with = values;
      const std::string sql = fmt::format("WITH counted AS ({}) {}", upsert(with), select);
      auto got = read(sql, with);
      if (got) {
        pending_.clear();
        return got;
      }
      VLOG_WARN(kBlobLogTarget, {{"rows", pending_.size()}, {"error", got.error().message()}},
                "blob read with its count failed; reading without it");
    }
    return read(select, values);
  }

  void flush(db::Db& db) {
    if (pending_.empty()) return;
    db::SqlValues values;
    const std::string sql = upsert(values);
    if (auto counted = db.execute(sql, values); !counted)
      VLOG_WARN(kBlobLogTarget, {{"rows", pending_.size()}, {"error", counted.error().message()}},
                "blob reads not counted");
    pending_.clear();
  }

 private:
  // The upsert of the pending counts, its values added to `values`. Rows are
  // counted only while their blob is stored, and in address order, so two
  // counting reads lock the rows they share in the same order.
  std::string upsert(db::SqlValues& values) const {
    std::string rows;
    for (const auto& [sha, n] : pending_) {
      if (!rows.empty()) rows += ", ";
      const std::string key = values.blob(std::span<const std::uint8_t>(sha));
      rows += fmt::format("({}::bytea, {}::int8)", key, values.int64(n));
    }
    const std::string at = values.instant(now_) + "::timestamptz";
    return fmt::format(
        "INSERT INTO vistrel.federation_blob_reads (sha256, access_count, last_accessed_at) "
        "SELECT r.column1, r.column2, {1} FROM (VALUES {0}) AS r WHERE EXISTS (SELECT 1 FROM "
        "vistrel.federation_blobs b WHERE b.sha256 = r.column1) ORDER BY r.column1 "
        "ON CONFLICT (sha256) DO UPDATE SET access_count = federation_blob_reads.access_count + "
        "excluded.access_count, last_accessed_at = excluded.last_accessed_at",
        rows, at);
  }

  common::UtcTime now_;
  std::map<content::Sha256, std::int64_t> pending_;
};

// Whether stored bytes are the ones their address names.
BlobResult<void> check_address(const content::Sha256& address, std::span<const std::uint8_t> bytes) {
  const content::Sha256 computed = crypto::sha256(bytes);
  if (computed != address) return refused<void>(BlobStorageError::HashMismatch{hex(address), hex(computed)});
  return {};
}

// A stored row as the body it holds; inline bytes and manifests are checked
// against the row's address.
BlobResult<content::BlobBody> body_of(const content::Sha256& address, BlobRow row) {
  using R = BlobResult<content::BlobBody>;
  if (row.storage_kind == "inline" || row.storage_kind == "chunk_dag") {
    if (!row.bytes_inline) return refused<content::BlobBody>(backend("decode column bytes_inline: unexpected NULL"));
    if (auto checked = check_address(address, *row.bytes_inline); !checked)
      return refused<content::BlobBody>(std::move(checked).error());
    if (row.storage_kind == "inline") return R(content::BlobBody(std::move(*row.bytes_inline)));
    const auto& bytes = *row.bytes_inline;
    auto manifest =
        content::read_stored_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!manifest) return refused<content::BlobBody>(backend(manifest.error().message()));
    return R(content::BlobBody(std::move(*manifest)));
  }
  if (row.storage_kind == "s3" || row.storage_kind == "external_url") {
    if (!row.external_ref) return refused<content::BlobBody>(backend("decode column external_ref: unexpected NULL"));
    auto size = stored_size(row.size_bytes);
    if (!size) return refused<content::BlobBody>(std::move(size).error());
    return R(content::BlobBody(content::ExternalRef{std::move(*row.external_ref), *size, std::move(row.media_type)}));
  }
  return refused<content::BlobBody>(backend(fmt::format("unknown storage_kind: {}", row.storage_kind)));
}

// One chunk a range covers: bytes from..to (inclusive, within the chunk),
// read as the whole pieces around them.
struct ChunkPart {
  const content::ManifestEntry* entry = nullptr;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  std::uint64_t piece_start() const { return from / kBlobPieceSize * kBlobPieceSize; }
  std::uint64_t piece_end() const {
    return std::min<std::uint64_t>(entry->size, (to / kBlobPieceSize + 1) * kBlobPieceSize);
  }
};

// A chunk row as the range walk reads it; no storage_kind when the row is
// not stored.
struct ChunkRow {
  std::int64_t part = 0;
  std::optional<std::string> storage_kind;
  std::optional<std::int64_t> size_bytes;
  std::optional<Bytes> piece_hashes;
  std::optional<Bytes> data;

  static const auto& json_record() {
    using namespace common::json;
    using C = ChunkRow;
    static const auto r =
        record<C>("ChunkRow", field("part", &C::part), field("storage_kind", &C::storage_kind),
                  field("size_bytes", &C::size_bytes), field<OptionalBytes>("piece_hashes", &C::piece_hashes),
                  field<OptionalBytes>("data", &C::data));
    return r;
  }
};

// At most this many chunks, and about this many bytes, in one statement: a
// range over many small chunks is still a few statements, and a long one is
// not held twice over (as the server's text and as bytes) in one result.
constexpr std::size_t kPartsPerRead = 64;
constexpr std::uint64_t kBytesPerRead = 16ull << 20;

// The rows of `parts`, in their order, in one statement: a chunk with piece
// hashes yields only the pieces asked for, one without them its whole bytes,
// to be checked against its address. The rows come back in any order and are
// put in place by their part number: an ORDER BY would make SQLite sort the
// bytes through a temporary b-tree.
db::DbResult<std::vector<ChunkRow>> read_chunks(db::Db& db, std::span<const ChunkPart> parts, ReadCounts& reads) {
  db::SqlValues values;
  std::string wanted;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ChunkPart& p = parts[i];
    if (!wanted.empty()) wanted += ", ";
    const std::string order = values.int64(static_cast<std::int64_t>(i));
    const std::string key = values.blob(std::span<const std::uint8_t>(p.entry->sha));
    const std::string first = values.int64(static_cast<std::int64_t>(p.piece_start() + 1));
    const std::string length = values.int64(static_cast<std::int64_t>(p.piece_end() - p.piece_start()));
    wanted += fmt::format("({}::int4, {}::bytea, {}::int4, {}::int4)", order, key, first, length);
    reads.add(p.entry->sha);
  }
  const std::string select = fmt::format(
      "SELECT p.column1 AS part, b.storage_kind, b.size_bytes, b.piece_hashes, CASE WHEN b.piece_hashes IS NULL THEN "
      "b.bytes_inline "
      "ELSE substr(b.bytes_inline, p.column3, p.column4) END AS data FROM (VALUES {}) AS p "
      "LEFT JOIN vistrel.federation_blobs b ON b.sha256 = p.column2",
      wanted);
  auto rows = reads.read_counted(db, select, values, [&db](std::string_view sql, const db::SqlValues& v) {
    return db.query_list<ChunkRow>(sql, v);
  });
  if (!rows) return rows;
  std::vector<ChunkRow> placed(parts.size());
  std::vector<bool> seen(parts.size(), false);
  for (ChunkRow& row : *rows) {
    if (row.part < 0 || static_cast<std::size_t>(row.part) >= parts.size() || seen[static_cast<std::size_t>(row.part)])
      return common::make_unexpected(
          db::DbError(db::DbError::Decode{"part", fmt::format("unexpected part {}", row.part)}));
    seen[static_cast<std::size_t>(row.part)] = true;
    placed[static_cast<std::size_t>(row.part)] = std::move(row);
  }
  if (rows->size() != parts.size())
    return common::make_unexpected(
        db::DbError(db::DbError::Decode{"part", fmt::format("{} rows for {} chunks", rows->size(), parts.size())}));
  return placed;
}

// The bytes of `part` from its row, checked piece by piece when the chunk
// has piece hashes, else whole.
BlobResult<Bytes> chunk_part(const ChunkPart& part, ChunkRow& c) {
  const content::ManifestEntry& entry = *part.entry;
  const std::uint64_t n = entry.size;
  const std::string chunk = hex(entry.sha);
  if (!c.storage_kind)
    return refused<Bytes>(backend(fmt::format("chunk_dag covering chunk {} is missing from federation_blobs", chunk)));
  if (*c.storage_kind == "chunk_dag")
    return refused<Bytes>(backend(fmt::format("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", chunk)));
  if (*c.storage_kind != "inline" || !c.data) return refused<Bytes>(BlobStorageError::ExternalChunkInRange{chunk});
  const std::int64_t stored = c.size_bytes.value_or(-1);
  if (stored < 0 || static_cast<std::uint64_t>(stored) != n)
    return refused<Bytes>(
        backend(fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}", chunk, stored, n)));
  Bytes& b = *c.data;
  std::uint64_t base = 0;
  if (c.piece_hashes) {
    const std::uint64_t first_piece = part.from / kBlobPieceSize;
    const std::uint64_t pieces = (n + kBlobPieceSize - 1) / kBlobPieceSize;
    if (c.piece_hashes->size() != pieces * 32 || b.size() != part.piece_end() - part.piece_start())
      return refused<Bytes>(backend(fmt::format("chunk_dag chunk {} has pieces that do not match its size", chunk)));
    for (std::uint64_t at = 0, piece = first_piece; at < b.size(); at += kBlobPieceSize, ++piece) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobPieceSize, b.size() - at));
      const content::Sha256 computed = crypto::sha256(std::span(b).subspan(at, len));
      if (!std::equal(computed.begin(), computed.end(),
                      c.piece_hashes->begin() + static_cast<std::ptrdiff_t>(piece * 32)))
        return refused<Bytes>(BlobStorageError::HashMismatch{chunk, hex(computed)});
    }
    base = part.piece_start();
  } else {
    const content::Sha256 computed = crypto::sha256(b);
    if (computed != entry.sha) return refused<Bytes>(BlobStorageError::HashMismatch{chunk, hex(computed)});
    if (b.size() != n)
      return refused<Bytes>(
          backend(fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}", chunk, b.size(), n)));
  }
  if (part.from == base && part.to - part.from + 1 == b.size()) return BlobResult<Bytes>(std::move(b));
  return BlobResult<Bytes>(Bytes(b.begin() + static_cast<std::ptrdiff_t>(part.from - base),
                                 b.begin() + static_cast<std::ptrdiff_t>(part.to - base + 1)));
}

// The chunks of a manifest that overlap start..last.
std::vector<ChunkPart> covered_parts(const content::ChunkManifest& manifest, std::uint64_t start, std::uint64_t last) {
  std::vector<ChunkPart> parts;
  std::uint64_t offset = 0;
  for (const content::ManifestEntry& entry : manifest.entries) {
    const std::uint64_t n = entry.size;
    if (n == 0) continue;
    const std::uint64_t chunk_last = offset + n - 1;
    if (offset > last) break;
    if (chunk_last >= start)
      parts.push_back(
          ChunkPart{&entry, start > offset ? start - offset : 0, last >= chunk_last ? n - 1 : last - offset});
    offset = chunk_last + 1;
  }
  return parts;
}

// The chunks of a manifest that overlap start..last, read a few statements'
// worth at a time and checked in order; a chunk's own fault ends the walk.
db::DbResult<BlobResult<Bytes>> walk_chunks(db::Db& db, const content::ChunkManifest& manifest, std::uint64_t start,
                                            std::uint64_t last, ReadCounts& reads) {
  const std::vector<ChunkPart> parts = covered_parts(manifest, start, last);
  // Reserved up to a bound: the range's length comes from the stored sizes,
  // which only the chunks actually read confirm.
  Bytes out;
  out.reserve(std::min<std::uint64_t>(last - start + 1, kLargestReservation));
  for (std::size_t first = 0; first < parts.size();) {
    std::size_t end = first;
    std::uint64_t bytes = 0;
    while (end < parts.size() && end - first < kPartsPerRead && (end == first || bytes < kBytesPerRead)) {
      bytes += parts[end].piece_end() - parts[end].piece_start();
      ++end;
    }
    const std::span<const ChunkPart> group(parts.data() + first, end - first);
    auto rows = read_chunks(db, group, reads);
    if (!rows) return common::make_unexpected(std::move(rows).error());
    for (std::size_t i = 0; i < group.size(); ++i) {
      auto part = chunk_part(group[i], (*rows)[i]);
      if (!part) return BlobResult<Bytes>(common::make_unexpected(std::move(part).error()));
      if (out.empty())
        out = std::move(*part);
      else
        out.insert(out.end(), part->begin(), part->end());
    }
    first = end;
  }
  return BlobResult<Bytes>(std::move(out));
}

// What a range read found: the row's metadata and manifest, then the bytes.
struct RangeHead {
  std::string storage_kind;
  std::int64_t size_bytes = 0;
  std::optional<std::string> external_ref;
  std::optional<std::string> media_type;
  std::optional<Bytes> manifest;

  static const auto& json_record() {
    using namespace common::json;
    using H = RangeHead;
    static const auto r =
        record<H>("RangeHead", field("storage_kind", &H::storage_kind), field("size_bytes", &H::size_bytes),
                  field("external_ref", &H::external_ref), field("media_type", &H::media_type),
                  field<OptionalBytes>("manifest", &H::manifest));
    return r;
  }
};

db::DbResult<std::optional<RangeHead>> read_range_head(db::Db& db, const content::Sha256& sha256) {
  return db.query_optional<RangeHead>(kRangeHead, blob_support::blob_key(sha256));
}

using RangeAnswer = BlobResult<std::optional<BlobRange>>;

// Reads that must see one state of the store. SQLite's read transaction
// holds one snapshot for all of them; PostgreSQL's READ COMMITTED takes a
// snapshot per statement in a transaction as outside one, so there BEGIN and
// COMMIT would only add two round trips.
template <class Body>
auto in_read_snapshot(db::Db& db, Body&& body) -> std::invoke_result_t<Body&, db::Db&> {
  if (db.dialect() == db::SqlDialect::sqlite) return db.transaction(std::forward<Body>(body));
  return body(db);
}

// The whole range read on the lane: the head, then the bytes; the reads are
// counted with the bytes' statement or after the last read.
db::DbResult<RangeAnswer> read_range(db::Db& db, const content::Sha256& sha256, std::uint64_t start,
                                     std::uint64_t end_inclusive, ReadCounts& reads) {
  using Found = std::optional<BlobRange>;
  auto head = read_range_head(db, sha256);
  if (!head) return common::make_unexpected(std::move(head).error());
  if (!*head) return RangeAnswer(Found());
  RangeHead& h = **head;
  reads.add(sha256);
  auto size = stored_size(h.size_bytes);
  if (!size) return refused<Found>(std::move(size).error());
  if (start >= *size) return refused<Found>(BlobStorageError::RangeNotSatisfiable{start, *size});
  const std::uint64_t last = std::min(*size - 1, end_inclusive);
  if (h.storage_kind == "inline") {
    db::SqlValues values = blob_support::blob_key(sha256);
    values.int64(static_cast<std::int64_t>(start + 1));
    values.int64(static_cast<std::int64_t>(last - start + 1));
    auto slice = reads.read_counted(db, kInlineSlice, values, [&db](std::string_view sql, const db::SqlValues& v) {
      return db.query_one<Bytes>(sql, v, [](db::DbRow& r) { return r.blob("data"); });
    });
    if (!slice) return common::make_unexpected(std::move(slice).error());
    return RangeAnswer(Found(BlobRange(std::move(*slice))));
  }
  if (h.storage_kind == "s3" || h.storage_kind == "external_url") {
    if (!h.external_ref) return refused<Found>(backend("decode column external_ref: unexpected NULL"));
    return RangeAnswer(
        Found(BlobRange(ExternalRange{std::move(*h.external_ref), std::move(h.media_type), start, last})));
  }
  if (h.storage_kind != "chunk_dag")
    return refused<Found>(backend(fmt::format("unknown storage_kind: {}", h.storage_kind)));
  if (!h.manifest) return refused<Found>(backend("decode column bytes_inline: unexpected NULL"));
  const Bytes& stored = *h.manifest;
  auto manifest =
      content::read_stored_manifest(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  if (!manifest) return refused<Found>(backend(manifest.error().message()));
  auto walked = walk_chunks(db, *manifest, start, last, reads);
  if (!walked) return common::make_unexpected(std::move(walked).error());
  if (!*walked) return refused<Found>(std::move(*walked).error());
  return RangeAnswer(Found(BlobRange(std::move(**walked))));
}

// One row read by its address, counted when it is stored.
template <class T, class Read>
db::DbResult<std::optional<T>> read_one_counted(db::Db& db, const content::Sha256& sha256, std::string_view select,
                                                const common::UtcTime& now, Read read) {
  ReadCounts reads(now);
  reads.add(sha256);
  auto row = reads.read_counted(db, select, blob_support::blob_key(sha256), read);
  if (row && !*row) reads.clear();
  if (row) reads.flush(db);
  return row;
}

}  // namespace

BlobTask<std::optional<content::BlobBody>> BlobStore::get_blob(content::Sha256 sha256) {
  using Found = std::optional<content::BlobBody>;
  auto read = [sha256, now = clock_now()](db::Db& db) -> BlobResult<std::optional<BlobRow>> {
    auto row = read_one_counted<BlobRow>(
        db, sha256, kReadBody, now,
        [&db](std::string_view sql, const db::SqlValues& v) { return db.query_optional<BlobRow>(sql, v); });
    if (!row) return refused<std::optional<BlobRow>>(step_failed("get_blob", row.error()));
    return std::move(*row);
  };
  auto row = co_await store_.lane().run(std::move(read), blob_support::unavailable);
  if (!row) co_return refused<Found>(std::move(row).error());
  if (!*row) co_return Found();
  auto body = body_of(sha256, std::move(**row));
  if (!body) co_return refused<Found>(std::move(body).error());
  co_return Found(std::move(*body));
}

BlobTask<bool> BlobStore::has_blob(content::Sha256 sha256) {
  auto read = [sha256, now = clock_now()](db::Db& db) -> BlobResult<bool> {
    auto one =
        read_one_counted<std::int64_t>(db, sha256, kPresent, now, [&db](std::string_view sql, const db::SqlValues& v) {
          return db.query_optional<std::int64_t>(sql, v, [](db::DbRow& r) { return r.int64("one"); });
        });
    if (!one) return refused<bool>(step_failed("has_blob", one.error()));
    return one->has_value();
  };
  co_return co_await store_.lane().run(std::move(read), blob_support::unavailable);
}

BlobTask<std::optional<BlobRange>> BlobStore::get_blob_range(content::Sha256 sha256, std::uint64_t start,
                                                             std::uint64_t end_inclusive) {
  using Found = std::optional<BlobRange>;
  auto body = [sha256, start, end_inclusive, now = clock_now()](db::Db& db) -> RangeAnswer {
    ReadCounts reads(now);
    auto read = in_read_snapshot(db, [&](db::Db& t) { return read_range(t, sha256, start, end_inclusive, reads); });
    if (!read) return refused<Found>(step_failed("get_blob_range", read.error()));
    reads.flush(db);
    return std::move(*read);
  };
  co_return co_await store_.lane().run(std::move(body), blob_support::unavailable);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
