// Blob writes: a row with its holder claim (one transaction), a row alone, a
// chunked upload's rows (one transaction). The rows come judged by the
// engine; these only write them.

#include <fmt/format.h>

#include "blob_store_support.hpp"
#include "crypto/sha.hpp"
#include "daskor/directory/attestation.hpp"

namespace daskor::store {

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using blob_support::backend;
using blob_support::refused;
using blob_support::step_failed;

// insert_planned binds $1 to $8 by position, so this column list and the order of its binds must
// change together; access_count is a literal 0 and takes no parameter. An address already stored
// is a success with zero rows written, and the stored row keeps its media type, access time and
// piece hashes.
constexpr std::string_view kInsertBlob =
    "INSERT INTO vistrel.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count, piece_hashes) VALUES ($1, $2, $3, $4, $5, $6, $7, 0, $8) "
    "ON CONFLICT (sha256) DO NOTHING";

// Why a claim cannot be stored, found before anything is written: a key the
// directory does not hold, or an attestation id in use.
struct ClaimPrecheck {
  bool keys_known = false;
  bool id_in_use = false;
};

// Both reads run on the caller's transaction. A failed query comes back as an error, a missing key
// or a used id as a flag, so the caller can tell a database failure from a refused claim.
db::DbResult<ClaimPrecheck> precheck_claim(db::Db& db, const directory::Attestation& a) {
  db::SqlValues keys;
  keys.text(a.attesting_key_id);
  keys.text(a.scrub_key_id);
  auto known = db.query_one<std::int64_t>("SELECT count(*) AS n FROM vistrel.federation_keys WHERE key_id IN ($1, $2)",
                                          keys, [](db::DbRow& r) { return r.int64("n"); });
  if (!known) return common::make_unexpected(std::move(known).error());
  db::SqlValues id;
  id.text(a.attestation_id);
  auto used = db.query_optional<std::int64_t>(
      "SELECT 1 AS one FROM vistrel.federation_attestations WHERE attestation_id::text = $1", id,
      [](db::DbRow& r) { return r.int64("one"); });
  if (!used) return common::make_unexpected(std::move(used).error());
  // IN matches a key's row once even when both parameters name it, so a claim that uses one key
  // for both roles wants 1. With keys A and B and only A stored, the count is 1 against 2 wanted,
  // and keys_known is false.
  const std::int64_t wanted = a.attesting_key_id == a.scrub_key_id ? 1 : 2;
  return ClaimPrecheck{*known == wanted, used->has_value()};
}

}  // namespace

namespace blob_support {

BlobStorageError write_failed(std::string_view step, const db::DbError& e) {
  const std::string text = e.message();
  // PostgreSQL is recognised by its SQLSTATE, SQLite by its message text. The database's own text
  // stays at the end in either case, as in "begin tx: the disk is full: database or disk is full".
  const bool full = e.sqlstate() == "53100" || text.find("database or disk is full") != std::string::npos;
  if (full) return backend(fmt::format("{}: the disk is full: {}", step, text));
  return backend(fmt::format("{}: {}", step, text));
}

std::vector<std::uint8_t> piece_hashes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  // Rounds up to whole pieces: one byte more than kBlobPieceSize reserves 2 * 32 = 64 bytes. Empty
  // input reserves nothing, skips the loop and gives an empty vector.
  out.reserve((bytes.size() + kBlobPieceSize - 1) / kBlobPieceSize * 32);
  for (std::size_t at = 0; at < bytes.size(); at += kBlobPieceSize) {
    // The last piece may be short; it is hashed at its own length, without padding.
    const auto digest = crypto::sha256(bytes.subspan(at, std::min<std::size_t>(kBlobPieceSize, bytes.size() - at)));
    out.insert(out.end(), digest.begin(), digest.end());
  }
  return out;
}

db::DbResult<std::int64_t> insert_planned(db::Db& db, const content::PlannedBlob& row, const common::UtcTime& now,
                                          const std::vector<std::uint8_t>* pieces) {
  db::SqlValues values;
  values.blob(std::span<const std::uint8_t>(row.sha256));
  values.text(std::string(content::storage_kind_name(row.kind)));
  // row.external decides which of bytes_inline and external_ref is NULL, while storage_kind comes
  // from row.kind; the two are not compared here, so they must already agree. Each branch binds
  // two values, which keeps the later parameters in their places.
  if (row.external) {
    values.null();
    values.text(row.external->uri);
  } else {
    values.blob(row.inline_bytes);
    values.null();
  }
  values.int64(static_cast<std::int64_t>(row.size));
  values.optional_text(row.media_type);
  values.time(now);
  if (pieces)
    values.blob(*pieces);
  else
    values.null();
  return db.execute(kInsertBlob, values);
}

}  // namespace blob_support

BlobTask<void> BlobStore::write_row_with_claim(content::PlannedBlob row, directory::Attestation claim,
                                               ClaimWrite write_claim) {
  // One transaction: a process that dies while it runs leaves neither the
  // row nor its claim, and a refused claim rolls the row back. The claim's
  // foreseeable refusals are found before the row is written.
  auto write = [row = std::move(row), claim = std::move(claim), write_claim = std::move(write_claim),
                now = clock_now()](db::Db& db) -> BlobResult<void> {
    auto steps = [&](db::Db& tx) -> BlobResult<void> {
      auto checked = precheck_claim(tx, claim);
      if (!checked) return refused<void>(step_failed("put_blob tx", checked.error()));
      if (!checked->keys_known)
        return refused<void>(BlobStorageError::AttestationEmissionFailed{
            fmt::format("FK violation on holds_bytes attestation: attesting_key_id {} or scrub_key_id {} does not "
                        "exist in federation_keys",
                        claim.attesting_key_id, claim.scrub_key_id)});
      if (checked->id_in_use)
        return refused<void>(BlobStorageError::AttestationEmissionFailed{
            fmt::format("attestation_id collision: {} is already stored", claim.attestation_id)});
      // Only an error stops the write; the row count is not looked at. When the blob is already
      // stored, zero rows are inserted and the claim is still written for it.
      if (auto inserted = blob_support::insert_planned(tx, row, now); !inserted)
        return refused<void>(blob_support::write_failed("insert federation_blobs", inserted.error()));
      // Gets tx, not db, so that the claim commits or rolls back together with the row; its error
      // is passed on unchanged.
      return write_claim(tx);
    };
    // SQLite names every step of the write by it; PostgreSQL names its step.
    const bool sqlite = db.dialect() == db::SqlDialect::sqlite;
    auto on_begin = [sqlite](const db::DbError& e) {
      return blob_support::write_failed(sqlite ? "put_blob tx" : "begin tx", e);
    };
    auto on_commit = [sqlite](const db::DbError& e) {
      return blob_support::write_failed(sqlite ? "put_blob tx" : "commit blob+attestation", e);
    };
    return db.transaction(steps, on_begin, on_commit);
  };
  co_return co_await store_.lane().run(std::move(write), blob_support::unavailable);
}

BlobTask<void> BlobStore::write_blob(content::PlannedBlob row) {
  // One statement, so no explicit transaction is opened. A blob already stored counts as success,
  // and piece_hashes is left NULL because no pieces are passed.
  auto write = [row = std::move(row), now = clock_now()](db::Db& db) -> BlobResult<void> {
    if (auto inserted = blob_support::insert_planned(db, row, now); !inserted)
      return refused<void>(blob_support::write_failed("store_blob_local", inserted.error()));
    return {};
  };
  co_return co_await store_.lane().run(std::move(write), blob_support::unavailable);
}

BlobTask<void> BlobStore::write_chunks(content::ChunkedUploadPlan plan) {
  // Hashed here, before the lane: the lane's thread serves every store call.
  std::vector<std::vector<std::uint8_t>> pieces;
  pieces.reserve(plan.chunks.size());
  // External chunks get an entry too, so pieces[i] belongs to plan.chunks[i]. This has to run
  // before plan is moved into the closure below.
  for (const content::PlannedBlob& chunk : plan.chunks) pieces.push_back(blob_support::piece_hashes(chunk.inline_bytes));
  auto write = [plan = std::move(plan), pieces = std::move(pieces),
                now = clock_now()](db::Db& db) -> BlobResult<void> {
    auto steps = [&](db::Db& t) -> db::DbResult<void> {
      for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
        const content::PlannedBlob& chunk = plan.chunks[i];
        // The bytes of an external chunk are not written to its row, so its piece_hashes is NULL
        // and its entry in pieces goes unused.
        const auto* hashes = chunk.external ? nullptr : &pieces[i];
        if (auto inserted = blob_support::insert_planned(t, chunk, now, hashes); !inserted)
          return common::make_unexpected(std::move(inserted).error());
      }
      // Written in the same transaction as the chunks, so a failure here takes them back as well.
      // A plan without chunks writes just this row.
      if (auto inserted = blob_support::insert_planned(t, plan.manifest, now); !inserted)
        return common::make_unexpected(std::move(inserted).error());
      return {};
    };
    // steps returns the plain database error, so the step name and the disk-full check are added
    // once, here, whichever row failed.
    if (auto written = db.transaction(steps); !written)
      return refused<void>(blob_support::write_failed("put_blob_chunks tx", written.error()));
    return {};
  };
  co_return co_await store_.lane().run(std::move(write), blob_support::unavailable);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
