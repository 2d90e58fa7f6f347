// The post-quantum completion of key, attestation and revocation rows: the
// one verify-then-stamp attach the three kinds share, and the listings of the
// rows one signer still has to complete.
#include <optional>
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

// The keys a row's hybrid signature is checked against.
struct SigningKeys {
  std::string ed25519;
  std::string ml_dsa_65;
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
  static DirectoryTask<std::optional<Record>> find(StoreDirectory& directory, const std::shared_ptr<DbLane>&,
                                                   std::string id) {
    return directory.lookup_public_key(std::move(id));
  }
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
  static bool complete(const Record& r) { return r.scrub_signature_pqc && r.pqc_completed_at; }
  static std::optional<SigningKeys> self_signed(const Record&, const std::string&) { return std::nullopt; }
  static void stamp_key(Record&, std::string) {}
};

struct AttestationCompletion : SignedRowCompletion<Attestation> {
  static constexpr std::string_view table = kAttestationsTable;
  static constexpr std::string_view id_column = "attestation_id";
  static constexpr std::string_view operation = "attach_attestation_pqc_signature";
  static DirectoryTask<std::optional<Record>> find(StoreDirectory&, const std::shared_ptr<DbLane>& lane,
                                                   std::string id) {
    return row_by_uuid<Record>(lane, table, id_column, std::move(id), "attach lookup");
  }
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
  static DirectoryTask<std::optional<Record>> find(StoreDirectory&, const std::shared_ptr<DbLane>& lane,
                                                   std::string id) {
    return row_by_uuid<Record>(lane, table, id_column, std::move(id), "attach lookup");
  }
  static const std::string& id(const Record& r) { return r.revocation_id; }
  static const common::json::Value& envelope(const Record& r) { return r.revocation_envelope; }
  static std::string row_hash(const Record& r) { return directory::row_hash_revocation(r); }
  static std::string concurrently_completed(std::string_view id) {
    return fmt::format("federation_revocations row {} was concurrently completed", id);
  }
};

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

// Attaches the post-quantum half of a stored row once, and only a half that
// verifies: the classical half and the ML-DSA-65 half over the row's
// canonical envelope, against the signing key's keys. A row is never stamped
// complete with a signature nobody can check; a refused attach writes
// nothing.
template <class Kind>
DirectoryTask<void> attach_verified(StoreDirectory& directory, std::shared_ptr<DbLane> lane, std::string id,
                                    std::string ml_dsa_key, std::string scrub_signature_pqc) {
  using Record = typename Kind::Record;
  auto found = co_await Kind::find(directory, lane, id);
  if (!found) co_return failure<void>(std::move(found).error());
  if (!*found) co_return failure<void>(invalid_argument(fmt::format("{} row {} does not exist", Kind::table, id)));
  Record record = std::move(**found);
  if (Kind::complete(record))
    co_return failure<void>(conflict(fmt::format("{} row {} is already PQC-complete", Kind::table, id)));
  auto keys = Kind::self_signed(record, ml_dsa_key);
  if (!keys) {
    auto signer = co_await directory.lookup_public_key(record.scrub_key_id);
    if (!signer) co_return failure<void>(std::move(signer).error());
    if (!*signer)
      co_return failure<void>(invalid_argument(
          fmt::format("scrub key {} of {} row {} does not exist", record.scrub_key_id, Kind::table, id)));
    if (!(*signer)->pubkey_ml_dsa_65_base64)
      co_return failure<void>(invalid_argument(fmt::format("scrub key {} of {} row {} has no registered ML-DSA-65 key",
                                                           record.scrub_key_id, Kind::table, id)));
    keys = SigningKeys{(*signer)->pubkey_ed25519_base64, *(*signer)->pubkey_ml_dsa_65_base64};
  }
  if (auto verified =
          verify_completion(Kind::envelope(record), record.original_content_hash, record.scrub_signature_classical,
                            scrub_signature_pqc, keys->ed25519, keys->ml_dsa_65);
      !verified)
    co_return failure<void>(invalid_argument(
        fmt::format("scrub_signature_pqc of {} row {} does not verify: {}", Kind::table, id, verified.error())));
  Kind::stamp_key(record, std::move(ml_dsa_key));
  record.scrub_signature_pqc = std::move(scrub_signature_pqc);
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = Kind::row_hash(record);
  auto update = [record = std::move(record)](Db& db) {
    SqlValues values;
    if constexpr (Kind::stores_ml_dsa_key) values.text(*record.pubkey_ml_dsa_65_base64);
    values.text(*record.scrub_signature_pqc);
    values.time(*record.pqc_completed_at);
    values.text(record.daskor_row_hash);
    values.text(Kind::id(record));
    return db.execute(completion_update<Kind>(), values);
  };
  co_return changed_a_row(co_await lane->run(std::move(update)), Kind::operation, Kind::concurrently_completed(id));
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
  return attach_verified<KeyCompletion>(*this, lane_, std::move(key_id), std::move(pubkey_ml_dsa_65_base64),
                                        std::move(scrub_signature_pqc));
}

DirectoryTask<void> StoreDirectory::attach_attestation_pqc_signature(std::string attestation_id,
                                                                     std::string scrub_signature_pqc) {
  return attach_verified<AttestationCompletion>(*this, lane_, std::move(attestation_id), {},
                                                std::move(scrub_signature_pqc));
}

DirectoryTask<void> StoreDirectory::attach_revocation_pqc_signature(std::string revocation_id,
                                                                    std::string scrub_signature_pqc) {
  return attach_verified<RevocationCompletion>(*this, lane_, std::move(revocation_id), {},
                                               std::move(scrub_signature_pqc));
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
