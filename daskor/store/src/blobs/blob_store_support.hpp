// What the blob store's operation files share: the key of a row, the
// failure of a step, and the one statement that writes a planned row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "daskor/content/upload.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/blobs/blob_store.hpp"

namespace daskor::store::blob_support {

inline constexpr std::string_view kBlobLogTarget = "daskor::federation::blobs";

inline db::SqlValues blob_key(const content::Sha256& sha256) {
  db::SqlValues values;
  values.blob(std::span<const std::uint8_t>(sha256));
  return values;
}

inline BlobStorageError backend(std::string detail) { return BlobStorageError::Backend{std::move(detail)}; }

// "<step>: <the database's text>".
inline BlobStorageError step_failed(std::string_view step, const db::DbError& e) {
  return backend(fmt::format("{}: {}", step, e.message()));
}

// A write's failure: step_failed, saying so first when the database had no
// room left (SQLite's SQLITE_FULL text, PostgreSQL's disk_full).
BlobStorageError write_failed(std::string_view step, const db::DbError& e);

template <class T>
BlobResult<T> refused(BlobStorageError e) {
  return BlobResult<T>(common::make_unexpected(std::move(e)));
}

// The lane gave no connection: Backend with the pool's text.
inline BlobStorageError unavailable(const db::DbError& e) { return backend(e.message()); }
// The same for eviction's row steps, which say where: "pool get: {}".
inline BlobStorageError no_connection_to_evict(const db::DbError& e) {
  return backend(fmt::format("pool get: {}", e.message()));
}

// The SHA-256 of each kBlobPieceSize piece of `bytes`, 32 bytes each.
std::vector<std::uint8_t> piece_hashes(std::span<const std::uint8_t> bytes);

// Inserts `row` unless its address is stored, with its piece hashes when
// given; the number of rows written.
db::DbResult<std::int64_t> insert_planned(db::Db& db, const content::PlannedBlob& row, const common::UtcTime& now,
                                          const std::vector<std::uint8_t>* pieces = nullptr);

}  // namespace daskor::store::blob_support
