// Blob reads: whole bodies, presence, byte ranges. Each read counts an
// access on the rows it returns in the statement that returns them.

#include <fmt/format.h>

#include <algorithm>

#include "blob_store_support.hpp"
#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/store/blobs/blob_rows.hpp"

namespace daskor::store {

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using blob_support::backend;
using blob_support::refused;
using blob_support::step_failed;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kLargestReservation = 64ull << 20;

constexpr std::string_view kReadBody =
    "UPDATE vistrel.federation_blobs SET access_count = access_count + 1, last_accessed_at = $2 WHERE sha256 = $1 "
    "RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type";
constexpr std::string_view kReadMeta =
    "UPDATE vistrel.federation_blobs SET access_count = access_count + 1, last_accessed_at = $2 WHERE sha256 = $1 "
    "RETURNING storage_kind, size_bytes, external_ref, media_type";
constexpr std::string_view kTouch =
    "UPDATE vistrel.federation_blobs SET access_count = access_count + 1, last_accessed_at = $2 WHERE sha256 = $1 "
    "RETURNING 1 AS one";

SqlValues touched_key(const content::Sha256& sha256, const common::UtcTime& now) {
  SqlValues values = blob_support::blob_key(sha256);
  values.time(now);
  return values;
}

std::string hex(const content::Sha256& sha) { return common::hex_encode(sha); }

BlobResult<std::uint64_t> stored_size(std::int64_t size_bytes) {
  if (size_bytes < 0) return refused<std::uint64_t>(backend("size_bytes column went negative — schema CHECK violated"));
  return static_cast<std::uint64_t>(size_bytes);
}

// A stored row as the body it holds.
BlobResult<content::BlobBody> body_of(BlobRow row) {
  using R = BlobResult<content::BlobBody>;
  if (row.storage_kind == "inline" || row.storage_kind == "chunk_dag") {
    if (!row.bytes_inline) return refused<content::BlobBody>(backend("decode column bytes_inline: unexpected NULL"));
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

// What the first transaction of a range read found: the row's metadata and,
// for an inline or chunk-DAG row inside the range, its slice or manifest.
struct RangeHead {
  BlobMetaRow meta;
  std::optional<Bytes> data;
};

// The chunks of a manifest that overlap start..last, read and checked in
// one transaction; a chunk's own fault ends the walk with the chunks before
// it counted.
DbResult<BlobResult<Bytes>> walk_chunks(Db& db, const content::ChunkManifest& manifest, std::uint64_t start,
                                        std::uint64_t last, const common::UtcTime& now) {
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
    auto row = db.query_optional<BlobRow>(kReadBody, touched_key(entry.sha, now));
    if (!row) return common::make_unexpected(std::move(row).error());
    const std::string chunk = hex(entry.sha);
    if (!*row)
      return refused<Bytes>(
          backend(fmt::format("chunk_dag covering chunk {} is missing from federation_blobs", chunk)));
    if ((*row)->storage_kind == "chunk_dag")
      return refused<Bytes>(
          backend(fmt::format("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", chunk)));
    if ((*row)->storage_kind != "inline" || !(*row)->bytes_inline)
      return refused<Bytes>(BlobStorageError::ExternalChunkInRange{chunk});
    const Bytes& b = *(*row)->bytes_inline;
    const content::Sha256 computed = crypto::sha256(b);
    if (computed != entry.sha) return refused<Bytes>(BlobStorageError::HashMismatch{chunk, hex(computed)});
    if (b.size() != n)
      return refused<Bytes>(
          backend(fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}", chunk, b.size(), n)));
    const std::uint64_t from = start > offset ? start - offset : 0;
    const std::uint64_t to = last >= chunk_last ? n - 1 : last - offset;
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to + 1));
    offset = chunk_last + 1;
  }
  return BlobResult<Bytes>(std::move(out));
}

}  // namespace

BlobTask<std::optional<content::BlobBody>> BlobStore::get_blob(content::Sha256 sha256) {
  using Found = std::optional<content::BlobBody>;
  auto read = [sha256, now = common::utc_now()](Db& db) -> BlobResult<std::optional<BlobRow>> {
    auto row = db.query_optional<BlobRow>(kReadBody, touched_key(sha256, now));
    if (!row) return refused<std::optional<BlobRow>>(step_failed("get_blob", row.error()));
    return std::move(*row);
  };
  auto row = unwrap_lane(co_await store_.lane().run(std::move(read)), blob_support::unavailable);
  if (!row) co_return refused<Found>(std::move(row).error());
  if (!*row) co_return Found();
  auto body = body_of(std::move(**row));
  if (!body) co_return refused<Found>(std::move(body).error());
  co_return Found(std::move(*body));
}

BlobTask<bool> BlobStore::has_blob(content::Sha256 sha256) {
  auto read = [sha256, now = common::utc_now()](Db& db) -> BlobResult<bool> {
    auto one =
        db.query_optional<std::int64_t>(kTouch, touched_key(sha256, now), [](DbRow& r) { return r.int64("one"); });
    if (!one) return refused<bool>(step_failed("has_blob", one.error()));
    return one->has_value();
  };
  co_return unwrap_lane(co_await store_.lane().run(std::move(read)), blob_support::unavailable);
}

BlobTask<std::optional<BlobRange>> BlobStore::get_blob_range(content::Sha256 sha256, std::uint64_t start,
                                                             std::uint64_t end_inclusive) {
  using Found = std::optional<BlobRange>;
  if (start > end_inclusive) co_return refused<Found>(BlobStorageError::InvalidArgument{"range_start > range_end"});
  const common::UtcTime now = common::utc_now();
  auto head_body = [sha256, start, end_inclusive, now](Db& db) -> DbResult<std::optional<RangeHead>> {
    return db.transaction([&](Db& t) -> DbResult<std::optional<RangeHead>> {
      auto meta = t.query_optional<BlobMetaRow>(kReadMeta, touched_key(sha256, now));
      if (!meta) return common::make_unexpected(std::move(meta).error());
      if (!*meta) return std::optional<RangeHead>();
      RangeHead head{std::move(**meta), std::nullopt};
      const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(head.meta.size_bytes, 0));
      if (start >= size) return std::optional<RangeHead>(std::move(head));
      const std::uint64_t last = std::min(size - 1, end_inclusive);
      auto column = [](DbRow& r) { return r.blob("data"); };
      if (head.meta.storage_kind == "inline") {
        SqlValues values = blob_support::blob_key(sha256);
        values.int64(static_cast<std::int64_t>(start + 1));
        values.int64(static_cast<std::int64_t>(last - start + 1));
        auto slice = t.query_one<Bytes>(
            "SELECT substr(bytes_inline, $2::int4, $3::int4) AS data FROM vistrel.federation_blobs WHERE sha256 = $1",
            values, column);
        if (!slice) return common::make_unexpected(std::move(slice).error());
        head.data = std::move(*slice);
      } else if (head.meta.storage_kind == "chunk_dag") {
        auto manifest =
            t.query_one<Bytes>("SELECT bytes_inline AS data FROM vistrel.federation_blobs WHERE sha256 = $1",
                               blob_support::blob_key(sha256), column);
        if (!manifest) return common::make_unexpected(std::move(manifest).error());
        head.data = std::move(*manifest);
      }
      return std::optional<RangeHead>(std::move(head));
    });
  };
  auto ran = co_await store_.lane().run(std::move(head_body));
  if (!ran) co_return refused<Found>(backend(ran.error().message()));
  if (!*ran) co_return refused<Found>(step_failed("get_blob_range", ran->error()));
  if (!**ran) co_return Found();
  RangeHead head = std::move(***ran);
  auto size = stored_size(head.meta.size_bytes);
  if (!size) co_return refused<Found>(std::move(size).error());
  if (start >= *size) co_return refused<Found>(BlobStorageError::RangeNotSatisfiable{start, *size});
  const std::uint64_t last = std::min(*size - 1, end_inclusive);

  if (head.meta.storage_kind == "inline") co_return Found(BlobRange(std::move(*head.data)));
  if (head.meta.storage_kind == "s3" || head.meta.storage_kind == "external_url") {
    if (!head.meta.external_ref) co_return refused<Found>(backend("decode column external_ref: unexpected NULL"));
    co_return Found(
        BlobRange(ExternalRange{std::move(*head.meta.external_ref), std::move(head.meta.media_type), start, last}));
  }
  if (head.meta.storage_kind != "chunk_dag")
    co_return refused<Found>(backend(fmt::format("unknown storage_kind: {}", head.meta.storage_kind)));

  const Bytes& stored = *head.data;
  auto manifest =
      content::read_stored_manifest(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  if (!manifest) co_return refused<Found>(backend(std::move(manifest.error())));
  auto walk = [manifest = std::move(*manifest), start, last, now](Db& db) -> DbResult<BlobResult<Bytes>> {
    return db.transaction([&](Db& t) { return walk_chunks(t, manifest, start, last, now); });
  };
  auto walked = co_await store_.lane().run(std::move(walk));
  if (!walked) co_return refused<Found>(backend(walked.error().message()));
  if (!*walked) co_return refused<Found>(step_failed("get_blob_range chunk read", walked->error()));
  if (!**walked) co_return refused<Found>(std::move(**walked).error());
  co_return Found(BlobRange(std::move(***walked)));
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
