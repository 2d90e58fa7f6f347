// Who holds which blob, from the holder claims of the directory, and the
// row steps of eviction.

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <unordered_set>

#include "../federation/store_directory_rows.hpp"
#include "blob_store_support.hpp"
#include "common/encoding.hpp"
#include "daskor/content/holder_claims.hpp"

namespace daskor::store {

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

using blob_support::refused;
using blob_support::step_failed;

// How long a claim is believed without the bytes stored here.
constexpr std::chrono::hours kDiscoveryWindow{24};

// A claim not taken back by a withdraws attestation of its own key. `claim`
// is the alias of the claims' table in the statement.
std::string not_withdrawn(db::SqlDialect dialect, std::string_view claim) {
  // Builds a condition to be placed after AND. The withdrawal must carry the same attesting key as
  // the claim, so one key cannot take back another's claim. The claim's id is cast to text because
  // the envelope names it in a text field.
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM vistrel.federation_attestations w WHERE w.attestation_type = 'withdraws' AND "
      "w.attesting_key_id = {0}.attesting_key_id AND {1} = {0}.attestation_id::text)",
      claim, federation::dirrows::envelope_text_field(dialect, "w.attestation_envelope", "references_attestation_id"));
}

// Both sides go through sql_instant so that they are compared in the same form. The comparison is
// strict: with a cut-off at noon, a claim asserted exactly at noon is already too old.
std::string after_cutoff(db::SqlDialect dialect, std::string_view placeholder) {
  return fmt::format("{} > {}", db::sql_instant(dialect, "a.asserted_at"), db::sql_instant(dialect, placeholder));
}

common::UtcTime discovery_cutoff(const common::UtcTime& now) {
  return now.plus(-std::chrono::duration_cast<std::chrono::nanoseconds>(kDiscoveryWindow)).value();
}

// The envelope of a listed claim; a text that is not JSON names nothing.
std::optional<common::json::Value> envelope_of(db::DbRow& row, std::optional<db::DbError>& failure) {
  // There are three outcomes: a parsed envelope; nullopt with `failure` set when the column could
  // not be read; nullopt with `failure` untouched when the text is not JSON. Callers must look at
  // `failure` first to tell the last two apart.
  auto text = row.json("attestation_envelope");
  if (!text) {
    failure = std::move(text).error();
    return std::nullopt;
  }
  auto parsed = common::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The keys of the live claims that name `sha256`, each once at its first
// claim; `window`: only claims asserted after the cut-off.
db::DbResult<std::vector<std::string>> holders(db::Db& db, const content::Sha256& sha256, bool window,
                                               const common::UtcTime& cutoff) {
  db::SqlValues values;
  // The type must be the first value bound, because the statement below refers to it as a literal
  // $1.
  values.text(content::holds_bytes_attestation_type(sha256));
  std::string sql = fmt::format(
      "SELECT a.attesting_key_id, a.attestation_envelope FROM vistrel.federation_attestations a WHERE "
      "a.attestation_type = $1 AND {}",
      not_withdrawn(db.dialect(), "a"));
  // The cut-off is bound only when its condition is added, so the number of values matches the
  // placeholders in the statement.
  if (window) sql += " AND " + after_cutoff(db.dialect(), values.time(cutoff));
  const std::string sha_hex = common::hex_encode(sha256);
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::optional<db::DbError> failure;
  auto ran = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
    auto envelope = envelope_of(row, failure);
    // A column that cannot be read ends the query with an error, whereas an envelope that is not
    // JSON, or does not evidence this blob, only skips its row.
    if (failure) return common::make_unexpected(std::move(*failure));
    if (!envelope || !content::evidences_blob(*envelope, sha_hex)) return true;
    auto key = row.text("attesting_key_id");
    if (!key) return common::make_unexpected(std::move(key).error());
    // insert() copies the key before it is moved into the result; the set answers whether it is
    // new and the vector keeps the order of arrival. The statement has no ORDER BY, so that order
    // is the database's own.
    if (seen.insert(*key).second) keys.push_back(std::move(*key));
    return true;
  });
  if (!ran) return common::make_unexpected(std::move(ran).error());
  return keys;
}

// Selects a constant rather than the row, so the presence test does not fetch the blob's bytes.
db::DbResult<bool> stored_here(db::Db& db, const content::Sha256& sha256) {
  auto one =
      db.query_optional<std::int64_t>("SELECT 1 AS one FROM vistrel.federation_blobs WHERE sha256 = $1",
                                      blob_support::blob_key(sha256), [](db::DbRow& r) { return r.int64("one"); });
  if (!one) return common::make_unexpected(std::move(one).error());
  return one->has_value();
}

std::uint64_t not_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// Whether the blob is stored here decides how old a claim may be: if it is, all claims not
// withdrawn count; if not, only those inside the discovery window.
BlobTask<std::vector<std::string>> BlobStore::list_holders(content::Sha256 sha256) {
  using Keys = std::vector<std::string>;
  // The clock is read when the task starts, before it gets the lane, so time spent waiting there
  // does not move the cut-off.
  auto body = [sha256, cutoff = discovery_cutoff(clock_now())](db::Db& db) -> BlobResult<Keys> {
    auto here = stored_here(db, sha256);
    if (!here) return refused<Keys>(step_failed("list_holders local-truth probe", here.error()));
    // A three-day-old claim is therefore listed while the blob is stored here and drops out once
    // the blob has been deleted.
    auto keys = holders(db, sha256, !*here, cutoff);
    if (!keys) return refused<Keys>(step_failed("list_holders query", keys.error()));
    return std::move(*keys);
  };
  co_return co_await store_.lane().run(std::move(body), blob_support::unavailable);
}

BlobTask<std::vector<std::string>> BlobStore::list_local_holders(content::Sha256 sha256) {
  using Keys = std::vector<std::string>;
  auto body = [sha256](db::Db& db) -> BlobResult<Keys> {
    auto here = stored_here(db, sha256);
    if (!here) return refused<Keys>(step_failed("list_local_holders blob lookup", here.error()));
    // Without the bytes here the answer is an empty list, not an error, however many claims exist.
    if (!*here) return Keys();
    // With the window off the cut-off is never bound, so a default time will do.
    auto keys = holders(db, sha256, false, common::UtcTime{});
    if (!keys) return refused<Keys>(step_failed("list_local_holders query", keys.error()));
    return std::move(*keys);
  };
  co_return co_await store_.lane().run(std::move(body), blob_support::unavailable);
}

// The reverse question: which blobs one key claims to hold. The window applies here without a look
// at the blob table, so an old claim that list_holders still counts for a stored blob is missing
// from this list.
BlobTask<std::vector<content::Sha256>> BlobStore::list_held_by(std::string attesting_key_id) {
  using Hashes = std::vector<content::Sha256>;
  auto body = [key = std::move(attesting_key_id),
               cutoff = discovery_cutoff(clock_now())](db::Db& db) -> BlobResult<Hashes> {
    db::SqlValues values;
    // The key is bound first because the statement names it as $1. The other placeholders are
    // returned by the calls that bind them, so they match their values in whichever order the
    // arguments of format() are evaluated.
    values.text(key);
    // An exact prefix, not LIKE: "_" in the prefix would match any character.
    std::string sql = fmt::format(
        "SELECT a.attestation_envelope FROM vistrel.federation_attestations a WHERE a.attesting_key_id = $1 AND "
        "substr(a.attestation_type, 1, {}) = {} AND {} AND {}",
        content::kHoldsBytesTypePrefix.size(), values.text(std::string(content::kHoldsBytesTypePrefix)),
        not_withdrawn(db.dialect(), "a"), after_cutoff(db.dialect(), values.time(cutoff)));
    Hashes hashes;
    std::set<content::Sha256> seen;
    std::optional<db::DbError> failure;
    auto ran = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
      auto envelope = envelope_of(row, failure);
      if (failure) return common::make_unexpected(std::move(*failure));
      if (!envelope) return true;
      // An envelope that names no blob is skipped, and several claims of the key for one blob give
      // a single entry.
      if (auto sha = content::claimed_blob(*envelope); sha && seen.insert(*sha).second) hashes.push_back(*sha);
      return true;
    });
    if (!ran) return refused<Hashes>(step_failed("list_held_by query", ran.error()));
    return hashes;
  };
  co_return co_await store_.lane().run(std::move(body), blob_support::unavailable);
}

// Removes the blob row and its read counter in one transaction, so that a counter is not left
// behind for a blob that is gone.
BlobTask<bool> BlobStore::delete_blob(content::Sha256 sha256) {
  auto body = [sha256](db::Db& db) -> BlobResult<bool> {
    auto steps = [&](db::Db& t) -> db::DbResult<std::int64_t> {
      auto deleted = t.execute("DELETE FROM vistrel.federation_blobs WHERE sha256 = $1", blob_support::blob_key(sha256));
      if (!deleted) return deleted;
      if (auto reads = t.execute("DELETE FROM vistrel.federation_blob_reads WHERE sha256 = $1",
                                 blob_support::blob_key(sha256));
          !reads)
        return common::make_unexpected(std::move(reads).error());
      // Reports the rows deleted from the blob table only. If the blob was not there, a leftover
      // counter row is still removed and the caller gets false.
      return deleted;
    };
    auto deleted = db.transaction(steps);
    if (!deleted) return refused<bool>(step_failed("delete_blob", deleted.error()));
    return *deleted > 0;
  };
  co_return co_await store_.lane().run(std::move(body), blob_support::no_connection_to_evict);
}

BlobTask<std::uint64_t> BlobStore::stored_bytes() {
  auto body = [](db::Db& db) -> BlobResult<std::uint64_t> {
    auto total =
        db.query_one<std::int64_t>("SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM vistrel.federation_blobs",
                                   db::SqlValues(), [](db::DbRow& r) { return r.int64("total"); });
    if (!total) return refused<std::uint64_t>(step_failed("federation_blob_bytes", total.error()));
    // A negative sum is reported as 0 here, where the free function federation_blob_bytes returns
    // an error.
    return not_negative(*total);
  };
  // One request to the pool, without its retries: the sweep's cycle ends
  // at once on an outage and the next cycle asks again.
  co_return co_await store_.single_attempt_lane().run(std::move(body), blob_support::no_connection_to_evict);
}

// Lists blobs to evict, the least recently read first; among equal times the one with fewer reads
// comes first. Nothing is deleted here. A blob with 5 reads in its own row and 3 in the reads
// table counts 8, and one without a row in the reads table keeps its own count and time.
BlobTask<std::vector<EvictionCandidate>> BlobStore::eviction_candidates(std::int64_t limit) {
  using Candidates = std::vector<EvictionCandidate>;
  // `now` is taken once, so all rows that need a substitute time get the same one.
  auto body = [limit, now = clock_now()](db::Db& db) -> BlobResult<Candidates> {
    db::SqlValues values;
    values.int64(limit);
    // A row's reads are those counted in it before the reads table, plus
    // the table's; its last read is the table's when it has one.
    const std::string sql = fmt::format(
        "SELECT sha256, size_bytes, access_count, last_accessed_at FROM (SELECT b.sha256 AS sha256, b.size_bytes AS "
        "size_bytes, b.access_count + COALESCE(r.access_count, 0) AS access_count, COALESCE(r.last_accessed_at, "
        "b.last_accessed_at) AS last_accessed_at FROM vistrel.federation_blobs b LEFT JOIN "
        "vistrel.federation_blob_reads r ON r.sha256 = b.sha256) ranked ORDER BY {}, access_count ASC LIMIT $1",
        db::sql_instant_order(db.dialect(), "last_accessed_at", " ASC"));
    Candidates out;
    auto ran = db.query(sql, values, [&](db::DbRow& row) -> db::DbResult<bool> {
      auto sha = row.blob("sha256");
      if (!sha) return common::make_unexpected(std::move(sha).error());
      // The digest is copied into a fixed 32-byte array, so another length must not reach the
      // copy. Such a row is passed over without an error, and since LIMIT has already counted it,
      // the list can be shorter than `limit`.
      if (sha->size() != 32) return true;
      EvictionCandidate c;
      std::copy(sha->begin(), sha->end(), c.sha256.begin());
      auto size = row.int64("size_bytes");
      if (!size) return common::make_unexpected(std::move(size).error());
      auto count = row.int64("access_count");
      if (!count) return common::make_unexpected(std::move(count).error());
      // Negative stored values become 0, since a plain cast would make them huge.
      c.size_bytes = not_negative(*size);
      c.access_count = not_negative(*count);
      // A time that does not read ranks the row as just read.
      auto read_at = row.time("last_accessed_at");
      c.last_accessed_at = read_at ? *read_at : now;
      out.push_back(c);
      return true;
    });
    if (!ran) return refused<Candidates>(step_failed("sweep_candidates", ran.error()));
    return out;
  };
  co_return co_await store_.lane().run(std::move(body), blob_support::no_connection_to_evict);
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store
