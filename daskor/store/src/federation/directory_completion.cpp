// The post-quantum completion of key, attestation and revocation rows: the
// one read-check-stamp attach the three kinds share (the check is the
// caller's), and the listings of the rows one signer still has to complete.
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::Attestation;
using directory::KeyRecord;
using directory::Revocation;
using namespace dirrows;

namespace {

// Where one signer's rows wait for their post-quantum half, oldest first.
// `owned_by` keeps them to the rows of that signer alone, so rows other keys
// must complete never fill a batch.
struct PendingSource {
  std::string_view operation;
  std::string_view table;
  std::string_view id_column;
  std::string_view envelope_column;
  std::string_view age_column;
  std::string_view owned_by;  // over $2, the signer's key id
};

constexpr PendingSource kPendingKeys{.operation = "list_hybrid_pending_keys",
                                     .table = "federation_keys",
                                     .id_column = "key_id",
                                     .envelope_column = "registration_envelope",
                                     .age_column = "valid_from",
                                     .owned_by = "key_id = $2 AND scrub_key_id = $2"};
constexpr PendingSource kPendingAttestations{.operation = "list_hybrid_pending_attestations",
                                             .table = "federation_attestations",
                                             .id_column = "attestation_id",
                                             .envelope_column = "attestation_envelope",
                                             .age_column = "asserted_at",
                                             .owned_by = "scrub_key_id = $2"};
constexpr PendingSource kPendingRevocations{.operation = "list_hybrid_pending_revocations",
                                            .table = "federation_revocations",
                                            .id_column = "revocation_id",
                                            .envelope_column = "revocation_envelope",
                                            .age_column = "revoked_at",
                                            .owned_by = "scrub_key_id = $2"};

// What completing a key, an attestation and a revocation row differ in. A
// key row also stores the ML-DSA-65 key it is completed with; a key that
// signed its own registration is checked against that submitted key, since
// no other ML-DSA-65 key of it exists yet.
struct KeyCompletion {
  using Record = KeyRecord;
  static constexpr bool stores_ml_dsa_key = true;
  static constexpr std::string_view table = kKeysTable;
  static constexpr std::string_view id_column = "key_id";
  static constexpr std::string_view id_cast = "";
  static constexpr std::string_view operation = "attach_key_pqc_signature";
  static constexpr std::string_view lookup = "lookup federation_keys";
  static constexpr PqcRowKind kind = PqcRowKind::key;
  static constexpr const PendingSource& pending = kPendingKeys;
  static const std::string& id(const Record& r) { return r.key_id; }
  static const common::json::Value& envelope(const Record& r) { return r.registration_envelope; }
  static bool complete(const Record& r) {
    return r.pubkey_ml_dsa_65_base64 && r.scrub_signature_pqc && r.pqc_completed_at;
  }
  static void own_keys(const Record& r, PqcAttachCandidate& c) {
    c.row_key_id = r.key_id;
    c.row_pubkey_ed25519_base64 = r.pubkey_ed25519_base64;
  }
  static void stamp_key(Record& r, std::string ml_dsa) { r.pubkey_ml_dsa_65_base64 = std::move(ml_dsa); }
  static std::string row_hash(const Record& r) { return directory::row_hash_key(r); }
  static std::string concurrently_completed(std::string_view id) {
    return fmt::format("federation_keys row {} was concurrently completed", id);
  }
};

// Attestation and revocation rows are signed by another key's row, whose
// registered ML-DSA-65 key checks them.
template <class R>
struct SignedRowCompletion {
  using Record = R;
  static constexpr bool stores_ml_dsa_key = false;
  static constexpr std::string_view id_cast = "::uuid";
  static constexpr std::string_view lookup = "attach lookup";
  static bool complete(const Record& r) { return r.scrub_signature_pqc && r.pqc_completed_at; }
  static void own_keys(const Record&, PqcAttachCandidate&) {}
  static void stamp_key(Record&, std::string) {}
};

struct AttestationCompletion : SignedRowCompletion<Attestation> {
  static constexpr std::string_view table = kAttestationsTable;
  static constexpr std::string_view id_column = "attestation_id";
  static constexpr std::string_view operation = "attach_attestation_pqc_signature";
  static constexpr PqcRowKind kind = PqcRowKind::attestation;
  static constexpr const PendingSource& pending = kPendingAttestations;
  static const std::string& id(const Record& r) { return r.attestation_id; }
  static const common::json::Value& envelope(const Record& r) { return r.attestation_envelope; }
  static std::string row_hash(const Record& r) { return directory::row_hash_attestation(r); }
  static std::string concurrently_completed(std::string_view) {
    return "federation_attestations row was concurrently completed";
  }
};

struct RevocationCompletion : SignedRowCompletion<Revocation> {
  static constexpr std::string_view table = kRevocationsTable;
  static constexpr std::string_view id_column = "revocation_id";
  static constexpr std::string_view operation = "attach_revocation_pqc_signature";
  static constexpr PqcRowKind kind = PqcRowKind::revocation;
  static constexpr const PendingSource& pending = kPendingRevocations;
  static const std::string& id(const Record& r) { return r.revocation_id; }
  static const common::json::Value& envelope(const Record& r) { return r.revocation_envelope; }
  static std::string row_hash(const Record& r) { return directory::row_hash_revocation(r); }
  static std::string concurrently_completed(std::string_view id) {
    return fmt::format("federation_revocations row {} was concurrently completed", id);
  }
};

template <class Record>
struct CompletionOf;
template <>
struct CompletionOf<KeyRecord> {
  using type = KeyCompletion;
};
template <>
struct CompletionOf<Attestation> {
  using type = AttestationCompletion;
};
template <>
struct CompletionOf<Revocation> {
  using type = RevocationCompletion;
};

// A stored row and the key row its scrub_key_id names, read together.
template <class Kind>
struct StoredRow {
  std::optional<typename Kind::Record> row;
  std::optional<KeyRecord> signer;
  bool bare_peer_row = false;  // a key row add_peer_record wrote for a peer
};

template <class Kind>
db::DbResult<StoredRow<Kind>> read_stored(db::Db& db, const std::string& id) {
  StoredRow<Kind> out;
  auto row = read_row<typename Kind::Record>(db, Kind::table, Kind::id_column, Kind::id_cast, id);
  if (!row) return common::make_unexpected(std::move(row).error());
  out.row = std::move(*row);
  if (!out.row || Kind::complete(*out.row)) return out;
  auto signer = read_row<KeyRecord>(db, kKeysTable, "key_id", "", out.row->scrub_key_id);
  if (!signer) return common::make_unexpected(std::move(signer).error());
  out.signer = std::move(*signer);
  if constexpr (Kind::kind == PqcRowKind::key) {
    db::SqlValues key;
    key.text(id);
    auto bare = db.query_optional<bool>("SELECT bare_peer_row FROM vistrel.federation_keys WHERE key_id = $1", key,
                                        [](db::DbRow& r) { return r.boolean("bare_peer_row"); });
    if (!bare) return common::make_unexpected(std::move(bare).error());
    out.bare_peer_row = bare->value_or(false);
  }
  return out;
}

// What the caller's check sees of a row, as read (none: no row has `id`).
template <class Kind>
PqcAttachCandidate candidate(const typename Kind::Record* row, std::string_view id, const KeyRecord* signer,
                             std::string_view ml_dsa_key, std::string_view scrub_signature_pqc) {
  PqcAttachCandidate c;
  c.kind = Kind::kind;
  c.table = Kind::table;
  c.id = id;
  c.signer = signer;
  c.pubkey_ml_dsa_65_base64 = ml_dsa_key;
  c.scrub_signature_pqc = scrub_signature_pqc;
  if (row == nullptr) return c;
  c.found = true;
  c.complete = Kind::complete(*row);
  c.envelope = &Kind::envelope(*row);
  c.original_content_hash = row->original_content_hash;
  c.scrub_signature_classical = row->scrub_signature_classical;
  c.scrub_key_id = row->scrub_key_id;
  Kind::own_keys(*row, c);
  return c;
}

// The row completed with the half: its key (for a key row), the half, the
// time as the column keeps it and the row hash over them.
template <class Kind>
void stamp(typename Kind::Record& record, std::string ml_dsa_key, std::string scrub_signature_pqc) {
  Kind::stamp_key(record, std::move(ml_dsa_key));
  record.scrub_signature_pqc = std::move(scrub_signature_pqc);
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = Kind::row_hash(record);
}

// The check-then-stamp step every verified attach runs: the row completed
// with the half, or why the check refuses it.
template <class Kind>
DirectoryResult<typename Kind::Record> checked_stamp(StoredRow<Kind> stored, PqcCompletion& completion,
                                                     const StoreDirectory::PqcAttachCheck& check) {
  using Record = typename Kind::Record;
  if (check) {
    PqcAttachCandidate row =
        candidate<Kind>(stored.row ? &*stored.row : nullptr, completion.id, stored.signer ? &*stored.signer : nullptr,
                        completion.pubkey_ml_dsa_65_base64, completion.scrub_signature_pqc);
    row.bare_peer_row = stored.bare_peer_row;
    auto verdict = check(row);
    if (!verdict) return failure<Record>(std::move(verdict).error());
  }
  if (!stored.row)
    return failure<Record>(invalid_argument(fmt::format("{} row {} does not exist", Kind::table, completion.id)));
  Record record = std::move(*stored.row);
  stamp<Kind>(record, std::move(completion.pubkey_ml_dsa_65_base64), std::move(completion.scrub_signature_pqc));
  return record;
}

// The guarded UPDATE of a completion. It requires the row to be as it was
// read when its half was checked: still pending, with the same hash (over
// every column) and classical half, so a half checked against one row never
// lands on a row that changed meanwhile (a promotion, say). An own completion
// also requires the exact envelope text the half was made over.
template <class Kind>
std::string completion_update_text(bool own) {
  const int first = Kind::stores_ml_dsa_key ? 2 : 1;
  std::string sql = fmt::format(
      "UPDATE vistrel.{0} SET {1}scrub_signature_pqc = ${2}, pqc_completed_at = ${3}, daskor_row_hash = ${4} "
      "WHERE {5} = ${6}{7} AND pqc_completed_at IS NULL AND daskor_row_hash = ${8} "
      "AND scrub_signature_classical = ${9}",
      Kind::table, Kind::stores_ml_dsa_key ? "pubkey_ml_dsa_65_base64 = $1, " : "", first, first + 1, first + 2,
      Kind::id_column, first + 3, Kind::id_cast, first + 4, first + 5);
  if (own) sql += fmt::format(" AND {} = ${}", Kind::pending.envelope_column, first + 6);
  return sql;
}

template <class Kind>
const std::string& completion_update() {
  static const std::string sql = completion_update_text<Kind>(false);
  return sql;
}

template <class Kind>
const std::string& own_completion_update() {
  static const std::string sql = completion_update_text<Kind>(true);
  return sql;
}

// A row stamped complete, and the hash the row had when it was read.
template <class Kind>
struct Stamp {
  typename Kind::Record record;
  std::string read_row_hash;
};

// The values of the guarded UPDATE: it changes the row only while
// pqc_completed_at is still NULL (so one completer wins) and the row is as
// it was read.
template <class Kind>
db::SqlValues stamp_values(const Stamp<Kind>& stamp) {
  const auto& record = stamp.record;
  db::SqlValues values;
  if constexpr (Kind::stores_ml_dsa_key) values.text(*record.pubkey_ml_dsa_65_base64);
  values.text(*record.scrub_signature_pqc);
  values.instant(*record.pqc_completed_at);
  values.text(record.daskor_row_hash);
  values.text(Kind::id(record));
  values.text(stamp.read_row_hash);
  values.text(record.scrub_signature_classical);
  return values;
}

// Why a stamp changed nothing: completed meanwhile (a Conflict, as for every
// completer), gone, or still pending but no longer as it was read.
template <class Kind>
db::DbResult<FederationError> unstamped(db::Db& db, const std::string& id) {
  static const std::string sql =
      fmt::format("SELECT pqc_completed_at IS NOT NULL AS completed FROM vistrel.{} WHERE {} = $1{}", Kind::table,
                  Kind::id_column, Kind::id_cast);
  db::SqlValues values;
  values.text(id);
  auto completed = db.query_optional<bool>(sql, values, [](db::DbRow& r) { return r.boolean("completed"); });
  if (!completed) return common::make_unexpected(std::move(completed).error());
  if (!*completed) return invalid_argument(fmt::format("{} row {} does not exist", Kind::table, id));
  if (**completed) return conflict(Kind::concurrently_completed(id));
  return invalid_argument(
      fmt::format("{} row {} changed since it was read for completion; it stays hybrid-pending", Kind::table, id));
}

// Writes one stamp: nothing when it landed, else why it did not.
template <class Kind>
db::DbResult<std::optional<FederationError>> write_stamp(db::Db& db, const std::string& sql,
                                                         const db::SqlValues& values, const std::string& id) {
  auto written = db.execute(sql, values);
  if (!written) return common::make_unexpected(std::move(written).error());
  if (*written != 0) return std::optional<FederationError>();
  auto why = unstamped<Kind>(db, id);
  if (!why) return common::make_unexpected(std::move(why).error());
  return std::optional<FederationError>(std::move(*why));
}

// The guarded UPDATEs (`sql`, a text that lives for the process) of a batch
// of stamps (each row's id and values), as one lane job and one
// transaction: for each, nothing when it landed, else why it did not.
using StampOutcomes = std::vector<std::optional<FederationError>>;
template <class Kind>
auto stamp_writes(const std::string& sql, std::vector<std::pair<std::string, db::SqlValues>> stamped) {
  return [sql = &sql, stamped = std::move(stamped)](db::Db& db) -> db::DbResult<StampOutcomes> {
    return db.transaction([&](db::Db& tx) -> db::DbResult<StampOutcomes> {
      StampOutcomes outcomes;
      outcomes.reserve(stamped.size());
      for (const auto& [id, values] : stamped) {
        auto written = write_stamp<Kind>(tx, *sql, values, id);
        if (!written) return common::make_unexpected(std::move(written).error());
        outcomes.push_back(std::move(*written));
      }
      return outcomes;
    });
  };
}

// Attaches with the rows and their signers read in one lane job, the check
// off the lane, and the UPDATEs (each its own statement) in another job. A
// refused attach writes nothing.
template <class Kind>
DirectoryTask<std::vector<DirectoryResult<void>>> attach_verified_batch(std::shared_ptr<db::DbLane> lane,
                                                                        std::vector<PqcCompletion> completions,
                                                                        StoreDirectory::PqcAttachCheck check) {
  using Results = std::vector<DirectoryResult<void>>;
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const auto& c : completions) ids.push_back(c.id);
  auto read_all = [ids](db::Db& db) -> db::DbResult<std::vector<StoredRow<Kind>>> {
    std::vector<StoredRow<Kind>> rows;
    rows.reserve(ids.size());
    for (const auto& id : ids) {
      auto stored = read_stored<Kind>(db, id);
      if (!stored) return common::make_unexpected(std::move(stored).error());
      rows.push_back(std::move(*stored));
    }
    return rows;
  };
  auto stored = co_await lane->run(std::move(read_all), db_failure(Kind::lookup));
  if (!stored) co_return failure<Results>(std::move(stored).error());
  Results results(completions.size());
  std::vector<std::pair<std::string, db::SqlValues>> stamped;  // id, UPDATE values
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < completions.size(); ++i) {
    auto& row = (*stored)[i];
    std::string read_row_hash = row.row ? row.row->daskor_row_hash : std::string();
    auto record = checked_stamp<Kind>(std::move(row), completions[i], check);
    if (!record) {
      results[i] = failure<void>(std::move(record).error());
      continue;
    }
    stamped.emplace_back(ids[i], stamp_values<Kind>({std::move(*record), std::move(read_row_hash)}));
    positions.push_back(i);
  }
  if (stamped.empty()) co_return results;
  // One transaction: a commit per row would cost more than its signature.
  // A failed statement takes the whole batch back, and each of its rows
  // reports that failure and stays pending for the next sweep.
  auto written = co_await lane->run(stamp_writes<Kind>(completion_update<Kind>(), std::move(stamped)),
                                    db_failure(Kind::operation));
  for (std::size_t j = 0; j < positions.size(); ++j) {
    if (!written)
      results[positions[j]] = failure<void>(written.error());
    else if ((*written)[j])
      results[positions[j]] = failure<void>(std::move(*(*written)[j]));
  }
  co_return results;
}

// The pending rows read their envelopes as text and decode them off the
// lane; one broken envelope fails the whole list, naming its column.
struct RawPendingRow {
  std::string id;
  std::string envelope;
  std::string classical;
};

DirectoryTask<std::vector<HybridPendingRow>> list_pending(std::shared_ptr<db::DbLane> lane, PendingSource source,
                                                          std::string signer_key_id, std::int64_t limit) {
  using List = std::vector<HybridPendingRow>;
  const std::string sql = fmt::format(
      "SELECT {1}::text AS pending_id, {2} AS pending_envelope, scrub_signature_classical FROM vistrel.{0} WHERE "
      "pqc_completed_at IS NULL AND {4} ORDER BY {3} ASC, {1} ASC LIMIT $1",
      source.table, source.id_column, source.envelope_column, source.age_column, source.owned_by);
  auto body = [sql, limit, signer_key_id = std::move(signer_key_id)](db::Db& db) {
    db::SqlValues values;
    values.int64(limit);
    values.text(signer_key_id);
    return db.query_list<RawPendingRow>(sql, values, [](db::DbRow& row) -> db::DbResult<RawPendingRow> {
      auto id = row.text("pending_id");
      if (!id) return common::make_unexpected(std::move(id).error());
      auto envelope = row.json("pending_envelope");
      if (!envelope) return common::make_unexpected(std::move(envelope).error());
      auto classical = row.text("scrub_signature_classical");
      if (!classical) return common::make_unexpected(std::move(classical).error());
      return RawPendingRow{std::move(*id), std::move(*envelope), std::move(*classical)};
    });
  };
  auto raw = co_await lane->run(std::move(body), db_failure(source.operation));
  if (!raw) co_return failure<List>(std::move(raw).error());
  List rows;
  rows.reserve(raw->size());
  for (auto& r : *raw) {
    auto envelope = common::json::parse(r.envelope);
    if (!envelope)
      co_return failure<List>(
          backend_error(fmt::format("{} decode: {}", source.envelope_column, envelope.error().to_string())));
    rows.push_back({std::move(r.id), std::move(*envelope), std::move(r.classical)});
  }
  co_return rows;
}

// One signer's own pending rows, read whole with the exact text of their
// envelope column, and the signer's key row, in one lane job.
template <class Kind>
DirectoryTask<std::vector<OwnPendingRow>> list_own(std::shared_ptr<db::DbLane> lane, std::string signer_key_id,
                                                   std::int64_t limit) {
  using Record = typename Kind::Record;
  using List = std::vector<OwnPendingRow>;
  const PendingSource& source = Kind::pending;
  static const std::string sql = fmt::format(
      "SELECT {5}, {2} AS own_envelope_text FROM vistrel.{0} WHERE pqc_completed_at IS NULL AND {4} ORDER BY {3} "
      "ASC, {1} ASC LIMIT $1",
      source.table, source.id_column, source.envelope_column, source.age_column, source.owned_by,
      db::select_list<Record>());
  auto body = [limit, signer_key_id = std::move(signer_key_id)](db::Db& db) -> db::DbResult<List> {
    db::SqlValues values;
    values.int64(limit);
    values.text(signer_key_id);
    auto rows = db.query_list<OwnPendingRow>(sql, values, [](db::DbRow& row) -> db::DbResult<OwnPendingRow> {
      auto record = row.record<Record>();
      if (!record) return common::make_unexpected(std::move(record).error());
      auto text = row.text("own_envelope_text");
      if (!text) return common::make_unexpected(std::move(text).error());
      return OwnPendingRow{std::move(*record), std::move(*text), nullptr};
    });
    if (!rows || rows->empty()) return rows;
    auto signer = read_row<KeyRecord>(db, kKeysTable, "key_id", "", signer_key_id);
    if (!signer) return common::make_unexpected(std::move(signer).error());
    if (*signer) {
      auto shared = std::make_shared<const KeyRecord>(std::move(**signer));
      for (auto& r : *rows) r.signer = shared;
    }
    return rows;
  };
  co_return co_await lane->run(std::move(body), db_failure(source.operation));
}

// An own completion's row stamped, once the caller's check passes it.
template <class Kind>
DirectoryResult<typename Kind::Record> own_stamp(OwnPqcCompletion& completion,
                                                 const StoreDirectory::PqcAttachCheck& check) {
  using Record = typename Kind::Record;
  Record record = std::get<Record>(std::move(completion.listed.row));
  if (check) {
    auto verdict = check(candidate<Kind>(&record, Kind::id(record), completion.listed.signer.get(),
                                         completion.pubkey_ml_dsa_65_base64, completion.scrub_signature_pqc));
    if (!verdict) return failure<Record>(std::move(verdict).error());
  }
  stamp<Kind>(record, std::move(completion.pubkey_ml_dsa_65_base64), std::move(completion.scrub_signature_pqc));
  return record;
}

// The checks and the row hashes run before the lane, on the caller's thread
// (a sweep's, which signs its next rows on the workers meanwhile); the lane
// job is the guarded UPDATEs alone, so the database's thread does only what
// needs the database.
template <class Kind>
DirectoryTask<std::vector<DirectoryResult<void>>> attach_own_batch(std::shared_ptr<db::DbLane> lane,
                                                                   std::vector<OwnPqcCompletion> completions,
                                                                   StoreDirectory::PqcAttachCheck check) {
  using Results = std::vector<DirectoryResult<void>>;
  Results results(completions.size());  // the refused rows' failures; the others' once written
  std::vector<std::size_t> positions;   // of the stamped rows, in the UPDATEs' order
  std::vector<std::pair<std::string, db::SqlValues>> stamped;  // id, UPDATE values
  for (std::size_t i = 0; i < completions.size(); ++i) {
    auto& c = completions[i];
    std::string listed_hash = std::get<typename Kind::Record>(c.listed.row).daskor_row_hash;
    auto record = own_stamp<Kind>(c, check);
    if (!record) {
      results[i] = failure<void>(std::move(record).error());
      continue;
    }
    db::SqlValues values = stamp_values<Kind>({*record, std::move(listed_hash)});
    values.text(c.listed.envelope_text);
    stamped.emplace_back(Kind::id(*record), std::move(values));
    positions.push_back(i);
  }
  if (stamped.empty()) co_return results;
  // One transaction for the batch, as the verified attach does.
  auto written = co_await lane->run(stamp_writes<Kind>(own_completion_update<Kind>(), std::move(stamped)));
  if (!written) co_return failure<Results>(db_failure(Kind::operation, written.error()));
  for (std::size_t j = 0; j < positions.size(); ++j) {
    if (!*written)
      results[positions[j]] = failure<void>(db_failure(Kind::operation, written->error()));
    else if ((**written)[j])
      results[positions[j]] = failure<void>(std::move(*(**written)[j]));
  }
  co_return results;
}

}  // namespace

DirectoryTask<void> StoreDirectory::attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                                             std::string scrub_signature_pqc) {
  PqcCompletion completion{std::move(key_id), std::move(pubkey_ml_dsa_65_base64), std::move(scrub_signature_pqc)};
  return attach_pqc_signature(PqcRowKind::key, std::move(completion));
}

DirectoryTask<void> StoreDirectory::attach_attestation_pqc_signature(std::string attestation_id,
                                                                     std::string scrub_signature_pqc) {
  PqcCompletion completion{std::move(attestation_id), {}, std::move(scrub_signature_pqc)};
  return attach_pqc_signature(PqcRowKind::attestation, std::move(completion));
}

DirectoryTask<void> StoreDirectory::attach_revocation_pqc_signature(std::string revocation_id,
                                                                    std::string scrub_signature_pqc) {
  PqcCompletion completion{std::move(revocation_id), {}, std::move(scrub_signature_pqc)};
  return attach_pqc_signature(PqcRowKind::revocation, std::move(completion));
}

DirectoryTask<std::vector<DirectoryResult<void>>> StoreDirectory::attach_pqc_signatures(
    PqcRowKind kind, std::vector<PqcCompletion> completions, PqcAttachCheck check) {
  switch (kind) {
    case PqcRowKind::key: return attach_verified_batch<KeyCompletion>(lane_, std::move(completions), std::move(check));
    case PqcRowKind::attestation:
      return attach_verified_batch<AttestationCompletion>(lane_, std::move(completions), std::move(check));
    case PqcRowKind::revocation:
      return attach_verified_batch<RevocationCompletion>(lane_, std::move(completions), std::move(check));
  }
  return attach_verified_batch<KeyCompletion>(lane_, {}, {});
}

// One attach is a batch of one: its row read in one lane job, its UPDATE in
// another.
DirectoryTask<void> StoreDirectory::attach_pqc_signature(PqcRowKind kind, PqcCompletion completion,
                                                         PqcAttachCheck check) {
  std::vector<PqcCompletion> one;
  one.push_back(std::move(completion));
  auto results = co_await attach_pqc_signatures(kind, std::move(one), std::move(check));
  if (!results) co_return failure<void>(std::move(results).error());
  co_return std::move(results->front());
}

DirectoryTask<std::vector<OwnPendingRow>> StoreDirectory::list_own_pending(PqcRowKind kind, std::string signer_key_id,
                                                                           std::int64_t limit) {
  switch (kind) {
    case PqcRowKind::key: return list_own<KeyCompletion>(lane_, std::move(signer_key_id), limit);
    case PqcRowKind::attestation: return list_own<AttestationCompletion>(lane_, std::move(signer_key_id), limit);
    case PqcRowKind::revocation: return list_own<RevocationCompletion>(lane_, std::move(signer_key_id), limit);
  }
  return list_own<KeyCompletion>(lane_, std::move(signer_key_id), 0);
}

// A batch holds rows of one table, as listed.
DirectoryTask<std::vector<DirectoryResult<void>>> StoreDirectory::attach_own_pqc_signatures(
    std::vector<OwnPqcCompletion> completions, PqcAttachCheck check) {
  if (completions.empty()) return attach_own_batch<KeyCompletion>(lane_, {}, {});
  const std::size_t kind = completions.front().listed.row.index();
  for (const auto& c : completions)
    if (c.listed.row.index() != kind)
      return [](std::size_t n) -> DirectoryTask<std::vector<DirectoryResult<void>>> {
        co_return std::vector<DirectoryResult<void>>(
            n, failure<void>(invalid_argument("attach_own_pqc_signatures: a batch holds rows of one table")));
      }(completions.size());
  return std::visit(
      [&](const auto& r) {
        return attach_own_batch<typename CompletionOf<std::decay_t<decltype(r)>>::type>(lane_, std::move(completions),
                                                                                        std::move(check));
      },
      completions.front().listed.row);
}

const std::string& OwnPendingRow::id() const {
  return std::visit(
      [](const auto& r) -> const std::string& { return CompletionOf<std::decay_t<decltype(r)>>::type::id(r); }, row);
}

const common::json::Value& OwnPendingRow::envelope() const {
  return std::visit(
      [](const auto& r) -> const common::json::Value& {
        return CompletionOf<std::decay_t<decltype(r)>>::type::envelope(r);
      },
      row);
}

const std::string& OwnPendingRow::scrub_signature_classical() const {
  return std::visit([](const auto& r) -> const std::string& { return r.scrub_signature_classical; }, row);
}

DirectoryTask<std::vector<HybridPendingRow>> StoreDirectory::list_hybrid_pending_keys(std::string signer_key_id,
                                                                                      std::int64_t limit) {
  return list_pending(lane_, kPendingKeys, std::move(signer_key_id), limit);
}

DirectoryTask<std::vector<HybridPendingRow>> StoreDirectory::list_hybrid_pending_attestations(std::string signer_key_id,
                                                                                              std::int64_t limit) {
  return list_pending(lane_, kPendingAttestations, std::move(signer_key_id), limit);
}

DirectoryTask<std::vector<HybridPendingRow>> StoreDirectory::list_hybrid_pending_revocations(std::string signer_key_id,
                                                                                             std::int64_t limit) {
  return list_pending(lane_, kPendingRevocations, std::move(signer_key_id), limit);
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
