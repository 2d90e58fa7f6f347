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
// A chunk with piece hashes yields only the pieces asked for; one without
// them yields its whole bytes, checked against its address.
constexpr std::string_view kChunkRead =
    "SELECT storage_kind, size_bytes, piece_hashes, CASE WHEN piece_hashes IS NULL THEN bytes_inline "
    "ELSE substr(bytes_inline, $2::int4, $3::int4) END AS data FROM vistrel.federation_blobs WHERE sha256 = $1";

std::string hex(const content::Sha256& sha) { return common::hex_encode(sha); }

BlobResult<std::uint64_t> stored_size(std::int64_t size_bytes) {
  if (size_bytes < 0) return refused<std::uint64_t>(backend("size_bytes column went negative — schema CHECK violated"));
  return static_cast<std::uint64_t>(size_bytes);
}

// The rows a read returned, each with how often it was read.
using ReadCounts = std::map<content::Sha256, std::int64_t>;

// Counts the reads in their own rows. Best effort by design: the bytes were
// read, and a read must not fail for want of room to count it.
void count_reads(Db& db, const ReadCounts& reads, const common::UtcTime& now) {
  if (reads.empty()) return;
  SqlValues values;
  values.time(now);
  std::string rows;
  for (const auto& [sha, n] : reads) {
    if (!rows.empty()) rows += ", ";
    const std::string key = values.blob(std::span<const std::uint8_t>(sha));
    rows += fmt::format("({}, {}, $1)", key, values.int64(n));
  }
  const std::string sql = fmt::format(
      "INSERT INTO vistrel.federation_blob_reads (sha256, access_count, last_accessed_at) VALUES {} "
      "ON CONFLICT (sha256) DO UPDATE SET access_count = federation_blob_reads.access_count + "
      "excluded.access_count, last_accessed_at = excluded.last_accessed_at",
      rows);
  if (auto counted = db.execute(sql, values); !counted)
    VLOG_WARN(kBlobLogTarget, {{"rows", reads.size()}, {"error", counted.error().message()}},
              "blob reads not counted");
}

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
    if (!manifest) return refused<content::BlobBody>(backend(std::move(manifest.error())));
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

// A chunk row as the range walk reads it.
struct ChunkRow {
  std::string storage_kind;
  std::int64_t size_bytes = 0;
  std::optional<Bytes> piece_hashes;
  std::optional<Bytes> data;

  static const auto& json_record() {
    using namespace common::json;
    using C = ChunkRow;
    static const auto r = record<C>("ChunkRow", field("storage_kind", &C::storage_kind),
                                    field("size_bytes", &C::size_bytes),
                                    field<OptionalBytes>("piece_hashes", &C::piece_hashes),
                                    field<OptionalBytes>("data", &C::data));
    return r;
  }
};

DbResult<std::optional<ChunkRow>> read_chunk(Db& db, const content::Sha256& sha, std::uint64_t from,
                                             std::uint64_t length) {
  SqlValues values = blob_support::blob_key(sha);
  values.int64(static_cast<std::int64_t>(from + 1));
  values.int64(static_cast<std::int64_t>(length));
  return db.query_optional<ChunkRow>(kChunkRead, values);
}

// Bytes from..to (inclusive, within the chunk) of one chunk of `n` bytes,
// checked piece by piece when the chunk has piece hashes, else whole.
DbResult<BlobResult<Bytes>> chunk_part(Db& db, const content::ManifestEntry& entry, std::uint64_t from,
                                       std::uint64_t to) {
  const std::uint64_t n = entry.size;
  const std::uint64_t first_piece = from / kBlobPieceSize;
  const std::uint64_t piece_start = first_piece * kBlobPieceSize;
  const std::uint64_t piece_end = std::min(n, (to / kBlobPieceSize + 1) * kBlobPieceSize);
  auto row = read_chunk(db, entry.sha, piece_start, piece_end - piece_start);
  if (!row) return common::make_unexpected(std::move(row).error());
  const std::string chunk = hex(entry.sha);
  if (!*row)
    return refused<Bytes>(backend(fmt::format("chunk_dag covering chunk {} is missing from federation_blobs", chunk)));
  ChunkRow& c = **row;
  if (c.storage_kind == "chunk_dag")
    return refused<Bytes>(backend(fmt::format("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", chunk)));
  if (c.storage_kind != "inline" || !c.data) return refused<Bytes>(BlobStorageError::ExternalChunkInRange{chunk});
  if (c.size_bytes < 0 || static_cast<std::uint64_t>(c.size_bytes) != n)
    return refused<Bytes>(
        backend(fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}", chunk, c.size_bytes, n)));
  Bytes& b = *c.data;
  std::uint64_t base = 0;
  if (c.piece_hashes) {
    const std::uint64_t pieces = (n + kBlobPieceSize - 1) / kBlobPieceSize;
    if (c.piece_hashes->size() != pieces * 32 || b.size() != piece_end - piece_start)
      return refused<Bytes>(backend(fmt::format("chunk_dag chunk {} has pieces that do not match its size", chunk)));
    for (std::uint64_t at = 0, piece = first_piece; at < b.size(); at += kBlobPieceSize, ++piece) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobPieceSize, b.size() - at));
      const content::Sha256 computed = crypto::sha256(std::span(b).subspan(at, len));
      if (!std::equal(computed.begin(), computed.end(), c.piece_hashes->begin() + static_cast<std::ptrdiff_t>(piece * 32)))
        return refused<Bytes>(BlobStorageError::HashMismatch{chunk, hex(computed)});
    }
    base = piece_start;
  } else {
    const content::Sha256 computed = crypto::sha256(b);
    if (computed != entry.sha) return refused<Bytes>(BlobStorageError::HashMismatch{chunk, hex(computed)});
    if (b.size() != n)
      return refused<Bytes>(
          backend(fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}", chunk, b.size(), n)));
  }
  if (from == base && to - from + 1 == b.size()) return BlobResult<Bytes>(std::move(b));
  return BlobResult<Bytes>(Bytes(b.begin() + static_cast<std::ptrdiff_t>(from - base),
                                 b.begin() + static_cast<std::ptrdiff_t>(to - base + 1)));
}

// The chunks of a manifest that overlap start..last, read and checked; a
// chunk's own fault ends the walk with the chunks before it counted.
DbResult<BlobResult<Bytes>> walk_chunks(Db& db, const content::ChunkManifest& manifest, std::uint64_t start,
                                        std::uint64_t last, ReadCounts& reads) {
  // Reserved up to a bound: the range's length comes from the stored sizes,
  // which only the chunks actually read confirm.
  Bytes out;
  out.reserve(std::min<std::uint64_t>(last - start + 1, kLargestReservation));
  std::uint64_t offset = 0;
  for (const content::ManifestEntry& entry : manifest.entries) {
    const std::uint64_t n = entry.size;
    if (n == 0) continue;
    const std::uint64_t chunk_last = offset + n - 1;
    if (chunk_last < start) {
      offset += n;
      continue;
    }
    if (offset > last) break;
    const std::uint64_t from = start > offset ? start - offset : 0;
    const std::uint64_t to = last >= chunk_last ? n - 1 : last - offset;
    auto part = chunk_part(db, entry, from, to);
    if (!part) return common::make_unexpected(std::move(part).error());
    if (!*part) return part;
    ++reads[entry.sha];
    if (out.empty())
      out = std::move(**part);
    else
      out.insert(out.end(), (*part)->begin(), (*part)->end());
    offset = chunk_last + 1;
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
    static const auto r = record<H>("RangeHead", field("storage_kind", &H::storage_kind),
                                    field("size_bytes", &H::size_bytes), field("external_ref", &H::external_ref),
                                    field("media_type", &H::media_type),
                                    field<OptionalBytes>("manifest", &H::manifest));
    return r;
  }
};

DbResult<std::optional<RangeHead>> read_range_head(Db& db, const content::Sha256& sha256) {
  return db.query_optional<RangeHead>(kRangeHead, blob_support::blob_key(sha256));
}

using RangeAnswer = BlobResult<std::optional<BlobRange>>;

// The whole range read on the lane: the head, then the bytes, in one read
// transaction; the reads are counted after it.
DbResult<RangeAnswer> read_range(Db& db, const content::Sha256& sha256, std::uint64_t start, std::uint64_t end_inclusive,
                                 ReadCounts& reads) {
  using Found = std::optional<BlobRange>;
  auto head = read_range_head(db, sha256);
  if (!head) return common::make_unexpected(std::move(head).error());
  if (!*head) return RangeAnswer(Found());
  RangeHead& h = **head;
  ++reads[sha256];
  auto size = stored_size(h.size_bytes);
  if (!size) return refused<Found>(std::move(size).error());
  if (start >= *size) return refused<Found>(BlobStorageError::RangeNotSatisfiable{start, *size});
  const std::uint64_t last = std::min(*size - 1, end_inclusive);
  if (h.storage_kind == "inline") {
    SqlValues values = blob_support::blob_key(sha256);
    values.int64(static_cast<std::int64_t>(start + 1));
    values.int64(static_cast<std::int64_t>(last - start + 1));
    auto slice = db.query_one<Bytes>(kInlineSlice, values, [](DbRow& r) { return r.blob("data"); });
    if (!slice) return common::make_unexpected(std::move(slice).error());
    return RangeAnswer(Found(BlobRange(std::move(*slice))));
  }
  if (h.storage_kind == "s3" || h.storage_kind == "external_url") {
    if (!h.external_ref) return refused<Found>(backend("decode column external_ref: unexpected NULL"));
    return RangeAnswer(Found(BlobRange(ExternalRange{std::move(*h.external_ref), std::move(h.media_type), start, last})));
  }
  if (h.storage_kind != "chunk_dag") return refused<Found>(backend(fmt::format("unknown storage_kind: {}", h.storage_kind)));
  if (!h.manifest) return refused<Found>(backend("decode column bytes_inline: unexpected NULL"));
  const Bytes& stored = *h.manifest;
  auto manifest =
      content::read_stored_manifest(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  if (!manifest) return refused<Found>(backend(std::move(manifest.error())));
  auto walked = walk_chunks(db, *manifest, start, last, reads);
  if (!walked) return common::make_unexpected(std::move(walked).error());
  if (!*walked) return refused<Found>(std::move(*walked).error());
  return RangeAnswer(Found(BlobRange(std::move(**walked))));
}

}  // namespace

BlobTask<std::optional<content::BlobBody>> BlobStore::get_blob(content::Sha256 sha256) {
  using Found = std::optional<content::BlobBody>;
  auto read = [sha256, now = common::utc_now()](Db& db) -> BlobResult<std::optional<BlobRow>> {
    auto row = db.query_optional<BlobRow>(kReadBody, blob_support::blob_key(sha256));
    if (!row) return refused<std::optional<BlobRow>>(step_failed("get_blob", row.error()));
    if (*row) count_reads(db, ReadCounts{{sha256, 1}}, now);
    return std::move(*row);
  };
  auto row = unwrap_lane(co_await store_.lane().run(std::move(read)), blob_support::unavailable);
  if (!row) co_return refused<Found>(std::move(row).error());
  if (!*row) co_return Found();
  auto body = body_of(sha256, std::move(**row));
  if (!body) co_return refused<Found>(std::move(body).error());
  co_return Found(std::move(*body));
}

BlobTask<bool> BlobStore::has_blob(content::Sha256 sha256) {
  auto read = [sha256, now = common::utc_now()](Db& db) -> BlobResult<bool> {
    auto one =
        db.query_optional<std::int64_t>(kPresent, blob_support::blob_key(sha256), [](DbRow& r) { return r.int64("one"); });
    if (!one) return refused<bool>(step_failed("has_blob", one.error()));
    if (*one) count_reads(db, ReadCounts{{sha256, 1}}, now);
    return one->has_value();
  };
  co_return unwrap_lane(co_await store_.lane().run(std::move(read)), blob_support::unavailable);
}

BlobTask<std::optional<BlobRange>> BlobStore::get_blob_range(content::Sha256 sha256, std::uint64_t start,
                                                             std::uint64_t end_inclusive) {
  using Found = std::optional<BlobRange>;
  if (start > end_inclusive) co_return refused<Found>(BlobStorageError::InvalidArgument{"range_start > range_end"});
  auto body = [sha256, start, end_inclusive, now = common::utc_now()](Db& db) -> RangeAnswer {
    ReadCounts reads;
    auto read = db.transaction([&](Db& t) { return read_range(t, sha256, start, end_inclusive, reads); });
    if (!read) return refused<Found>(step_failed("get_blob_range", read.error()));
    count_reads(db, reads, now);
    return std::move(*read);
  };
  co_return unwrap_lane(co_await store_.lane().run(std::move(body)), blob_support::unavailable);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
