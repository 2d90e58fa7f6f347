// The post-quantum completion of key, attestation and revocation rows: the
// one verify-then-stamp attach the three kinds share, and the listings of the
// rows one signer still has to complete.
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::Attestation;
using directory::KeyRecord;
using directory::Revocation;
using namespace dirrows;

namespace {

// The keys a row's hybrid signature is checked against, as stored.
struct SigningKeys {
  std::string ed25519;
  std::string ml_dsa_65;
  bool operator<(const SigningKeys& other) const {
    return std::tie(ed25519, ml_dsa_65) < std::tie(other.ed25519, other.ml_dsa_65);
  }
};

// The signing keys an attach or a batch of them met, each decoded once: the
// rows of a sweep are all signed by one key.
class DecodedKeys {
 public:
  const common::Result<CompletionKeys, std::string>& operator[](const SigningKeys& keys) {
    auto found = decoded_.find(keys);
    if (found == decoded_.end()) found = decoded_.emplace(keys, completion_keys(keys.ed25519, keys.ml_dsa_65)).first;
    return found->second;
  }

 private:
  std::map<SigningKeys, common::Result<CompletionKeys, std::string>> decoded_;
};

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
  static const std::string& id(const Record& r) { return r.key_id; }
  static const common::json::Value& envelope(const Record& r) { return r.registration_envelope; }
  static bool complete(const Record& r) {
    return r.pubkey_ml_dsa_65_base64 && r.scrub_signature_pqc && r.pqc_completed_at;
  }
  static std::optional<SigningKeys> self_signed(const Record& r, const std::string& submitted_ml_dsa) {
    if (r.scrub_key_id != r.key_id) return std::nullopt;
    return SigningKeys{r.pubkey_ed25519_base64, submitted_ml_dsa};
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
  static std::optional<SigningKeys> self_signed(const Record&, const std::string&) { return std::nullopt; }
  static void stamp_key(Record&, std::string) {}
};

struct AttestationCompletion : SignedRowCompletion<Attestation> {
  static constexpr std::string_view table = kAttestationsTable;
  static constexpr std::string_view id_column = "attestation_id";
  static constexpr std::string_view operation = "attach_attestation_pqc_signature";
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
  static const std::string& id(const Record& r) { return r.revocation_id; }
  static const common::json::Value& envelope(const Record& r) { return r.revocation_envelope; }
  static std::string row_hash(const Record& r) { return directory::row_hash_revocation(r); }
  static std::string concurrently_completed(std::string_view id) {
    return fmt::format("federation_revocations row {} was concurrently completed", id);
  }
};

// A stored row and the key row its scrub_key_id names, read together.
template <class Kind>
struct StoredRow {
  std::optional<typename Kind::Record> row;
  std::optional<KeyRecord> signer;
};

template <class Kind>
DbResult<StoredRow<Kind>> read_stored(Db& db, const std::string& id) {
  StoredRow<Kind> out;
  auto row = read_row<typename Kind::Record>(db, Kind::table, Kind::id_column, Kind::id_cast, id);
  if (!row) return common::make_unexpected(std::move(row).error());
  out.row = std::move(*row);
  if (!out.row || Kind::complete(*out.row)) return out;
  auto signer = read_row<KeyRecord>(db, kKeysTable, "key_id", "", out.row->scrub_key_id);
  if (!signer) return common::make_unexpected(std::move(signer).error());
  out.signer = std::move(*signer);
  return out;
}

// The verify-then-stamp step every attach runs: the row completed with the
// half, or why it may not be. The half must verify, with the row's classical
// half, over the row's canonical envelope against the signing key's keys: a
// row is never stamped complete with a signature nobody can check.
template <class Kind>
DirectoryResult<typename Kind::Record> verified_stamp(StoredRow<Kind> stored, const std::string& id,
                                                      std::string ml_dsa_key, std::string scrub_signature_pqc,
                                                      DecodedKeys& decoded) {
  using Record = typename Kind::Record;
  if (!stored.row) return failure<Record>(invalid_argument(fmt::format("{} row {} does not exist", Kind::table, id)));
  Record record = std::move(*stored.row);
  if (Kind::complete(record))
    return failure<Record>(conflict(fmt::format("{} row {} is already PQC-complete", Kind::table, id)));
  auto keys = Kind::self_signed(record, ml_dsa_key);
  if (!keys) {
    if (!stored.signer)
      return failure<Record>(invalid_argument(
          fmt::format("scrub key {} of {} row {} does not exist", record.scrub_key_id, Kind::table, id)));
    if (!stored.signer->pubkey_ml_dsa_65_base64)
      return failure<Record>(invalid_argument(fmt::format("scrub key {} of {} row {} has no registered ML-DSA-65 key",
                                                          record.scrub_key_id, Kind::table, id)));
    keys = SigningKeys{stored.signer->pubkey_ed25519_base64, *stored.signer->pubkey_ml_dsa_65_base64};
  }
  const auto& checking = decoded[*keys];
  auto verified = checking ? verify_completion(Kind::envelope(record), record.original_content_hash,
                                               record.scrub_signature_classical, scrub_signature_pqc, *checking)
                           : common::Result<void, std::string>(common::make_unexpected(checking.error()));
  if (!verified)
    return failure<Record>(invalid_argument(
        fmt::format("scrub_signature_pqc of {} row {} does not verify: {}", Kind::table, id, verified.error())));
  Kind::stamp_key(record, std::move(ml_dsa_key));
  record.scrub_signature_pqc = std::move(scrub_signature_pqc);
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = Kind::row_hash(record);
  return record;
}

template <class Kind>
const std::string& completion_update() {
  static const std::string sql = [] {
    const int first = Kind::stores_ml_dsa_key ? 2 : 1;
    return fmt::format(
        "UPDATE vistrel.{0} SET {1}scrub_signature_pqc = ${2}, pqc_completed_at = ${3}, daskor_row_hash = ${4} "
        "WHERE {5} = ${6}{7} AND pqc_completed_at IS NULL",
        Kind::table, Kind::stores_ml_dsa_key ? "pubkey_ml_dsa_65_base64 = $1, " : "", first, first + 1, first + 2,
        Kind::id_column, first + 3, Kind::id_cast);
  }();
  return sql;
}

// The guarded UPDATE of a stamped row: it changes the row only while
// pqc_completed_at is still NULL, so one completer wins.
template <class Kind>
DbResult<std::int64_t> write_stamp(Db& db, const typename Kind::Record& record) {
  SqlValues values;
  if constexpr (Kind::stores_ml_dsa_key) values.text(*record.pubkey_ml_dsa_65_base64);
  values.text(*record.scrub_signature_pqc);
  values.instant(*record.pqc_completed_at);
  values.text(record.daskor_row_hash);
  values.text(Kind::id(record));
  return db.execute(completion_update<Kind>(), values);
}

template <class Kind>
DirectoryResult<void> stamped_once(DbResult<std::int64_t> changed, const std::string& id) {
  if (!changed) return failure<void>(db_failure(Kind::operation, changed.error()));
  if (*changed == 0) return failure<void>(conflict(Kind::concurrently_completed(id)));
  return {};
}

// One attach: the row and its signer in one lane job, the check off the
// lane, the guarded UPDATE in a second job. A refused attach writes nothing.
template <class Kind>
DirectoryTask<void> attach_verified(std::shared_ptr<DbLane> lane, std::string id, std::string ml_dsa_key,
                                    std::string scrub_signature_pqc) {
  // Lambdas go to the lane named, never as temporaries of the co_await
  // expression, whose captures GCC's coroutines may destroy twice.
  auto read = [id](Db& db) { return read_stored<Kind>(db, id); };
  auto stored = reported(co_await lane->run(std::move(read)), Kind::lookup);
  if (!stored) co_return failure<void>(std::move(stored).error());
  DecodedKeys decoded;
  auto record =
      verified_stamp<Kind>(std::move(*stored), id, std::move(ml_dsa_key), std::move(scrub_signature_pqc), decoded);
  if (!record) co_return failure<void>(std::move(record).error());
  auto write = [record = std::move(*record)](Db& db) { return write_stamp<Kind>(db, record); };
  auto written = co_await lane->run(std::move(write));
  if (!written) co_return failure<void>(db_failure(Kind::operation, written.error()));
  co_return stamped_once<Kind>(std::move(*written), id);
}

// Many attaches, each decided as attach_verified decides it, with the reads
// in one lane job and the UPDATEs (each its own statement) in another.
template <class Kind>
DirectoryTask<std::vector<DirectoryResult<void>>> attach_verified_batch(std::shared_ptr<DbLane> lane,
                                                                        std::vector<PqcCompletion> completions) {
  using Results = std::vector<DirectoryResult<void>>;
  using Record = typename Kind::Record;
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const auto& c : completions) ids.push_back(c.id);
  auto read_all = [ids](Db& db) -> DbResult<std::vector<StoredRow<Kind>>> {
    std::vector<StoredRow<Kind>> rows;
    rows.reserve(ids.size());
    for (const auto& id : ids) {
      auto stored = read_stored<Kind>(db, id);
      if (!stored) return common::make_unexpected(std::move(stored).error());
      rows.push_back(std::move(*stored));
    }
    return rows;
  };
  auto stored = reported(co_await lane->run(std::move(read_all)), Kind::lookup);
  if (!stored) co_return failure<Results>(std::move(stored).error());
  Results results(completions.size());
  std::vector<Record> stamped;
  std::vector<std::size_t> positions;
  DecodedKeys decoded;
  for (std::size_t i = 0; i < completions.size(); ++i) {
    auto record = verified_stamp<Kind>(std::move((*stored)[i]), completions[i].id,
                                       std::move(completions[i].pubkey_ml_dsa_65_base64),
                                       std::move(completions[i].scrub_signature_pqc), decoded);
    if (!record) {
      results[i] = failure<void>(std::move(record).error());
      continue;
    }
    stamped.push_back(std::move(*record));
    positions.push_back(i);
  }
  if (stamped.empty()) co_return results;
  // One transaction: a commit per row would cost more than its signature.
  // A failed statement takes the whole batch back, and each of its rows
  // reports that failure and stays pending for the next sweep.
  auto write_all = [stamped = std::move(stamped)](Db& db) -> DbResult<std::vector<std::int64_t>> {
    if (auto begun = db.begin(); !begun) return common::make_unexpected(std::move(begun).error());
    std::vector<std::int64_t> changed;
    changed.reserve(stamped.size());
    for (const auto& record : stamped) {
      auto written = write_stamp<Kind>(db, record);
      if (!written) {
        db.rollback_quietly();
        return common::make_unexpected(std::move(written).error());
      }
      changed.push_back(*written);
    }
    if (auto committed = db.commit(); !committed) {
      db.rollback_quietly();
      return common::make_unexpected(std::move(committed).error());
    }
    return changed;
  };
  auto written = reported(co_await lane->run(std::move(write_all)), Kind::operation);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const std::string& id = ids[positions[j]];
    if (!written)
      results[positions[j]] = failure<void>(written.error());
    else if ((*written)[j] == 0)
      results[positions[j]] = failure<void>(conflict(Kind::concurrently_completed(id)));
  }
  co_return results;
}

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

// The pending rows read their envelopes as text and decode them off the
// lane; one broken envelope fails the whole list, naming its column.
struct RawPendingRow {
  std::string id;
  std::string envelope;
  std::string classical;
};

DirectoryTask<std::vector<HybridPendingRow>> list_pending(std::shared_ptr<DbLane> lane, PendingSource source,
                                                          std::string signer_key_id, std::int64_t limit) {
  using List = std::vector<HybridPendingRow>;
  const std::string sql = fmt::format(
      "SELECT {1}::text AS pending_id, {2} AS pending_envelope, scrub_signature_classical FROM vistrel.{0} WHERE "
      "pqc_completed_at IS NULL AND {4} ORDER BY {3} ASC, {1} ASC LIMIT $1",
      source.table, source.id_column, source.envelope_column, source.age_column, source.owned_by);
  auto body = [sql, limit, signer_key_id = std::move(signer_key_id)](Db& db) {
    SqlValues values;
    values.int64(limit);
    values.text(signer_key_id);
    return db.query_list<RawPendingRow>(sql, values, [](DbRow& row) -> DbResult<RawPendingRow> {
      auto id = row.text("pending_id");
      if (!id) return common::make_unexpected(std::move(id).error());
      auto envelope = row.json("pending_envelope");
      if (!envelope) return common::make_unexpected(std::move(envelope).error());
      auto classical = row.text("scrub_signature_classical");
      if (!classical) return common::make_unexpected(std::move(classical).error());
      return RawPendingRow{std::move(*id), std::move(*envelope), std::move(*classical)};
    });
  };
  auto raw = reported(co_await lane->run(std::move(body)), source.operation);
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

}  // namespace

DirectoryTask<void> StoreDirectory::attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                                             std::string scrub_signature_pqc) {
  return attach_verified<KeyCompletion>(lane_, std::move(key_id), std::move(pubkey_ml_dsa_65_base64),
                                        std::move(scrub_signature_pqc));
}

DirectoryTask<void> StoreDirectory::attach_attestation_pqc_signature(std::string attestation_id,
                                                                     std::string scrub_signature_pqc) {
  return attach_verified<AttestationCompletion>(lane_, std::move(attestation_id), {}, std::move(scrub_signature_pqc));
}

DirectoryTask<void> StoreDirectory::attach_revocation_pqc_signature(std::string revocation_id,
                                                                    std::string scrub_signature_pqc) {
  return attach_verified<RevocationCompletion>(lane_, std::move(revocation_id), {}, std::move(scrub_signature_pqc));
}

DirectoryTask<std::vector<DirectoryResult<void>>> StoreDirectory::attach_pqc_signatures(
    PqcRowKind kind, std::vector<PqcCompletion> completions) {
  switch (kind) {
    case PqcRowKind::key: return attach_verified_batch<KeyCompletion>(lane_, std::move(completions));
    case PqcRowKind::attestation: return attach_verified_batch<AttestationCompletion>(lane_, std::move(completions));
    case PqcRowKind::revocation: return attach_verified_batch<RevocationCompletion>(lane_, std::move(completions));
  }
  return attach_verified_batch<KeyCompletion>(lane_, {});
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
