/*
 * Looks up one federation blob by its SHA-256, either as the full row or as metadata, on SQLite or
 * PostgreSQL. The SQLite readers delegate to query_optional, while the PostgreSQL ones share a
 * template that runs the statement and decodes the first row. In both, the lookup's result wraps
 * an optional, which keeps an error apart from a missing blob.
 */
#include "daskor/store/blob_rows.hpp"

#include <span>
#include <utility>

#include "daskor/store/postgres_row_adapter.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "row_frames.hpp"

namespace daskor::store {

namespace {

constexpr std::string_view kSqliteBlob =
    "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM federation_blobs WHERE sha256 = ?1";
// Leaves out bytes_inline, so asking for metadata does not load the body of an inline blob.
constexpr std::string_view kSqliteBlobMeta =
    "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1";
constexpr std::string_view kPgBlob =
    "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM vistrel.federation_blobs "
    "WHERE sha256 = $1";
constexpr std::string_view kPgBlobMeta =
    "SELECT storage_kind, size_bytes, external_ref, media_type FROM vistrel.federation_blobs WHERE sha256 = $1";

// T decides how the row is decoded, so it must fit the columns of the statement passed in: BlobRow
// with kPgBlob, BlobMetaRow with kPgBlobMeta.
template <class T>
common::Result<std::optional<T>, std::string> pg_optional_record(PgConnection& c, std::string_view sql,
                                                                 const content::Sha256& sha256) {
  auto result = c.query(sql, {PgParam(std::span<const std::uint8_t>(sha256))});
  if (!result) return common::make_unexpected(result.error().message());
  // No row is a success holding an empty optional; the test also keeps row(0) from being asked for
  // on an empty result.
  if (result->row_count() == 0) return std::optional<T>();
  auto record = decode_pg_record<T>(result->row(0));
  if (!record) return common::make_unexpected(std::move(record).error());
  return std::optional<T>(std::move(*record));
}

}  // namespace

SqliteResult<std::optional<BlobRow>> read_blob_row(SqliteConnection& c, const content::Sha256& sha256) {
  return c.query_optional(kSqliteBlob, {SqlParam(std::span<const std::uint8_t>(sha256))}, read_sqlite_row<BlobRow>);
}

SqliteResult<std::optional<BlobMetaRow>> read_blob_meta_row(SqliteConnection& c, const content::Sha256& sha256) {
  return c.query_optional(kSqliteBlobMeta, {SqlParam(std::span<const std::uint8_t>(sha256))},
                          read_sqlite_row<BlobMetaRow>);
}

// Failures come back as plain text here, unlike the SQLite overload, which returns a SqliteResult.
common::Result<std::optional<BlobRow>, std::string> read_blob_row(PgConnection& c, const content::Sha256& sha256) {
  return pg_optional_record<BlobRow>(c, kPgBlob, sha256);
}

common::Result<std::optional<BlobMetaRow>, std::string> read_blob_meta_row(PgConnection& c,
                                                                           const content::Sha256& sha256) {
  return pg_optional_record<BlobMetaRow>(c, kPgBlobMeta, sha256);
}

}  // namespace daskor::store
