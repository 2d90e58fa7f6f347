// The content-addressed blob rows of a Store: blobs stored once per SHA-256
// address (inline, as an external reference, or as a one-level chunk DAG),
// the holder claims written with them, who holds what, and the row-level
// steps of eviction. Every operation is written once over the store's lane
// (sql/db.hpp) and runs the same on SQLite and PostgreSQL.
//
//   BlobStore blobs(store);
//   co_await blobs.write_blob(planned);                       // a checked row, no claim
//   co_await blobs.write_row_with_claim(planned, claim, step); // the row and its holder claim, together
//   auto body = co_await blobs.get_blob(sha);                 // counts an access
//   auto part = co_await blobs.get_blob_range(sha, 0, 1023);
//
// The writes take rows the engine has already judged (content::plan_blob,
// content::plan_chunked_upload and the claim's own checks): what a body or
// an upload must satisfy is decided before it reaches here, so the store
// only maps rows to statements.
//
// Rows are write-once: a write of an address that is stored already changes
// nothing and succeeds. Reads count an access on every row they return
// (access_count + 1, last_accessed_at = now) in a table of reads beside the
// rows, never in the row itself, so a read writes only a small row, and a
// read still answers when that count cannot be written (a full disk);
// eviction ranks rows by these. A chunk's row keeps the hash of each piece of
// kBlobPieceSize bytes, so a range reads and checks only the pieces it
// covers.
// A holder claim is written by the directory's step inside the transaction
// that writes the blob row, so the two are stored together or not at all,
// whatever stops the write (a refusal, a failed commit, a killed process).
//
// Failures are BlobStorageError values: the row-level refusals (a claim's
// keys not held, its id in use, bytes that no longer match their address),
// and Backend with the step's name and the database's text; a write
// refused for want of room says "the disk is full".
//
// Time: each operation reads the handle's clock once and stamps or compares
// with that reading (the wall clock unless one is given, as tests do).
//
// Ownership: a handle over a Store (copies share its database) and its clock.
// Thread-safety: every member may be called from any thread; the clock is
// called on the thread that runs the operation's task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/content/blob_reads.hpp"
#include "daskor/content/upload.hpp"
#include "daskor/db/db.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/errors.hpp"
#include "daskor/store/store.hpp"

namespace daskor::store {

// The piece of a chunk that a range read checks on its own.
inline constexpr std::uint64_t kBlobPieceSize = 16384;

using content::BlobResult;
template <class T>
using BlobTask = common::Task<BlobResult<T>>;

// The answers of the reads and the eviction's rows are the model's.
using content::BlobRange;
using content::EvictionCandidate;
using content::ExternalRange;

class BlobStore {
 public:
  using Clock = std::function<common::UtcTime()>;

  // `clock` defaults to the wall clock.
  explicit BlobStore(Store store, Clock clock = {});

  db::SqlDialect dialect() const noexcept;
  // "INTEGER" on SQLite, "BIGINT" on PostgreSQL: the size column's type,
  // which the size refusals name.
  std::string_view size_column_type() const noexcept;

  // --- writes -------------------------------------------------------------

  // The row of `row` and its holder claim `claim` (a holds_bytes attestation
  // the engine built and whose signer its trust gate admitted) in one
  // transaction. Before the row is written: an attesting or scrub key the
  // directory does not hold, or an attestation id in use, is
  // AttestationEmissionFailed ("FK violation on holds_bytes attestation: {}",
  // "attestation_id collision: {}"). Then the row (kept as it was when the
  // address is stored already), then `write_claim`, the directory's write of
  // the claim on the transaction's connection, whose refusal is the write's.
  // Any refusal or failure leaves neither; a failed begin or commit is
  // Backend "put_blob tx: {}" on SQLite, "begin tx: {}" or "commit
  // blob+attestation: {}" on PostgreSQL.
  using ClaimWrite = std::function<BlobResult<void>(db::Db&)>;
  BlobTask<void> write_row_with_claim(content::PlannedBlob row, directory::Attestation claim, ClaimWrite write_claim);
  // The row alone; no claim.
  BlobTask<void> write_blob(content::PlannedBlob row);
  // The plan's chunk rows (each inline one with its piece hashes) and its
  // manifest row, in one transaction.
  BlobTask<void> write_chunks(content::ChunkedUploadPlan plan);

  // --- reads (each counts an access on the rows it returns) ----------------

  // Inline bytes and chunk manifests are checked against their address
  // (HashMismatch).
  BlobTask<std::optional<content::BlobBody>> get_blob(content::Sha256 sha256);
  BlobTask<bool> has_blob(content::Sha256 sha256);
  // Bytes start..end_inclusive (clamped to the blob's last byte); start must
  // not lie past end_inclusive (the engine's get_blob_range refuses such a
  // range before it reaches the store). A chunk DAG's overlapping chunks are
  // read in one transaction, each checked against its piece hashes (only the
  // pieces the range covers) or, for a chunk stored without them, against its
  // manifest entry, and counted. Refusals: start at
  // or past the size (RangeNotSatisfiable, the access counted); an external
  // chunk inside the range (ExternalChunkInRange); chunk bytes of another
  // hash (HashMismatch).
  BlobTask<std::optional<BlobRange>> get_blob_range(content::Sha256 sha256, std::uint64_t start,
                                                    std::uint64_t end_inclusive);

  // --- holders ------------------------------------------------------------

  // Keys whose live claim (not withdrawn by their own key) names the blob:
  // claims of the last 24 hours, or of any age when the blob is stored here.
  BlobTask<std::vector<std::string>> list_holders(content::Sha256 sha256);
  // Keys whose live claim names a blob stored here; none for another blob.
  BlobTask<std::vector<std::string>> list_local_holders(content::Sha256 sha256);
  // The blobs that `attesting_key_id` claims, live and of the last 24 hours,
  // in the order the database gives, each once.
  BlobTask<std::vector<content::Sha256>> list_held_by(std::string attesting_key_id);

  // --- eviction's row steps -----------------------------------------------

  // Whether a row was removed.
  BlobTask<bool> delete_blob(content::Sha256 sha256);
  // The sum of size_bytes over every row.
  BlobTask<std::uint64_t> stored_bytes();
  // Up to `limit` rows, least recently read first, fewest reads next.
  BlobTask<std::vector<EvictionCandidate>> eviction_candidates(std::int64_t limit);

 private:
  common::UtcTime clock_now() const;

  Store store_;
  Clock clock_;
};

}  // namespace daskor::store
