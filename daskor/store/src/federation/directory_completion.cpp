// The post-quantum completion of key, attestation and revocation rows: the
// one verify-then-stamp attach the three kinds share, and the listings of the
// rows one signer still has to complete.
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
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
  static constexpr const PendingSource& pending = kPendingKeys;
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

// The Ed25519 keys a batch of own completions met, each decoded once.
class DecodedEd25519 {
 public:
  const common::Result<std::vector<std::uint8_t>, std::string>& operator()(const std::string& base64) {
    auto found = decoded_.find(base64);
    if (found == decoded_.end()) found = decoded_.emplace(base64, decode(base64)).first;
    return found->second;
  }

 private:
  static common::Result<std::vector<std::uint8_t>, std::string> decode(const std::string& base64) {
    auto key = common::base64_decode(base64);
    if (!key) return common::make_unexpected(fmt::format("base64 decode ed25519_pubkey: {}", key.error()));
    if (key->size() != crypto::kEd25519PublicKeySize)
      return common::make_unexpected(fmt::format("invalid length for ed25519_pubkey: got {}, expected {}", key->size(),
                                                 crypto::kEd25519PublicKeySize));
    return std::move(*key);
  }
  std::map<std::string, common::Result<std::vector<std::uint8_t>, std::string>> decoded_;
};

// A stored row and the key row its scrub_key_id names, read together.
template <class Kind>
struct StoredRow {
  std::optional<typename Kind::Record> row;
  std::optional<KeyRecord> signer;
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

// One attach: the row and its signer in one lane job, the check off the
// lane, the guarded UPDATE in a second job. A refused attach writes nothing.
template <class Kind>
DirectoryTask<void> attach_verified(std::shared_ptr<db::DbLane> lane, std::string id, std::string ml_dsa_key,
                                    std::string scrub_signature_pqc) {
  // Lambdas go to the lane named, never as temporaries of the co_await
  // expression, whose captures GCC's coroutines may destroy twice.
  auto read = [id](db::Db& db) { return read_stored<Kind>(db, id); };
  auto stored = co_await lane->run(std::move(read), db_failure(Kind::lookup));
  if (!stored) co_return failure<void>(std::move(stored).error());
  DecodedKeys decoded;
  std::string read_row_hash = stored->row ? stored->row->daskor_row_hash : std::string();
  auto record =
      verified_stamp<Kind>(std::move(*stored), id, std::move(ml_dsa_key), std::move(scrub_signature_pqc), decoded);
  if (!record) co_return failure<void>(std::move(record).error());
  auto write = [values = stamp_values<Kind>({std::move(*record), std::move(read_row_hash)}), id](db::Db& db) {
    return write_stamp<Kind>(db, completion_update<Kind>(), values, id);
  };
  auto written = co_await lane->run(std::move(write), db_failure(Kind::operation));
  if (!written) co_return failure<void>(std::move(written).error());
  if (*written) co_return failure<void>(std::move(**written));
  co_return DirectoryResult<void>();
}

// Many attaches, each decided as attach_verified decides it, with the reads
// in one lane job and the UPDATEs (each its own statement) in another.
template <class Kind>
DirectoryTask<std::vector<DirectoryResult<void>>> attach_verified_batch(std::shared_ptr<db::DbLane> lane,
                                                                        std::vector<PqcCompletion> completions) {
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
  DecodedKeys decoded;
  for (std::size_t i = 0; i < completions.size(); ++i) {
    auto& row = (*stored)[i];
    std::string read_row_hash = row.row ? row.row->daskor_row_hash : std::string();
    auto record =
        verified_stamp<Kind>(std::move(row), completions[i].id, std::move(completions[i].pubkey_ml_dsa_65_base64),
                             std::move(completions[i].scrub_signature_pqc), decoded);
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
  using Outcomes = std::vector<std::optional<FederationError>>;
  auto write_all = [stamped = std::move(stamped)](db::Db& db) -> db::DbResult<Outcomes> {
    return db.transaction([&](db::Db& tx) -> db::DbResult<Outcomes> {
      Outcomes outcomes;
      outcomes.reserve(stamped.size());
      for (const auto& [id, values] : stamped) {
        auto written = write_stamp<Kind>(tx, completion_update<Kind>(), values, id);
        if (!written) return common::make_unexpected(std::move(written).error());
        outcomes.push_back(std::move(*written));
      }
      return outcomes;
    });
  };
  auto written = co_await lane->run(std::move(write_all), db_failure(Kind::operation));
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

// The checks an own completion keeps, the row stamped if it passes: the
// half's ML-DSA-65 key is the signing key's registered one (a key row
// registers it with this half), and the classical half verifies over the
// listed envelope. The ML-DSA-65 half itself is the caller's own and is not
// verified again.
template <class Kind>
DirectoryResult<typename Kind::Record> own_stamp(OwnPqcCompletion& completion, DecodedEd25519& decoded,
                                                 const std::optional<OwnClassicalKey>& own_classical) {
  using Record = typename Kind::Record;
  Record record = std::get<Record>(std::move(completion.listed.row));
  const std::string& id = Kind::id(record);
  const KeyRecord* signer = completion.listed.signer.get();
  if (signer == nullptr || signer->key_id != record.scrub_key_id)
    return failure<Record>(invalid_argument(
        fmt::format("scrub key {} of {} row {} does not exist", record.scrub_key_id, Kind::table, id)));
  if constexpr (!Kind::stores_ml_dsa_key) {
    if (!signer->pubkey_ml_dsa_65_base64)
      return failure<Record>(invalid_argument(fmt::format("scrub key {} of {} row {} has no registered ML-DSA-65 key",
                                                          record.scrub_key_id, Kind::table, id)));
    if (*signer->pubkey_ml_dsa_65_base64 != completion.pubkey_ml_dsa_65_base64)
      return failure<Record>(invalid_argument(fmt::format(
          "scrub_signature_pqc of {} row {} is by an ML-DSA-65 key other than scrub key {}'s registered one",
          Kind::table, id, record.scrub_key_id)));
  }
  const auto& ed25519 = decoded(signer->pubkey_ed25519_base64);
  // The signer's own key signs again only for a row its public key checks.
  const auto* resign = own_classical && own_classical->pubkey_ed25519_base64 == signer->pubkey_ed25519_base64
                           ? &own_classical->sign
                           : nullptr;
  auto classical = ed25519 ? verify_classical_half(Kind::envelope(record), record.original_content_hash,
                                                   record.scrub_signature_classical, *ed25519, resign)
                           : common::Result<ClassicalHalf, std::string>(common::make_unexpected(ed25519.error()));
  if (!classical)
    return failure<Record>(invalid_argument(
        fmt::format("classical half of {} row {} does not verify: {}", Kind::table, id, classical.error())));
  Kind::stamp_key(record, std::move(completion.pubkey_ml_dsa_65_base64));
  record.scrub_signature_pqc = std::move(completion.scrub_signature_pqc);
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = Kind::row_hash(record);
  return record;
}

// A stamped own row with what it was listed with, for the guarded UPDATE.
template <class Kind>
struct OwnStamp {
  typename Kind::Record record;
  std::string listed_row_hash;
  std::string envelope_text;
};

// The checks, the row hashes and the guarded UPDATEs all run in the one lane
// job: a sweep signs its next rows meanwhile, so this work costs it no time.
template <class Kind>
DirectoryTask<std::vector<DirectoryResult<void>>> attach_own_batch(std::shared_ptr<db::DbLane> lane,
                                                                   std::vector<OwnPqcCompletion> completions,
                                                                   std::optional<OwnClassicalKey> own_classical) {
  using Results = std::vector<DirectoryResult<void>>;
  struct Outcome {
    Results results;                     // the refused rows' failures; the others' until written
    std::vector<std::size_t> positions;  // of the stamped rows, in `written`'s order
    db::DbResult<Results> written;
  };
  auto body = [completions = std::move(completions), own_classical = std::move(own_classical)](db::Db& db) mutable {
    Outcome out{Results(completions.size()), {}, Results()};
    std::vector<OwnStamp<Kind>> stamped;
    DecodedEd25519 decoded;
    for (std::size_t i = 0; i < completions.size(); ++i) {
      auto& c = completions[i];
      std::string listed_hash = std::get<typename Kind::Record>(c.listed.row).daskor_row_hash;
      auto record = own_stamp<Kind>(c, decoded, own_classical);
      if (!record) {
        out.results[i] = failure<void>(std::move(record).error());
        continue;
      }
      stamped.push_back({std::move(*record), std::move(listed_hash), std::move(c.listed.envelope_text)});
      out.positions.push_back(i);
    }
    if (stamped.empty()) return out;
    // One transaction for the batch, as the verified attach does.
    out.written = db.transaction([&](db::Db& tx) -> db::DbResult<Results> {
      Results outcomes(stamped.size());
      for (std::size_t j = 0; j < stamped.size(); ++j) {
        const auto& st = stamped[j];
        db::SqlValues values = stamp_values<Kind>({st.record, st.listed_row_hash});
        values.text(st.envelope_text);
        auto written = write_stamp<Kind>(tx, own_completion_update<Kind>(), values, Kind::id(st.record));
        if (!written) return common::make_unexpected(std::move(written).error());
        if (*written) outcomes[j] = failure<void>(std::move(**written));
      }
      return outcomes;
    });
    return out;
  };
  auto ran = co_await lane->run(std::move(body));
  if (!ran) co_return failure<Results>(db_failure(Kind::operation, ran.error()));
  Outcome out = std::move(*ran);
  for (std::size_t j = 0; j < out.positions.size(); ++j)
    out.results[out.positions[j]] =
        out.written ? std::move((*out.written)[j]) : failure<void>(db_failure(Kind::operation, out.written.error()));
  co_return std::move(out.results);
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
    std::vector<OwnPqcCompletion> completions, std::optional<OwnClassicalKey> own_classical) {
  if (completions.empty()) return attach_own_batch<KeyCompletion>(lane_, {}, std::nullopt);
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
                                                                                        std::move(own_classical));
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
