/*
 * Looks up one stored blob by its SHA-256, either with its inline bytes or as metadata alone. Both
 * reads bind the raw hash as $1 through the same helper, and an address without a row is an empty
 * optional, not an error.
 */
#include "daskor/store/blobs/blob_rows.hpp"

#include <span>

namespace daskor::store {

namespace {

constexpr std::string_view kBlobRow =
    "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM vistrel.federation_blobs "
    "WHERE sha256 = $1";
// Leaves out bytes_inline, so a metadata read does not fetch the content of an inline blob.
constexpr std::string_view kBlobMetaRow =
    "SELECT storage_kind, size_bytes, external_ref, media_type FROM vistrel.federation_blobs WHERE sha256 = $1";

db::SqlValues blob_key(const content::Sha256& sha256) {
  db::SqlValues values;
  values.blob(std::span<const std::uint8_t>(sha256));
  return values;
}

}  // namespace

db::DbResult<std::optional<BlobRow>> read_blob_row(db::Db& db, const content::Sha256& sha256) {
  return db.query_optional<BlobRow>(kBlobRow, blob_key(sha256));
}

db::DbResult<std::optional<BlobMetaRow>> read_blob_meta_row(db::Db& db, const content::Sha256& sha256) {
  return db.query_optional<BlobMetaRow>(kBlobMetaRow, blob_key(sha256));
}

}  // namespace daskor::store
