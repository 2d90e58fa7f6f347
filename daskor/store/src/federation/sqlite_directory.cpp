#include "daskor/store/federation/sqlite_directory.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "common/overloaded.hpp"
#include "common/record_sql.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "daskor/rules/operational_admission.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/schema_resolver.hpp"
#include "daskor/store/sqlite_row_adapter.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::store::federation {
namespace {

using common::sql::row_columns;
using directory::Attestation;
using directory::KeyRecord;
using directory::Revocation;

template <class T>
DirectoryResult<T> failure(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

FederationError backend_error(std::string text) { return FederationError(FederationError::Backend{std::move(text)}); }
FederationError invalid_argument(std::string text) {
  return FederationError(FederationError::InvalidArgument{std::move(text)});
}
FederationError conflict(std::string text) { return FederationError(FederationError::Conflict{std::move(text)}); }

// A SQLite outcome as the directory reports it: Backend "<prefix>: <cause>".
template <class T>
DirectoryResult<T> reported(SqliteResult<T> outcome, std::string_view prefix) {
  if (!outcome) return failure<T>(backend_error(fmt::format("{}: {}", prefix, outcome.error().message())));
  return std::move(*outcome);
}

DirectoryResult<void> reported_void(const SqliteResult<std::int64_t>& outcome, std::string_view prefix) {
  if (!outcome) return failure<void>(backend_error(fmt::format("{}: {}", prefix, outcome.error().message())));
  return {};
}

// "c1, c2": a column list for SELECT.
std::string sqlite_column_list(const std::vector<std::string_view>& columns) {
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// "INSERT INTO table (c1, c2) VALUES (?1, ?2)".
std::string sqlite_insert_sql(std::string_view table, const std::vector<std::string_view>& columns) {
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, sqlite_column_list(columns),
                     sqlite_placeholders(columns.size()));
}

template <class T>
const std::string& select_list() {
  static const std::string list = sqlite_column_list(row_columns<T>());
  return list;
}

template <class T>
const std::string& insert_statement(std::string_view table) {
  static const std::string sql = sqlite_insert_sql(table, row_columns<T>());
  return sql;
}

// Binds a record's row; the mapping only refuses a NaN or infinite number.
template <class T>
SqliteResult<std::unique_ptr<SqliteRowBinder>> bound_row(const T& record) {
  auto binder = std::make_unique<SqliteRowBinder>();
  if (auto b = common::sql::bind_row(record, *binder); !b)
    return common::make_unexpected(SqliteError(SqliteError::Database{0, b.error().message}));
  return binder;
}

std::string timestamp_text(const common::UtcTime& t) { return common::sql::format_sql_time(t); }

// The current instant as a timestamp column keeps it (whole milliseconds), so
// a row hash taken over it still matches the row read back.
common::UtcTime stored_now() { return common::UtcTime::from_unix_millis(common::utc_now().unix_millis()); }

// A caller's instants cut to what a timestamp column keeps, before the row
// hash is taken over the record, for the same reason.
void keep_stored_precision(common::UtcTime& t) { t = common::UtcTime::from_unix_millis(t.unix_millis()); }
void keep_stored_precision(std::optional<common::UtcTime>& t) {
  if (t) keep_stored_precision(*t);
}
void keep_stored_precision(Attestation& a) {
  keep_stored_precision(a.asserted_at);
  keep_stored_precision(a.expires_at);
  keep_stored_precision(a.scrub_timestamp);
  keep_stored_precision(a.pqc_completed_at);
}

std::string new_uuid_text() {
  common::Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return common::to_string(id);
}

// The message a scrub signature covers: the canonical bytes of the signed
// envelope, whose SHA-256 the row keeps as original_content_hash.
common::Result<std::vector<std::uint8_t>, std::string> signed_message(const common::json::Value& envelope,
                                                                      std::string_view original_content_hash) {
  auto bytes = verification::to_canonical_bytes(envelope);
  const auto digest = common::hex_encode(crypto::sha256(bytes));
  if (digest != original_content_hash)
    return common::make_unexpected(
        fmt::format("envelope digest {} does not match original_content_hash {}", digest, original_content_hash));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Whether `pqc_signature` completes the row's hybrid signature: the
// classical half and the post-quantum half over the envelope's canonical
// bytes, against the signing key's Ed25519 key and `ml_dsa_65_pubkey`.
common::Result<void, std::string> verify_completion(const common::json::Value& envelope,
                                                    std::string_view original_content_hash,
                                                    std::string_view classical_signature,
                                                    std::string_view pqc_signature, std::string_view ed25519_pubkey,
                                                    std::string_view ml_dsa_65_pubkey) {
  auto message = signed_message(envelope, original_content_hash);
  if (!message) return common::make_unexpected(std::move(message).error());
  auto verified = verification::verify_hybrid(*message, classical_signature, pqc_signature, ed25519_pubkey,
                                              ml_dsa_65_pubkey, verification::HybridPolicy::strict(), std::nullopt);
  if (!verified) return common::make_unexpected(verified.error().message());
  return {};
}

// ---------------------------------------------------------------------------
// Statements.

constexpr std::string_view kKeysTable = "federation_keys";
constexpr std::string_view kAttestationsTable = "federation_attestations";
constexpr std::string_view kRevocationsTable = "federation_revocations";

}  // namespace

DirectoryResult<void> map_fk_violation(const SqliteResult<std::int64_t>& outcome, std::string_view record_kind) {
  if (outcome) return {};
  const std::string cause = outcome.error().message();
  if (cause.find("FOREIGN KEY") != std::string::npos)
    return failure<void>(invalid_argument(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return failure<void>(backend_error(fmt::format("insert {}: {}", record_kind, cause)));
}

common::Result<void, std::string> parse_ed25519_public_key(std::string_view pubkey_ed25519_base64) {
  auto bytes = common::base64_decode(pubkey_ed25519_base64);
  if (!bytes) return common::make_unexpected(fmt::format("public_key_base64 decode: {}", bytes.error()));
  if (bytes->size() != crypto_core_ed25519_BYTES)
    return common::make_unexpected(
        fmt::format("public_key_base64 wrong length: got {}, expected {}", bytes->size(), crypto_core_ed25519_BYTES));
  if (sodium_init() < 0) return common::make_unexpected(std::string("public_key parse: libsodium unavailable"));
  // Refuses non-canonical encodings, points off the curve and points of
  // small or mixed order: such a key makes signatures that verify for any
  // message or under several keys.
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1)
    return common::make_unexpected(std::string("public_key parse: not a point of the prime-order group"));
  return {};
}

// ---------------------------------------------------------------------------
// Keys.

DirectoryTask<void> SqliteDirectory::put_public_key(KeyRecord record) {
  if (auto parsed = parse_ed25519_public_key(record.pubkey_ed25519_base64); !parsed)
    co_return failure<void>(invalid_argument(std::move(parsed).error()));
  if (record.algorithm != "hybrid")
    co_return failure<void>(invalid_argument(fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm)));
  if (auto hash = common::hex_decode(record.original_content_hash); !hash)
    co_return failure<void>(invalid_argument(fmt::format("original_content_hash hex decode: {}", hash.error())));
  record.original_content_hash = common::hex_encode(*common::hex_decode(record.original_content_hash));
  record.daskor_row_hash = directory::row_hash_key(record);
  const std::string key_id = record.key_id;
  enum class Outcome { inserted, same, different };
  auto body = [record = std::move(record)](SqliteConnection& c) -> SqliteResult<Outcome> {
    auto binder = bound_row(record);
    if (!binder) return common::make_unexpected(std::move(binder).error());
    auto inserted =
        c.run(insert_statement<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", (*binder)->params());
    if (!inserted) return common::make_unexpected(std::move(inserted).error());
    if (*inserted == 1) return Outcome::inserted;
    auto stored = c.query_optional("SELECT daskor_row_hash FROM federation_keys WHERE key_id = ?1",
                                   {SqlParam(record.key_id)}, [](const SqliteRow& r) { return r.text(0); });
    if (!stored) return common::make_unexpected(std::move(stored).error());
    if (!*stored || **stored == record.daskor_row_hash) return Outcome::same;
    return Outcome::different;
  };
  auto outcome = co_await backend_->run(std::move(body));
  if (!outcome)
    co_return failure<void>(backend_error(fmt::format("insert federation_keys: {}", outcome.error().message())));
  if (*outcome == Outcome::different)
    co_return failure<void>(conflict(fmt::format("key_id {} already exists with different content", key_id)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<std::optional<KeyRecord>> SqliteDirectory::lookup_public_key(std::string key_id) {
  auto body = [key_id = std::move(key_id)](SqliteConnection& c) {
    return c.query_optional(fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", select_list<KeyRecord>()),
                            {SqlParam(key_id)}, read_sqlite_row<KeyRecord>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "lookup federation_keys");
}

DirectoryTask<std::vector<KeyRecord>> SqliteDirectory::lookup_keys_for_identity(std::string identity_ref) {
  auto body = [identity_ref = std::move(identity_ref)](SqliteConnection& c) {
    return c.query_list(
        fmt::format("SELECT {} FROM federation_keys WHERE identity_ref = ?1 ORDER BY key_id", select_list<KeyRecord>()),
        {SqlParam(identity_ref)}, read_sqlite_row<KeyRecord>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "lookup_keys_for_identity");
}

DirectoryTask<std::vector<KeyRecord>> SqliteDirectory::list_keys_by_identity_type(std::string identity_type) {
  auto body = [identity_type = std::move(identity_type)](SqliteConnection& c) {
    return c.query_list(fmt::format("SELECT {} FROM federation_keys WHERE identity_type = ?1 ORDER BY key_id",
                                    select_list<KeyRecord>()),
                        {SqlParam(identity_type)}, read_sqlite_row<KeyRecord>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_keys_by_identity_type");
}

DirectoryTask<void> SqliteDirectory::attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                                              std::string scrub_signature_pqc) {
  auto found = co_await lookup_public_key(key_id);
  if (!found) co_return failure<void>(std::move(found).error());
  if (!*found) co_return failure<void>(invalid_argument(fmt::format("federation_keys row {} does not exist", key_id)));
  KeyRecord record = std::move(**found);
  if (record.pubkey_ml_dsa_65_base64 && record.scrub_signature_pqc && record.pqc_completed_at)
    co_return failure<void>(conflict(fmt::format("federation_keys row {} is already PQC-complete", key_id)));
  // A key signs its own registration: the new ML-DSA-65 key must verify the
  // post-quantum half over the registration, or the key would be stamped
  // complete with a signature nobody can check.
  auto signer = record.scrub_key_id == record.key_id ? std::optional<KeyRecord>(record) : std::optional<KeyRecord>();
  if (!signer) {
    auto scrub_key = co_await lookup_public_key(record.scrub_key_id);
    if (!scrub_key) co_return failure<void>(std::move(scrub_key).error());
    signer = std::move(*scrub_key);
  }
  if (!signer)
    co_return failure<void>(invalid_argument(
        fmt::format("scrub key {} of federation_keys row {} does not exist", record.scrub_key_id, key_id)));
  const std::string signer_ml_dsa =
      signer->key_id == record.key_id ? pubkey_ml_dsa_65_base64 : signer->pubkey_ml_dsa_65_base64.value_or("");
  if (auto verified = verify_completion(record.registration_envelope, record.original_content_hash,
                                        record.scrub_signature_classical, scrub_signature_pqc,
                                        signer->pubkey_ed25519_base64, signer_ml_dsa);
      !verified)
    co_return failure<void>(invalid_argument(
        fmt::format("scrub_signature_pqc of federation_keys row {} does not verify: {}", key_id, verified.error())));
  record.pubkey_ml_dsa_65_base64 = pubkey_ml_dsa_65_base64;
  record.scrub_signature_pqc = scrub_signature_pqc;
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = directory::row_hash_key(record);
  auto body = [record = std::move(record)](SqliteConnection& c) {
    return c.run(
        "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = ?3, "
        "daskor_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL",
        {SqlParam(*record.pubkey_ml_dsa_65_base64), SqlParam(*record.scrub_signature_pqc),
         SqlParam(timestamp_text(*record.pqc_completed_at)), SqlParam(record.daskor_row_hash),
         SqlParam(record.key_id)});
  };
  auto changed = co_await backend_->run(std::move(body));
  if (!changed)
    co_return failure<void>(backend_error(fmt::format("attach_key_pqc_signature: {}", changed.error().message())));
  if (*changed == 0)
    co_return failure<void>(conflict(fmt::format("federation_keys row {} was concurrently completed", key_id)));
  co_return DirectoryResult<void>{};
}

namespace {

// The pending lists read three texts by position, then decode the
// envelopes outside the lane.
struct RawPending {
  std::string id;
  std::string envelope;
  std::string classical;
};

SqliteResult<RawPending> read_raw_pending(const SqliteRow& row) {
  auto id = row.text(0);
  if (!id) return common::make_unexpected(std::move(id).error());
  auto envelope = row.text(1);
  if (!envelope) return common::make_unexpected(std::move(envelope).error());
  auto classical = row.text(2);
  if (!classical) return common::make_unexpected(std::move(classical).error());
  return RawPending{std::move(*id), std::move(*envelope), std::move(*classical)};
}

DirectoryResult<std::vector<HybridPendingRow>> decode_pending(SqliteResult<std::vector<RawPending>> raw,
                                                              std::string_view operation,
                                                              std::string_view envelope_column) {
  if (!raw)
    return failure<std::vector<HybridPendingRow>>(
        backend_error(fmt::format("{}: {}", operation, raw.error().message())));
  std::vector<HybridPendingRow> rows;
  rows.reserve(raw->size());
  for (auto& r : *raw) {
    auto envelope = common::json::parse(r.envelope);
    if (!envelope)
      return failure<std::vector<HybridPendingRow>>(
          backend_error(fmt::format("{} decode: {}", envelope_column, envelope.error().to_string())));
    rows.push_back({std::move(r.id), std::move(*envelope), std::move(r.classical)});
  }
  return rows;
}

}  // namespace

namespace {

// Where the rows of one kind wait for their post-quantum half, oldest first.
struct PendingSource {
  std::string_view operation;
  std::string_view table;
  std::string_view id_column;
  std::string_view envelope_column;
  std::string_view age_column;
};

constexpr PendingSource kPendingKeys{"list_hybrid_pending_keys", "federation_keys", "key_id", "registration_envelope",
                                     "valid_from"};
constexpr PendingSource kPendingAttestations{"list_hybrid_pending_attestations", "federation_attestations",
                                             "attestation_id", "attestation_envelope", "asserted_at"};
constexpr PendingSource kPendingRevocations{"list_hybrid_pending_revocations", "federation_revocations",
                                            "revocation_id", "revocation_envelope", "revoked_at"};

DirectoryTask<std::vector<HybridPendingRow>> list_pending(std::shared_ptr<SqliteBackend> backend, PendingSource source,
                                                          std::int64_t limit) {
  auto body = [limit, sql = fmt::format("SELECT {1}, {2}, scrub_signature_classical FROM {0} WHERE pqc_completed_at "
                                        "IS NULL ORDER BY {3} ASC, {1} ASC LIMIT ?1",
                                        source.table, source.id_column, source.envelope_column, source.age_column)](
                  SqliteConnection& c) { return c.query_list(sql, {SqlParam(limit)}, read_raw_pending); };
  co_return decode_pending(co_await backend->run(std::move(body)), source.operation, source.envelope_column);
}

}  // namespace

DirectoryTask<std::vector<HybridPendingRow>> SqliteDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  return list_pending(backend_, kPendingKeys, limit);
}

DirectoryTask<std::vector<HybridPendingRow>> SqliteDirectory::list_hybrid_pending_attestations(std::int64_t limit) {
  return list_pending(backend_, kPendingAttestations, limit);
}

DirectoryTask<std::vector<HybridPendingRow>> SqliteDirectory::list_hybrid_pending_revocations(std::int64_t limit) {
  return list_pending(backend_, kPendingRevocations, limit);
}

// ---------------------------------------------------------------------------
// Attestations and revocations.

DirectoryTask<std::optional<Attestation>> SqliteDirectory::get_attestation(std::string attestation_id) {
  auto body = [attestation_id = std::move(attestation_id)](SqliteConnection& c) {
    return c.query_optional(
        fmt::format("SELECT {} FROM federation_attestations WHERE attestation_id = ?1", select_list<Attestation>()),
        {SqlParam(attestation_id)}, read_sqlite_row<Attestation>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "get_attestation");
}

DirectoryTask<std::vector<Attestation>> SqliteDirectory::list_attestations_for(std::string attested_key_id) {
  auto body = [attested_key_id = std::move(attested_key_id)](SqliteConnection& c) {
    return c.query_list(fmt::format("SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND tier = "
                                    "'federation' ORDER BY asserted_at DESC, attestation_id ASC",
                                    select_list<Attestation>()),
                        {SqlParam(attested_key_id)}, read_sqlite_row<Attestation>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_attestations_for");
}

DirectoryTask<std::vector<Attestation>> SqliteDirectory::list_attestations_by(std::string attesting_key_id) {
  auto body = [attesting_key_id = std::move(attesting_key_id)](SqliteConnection& c) {
    return c.query_list(fmt::format("SELECT {} FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = "
                                    "'federation' ORDER BY asserted_at DESC, attestation_id ASC",
                                    select_list<Attestation>()),
                        {SqlParam(attesting_key_id)}, read_sqlite_row<Attestation>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_attestations_by");
}

DirectoryTask<std::vector<Revocation>> SqliteDirectory::revocations_for(std::string revoked_key_id) {
  auto body = [revoked_key_id = std::move(revoked_key_id)](SqliteConnection& c) {
    return c.query_list(fmt::format("SELECT {} FROM federation_revocations WHERE revoked_key_id = ?1 ORDER BY "
                                    "effective_at DESC, revocation_id ASC",
                                    select_list<Revocation>()),
                        {SqlParam(revoked_key_id)}, read_sqlite_row<Revocation>);
  };
  co_return reported(co_await backend_->run(std::move(body)), "revocations_for");
}

namespace {

DirectoryTask<std::string> write_local(std::shared_ptr<SqliteBackend> backend, directory::LocalAttestationInput input,
                                       bool replace) {
  std::optional<std::string> dimension = rules::envelope_dimension(input.attestation_envelope);
  if (!dimension)
    co_return failure<std::string>(invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  if (auto eligible = rules::check_local_tier_eligibility(input.attestation_type, dimension, input.attesting_key_id,
                                                          input.subject_key_ids, input.cohort_scope);
      !eligible)
    co_return failure<std::string>(std::move(eligible).error());
  auto lookup = [key = input.attesting_key_id](SqliteConnection& c) {
    return c.query_optional("SELECT identity_type FROM federation_keys WHERE key_id = ?1", {SqlParam(key)},
                            [](const SqliteRow& r) { return r.text(0); });
  };
  auto identity_type = co_await backend->run(std::move(lookup));
  if (!identity_type)
    co_return failure<std::string>(
        backend_error(fmt::format("lookup attesting identity_type: {}", identity_type.error().message())));
  if (!*identity_type)
    co_return failure<std::string>(
        invalid_argument(fmt::format("attesting_key_id {} does not exist in federation_keys", input.attesting_key_id)));
  std::string id = new_uuid_text();
  auto row = Attestation::from_local_input(std::move(input), id, stored_now());
  row.daskor_row_hash = directory::row_hash_attestation(row);
  auto write = [row = std::move(row), dimension = std::move(*dimension), replace](SqliteConnection& c) {
    return c.transaction([&](SqliteConnection& t) -> SqliteResult<std::int64_t> {
      if (replace) {
        auto deleted = t.run(
            "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' AND "
            "json_extract(attestation_envelope, '$.dimension') = ?2",
            {SqlParam(row.attesting_key_id), SqlParam(dimension)});
        if (!deleted) return deleted;
      }
      auto binder = bound_row(row);
      if (!binder) return common::make_unexpected(std::move(binder).error());
      return t.run(insert_statement<Attestation>(kAttestationsTable), (*binder)->params());
    });
  };
  auto written = co_await backend->run(std::move(write));
  if (!written) {
    const std::string cause = written.error().message();
    if (cause.find("FOREIGN KEY") != std::string::npos)
      co_return failure<std::string>(invalid_argument(
          fmt::format("FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
                      "federation_keys): {}",
                      cause)));
    co_return failure<std::string>(backend_error(fmt::format("insert local attestation: {}", cause)));
  }
  co_return id;
}

}  // namespace

DirectoryTask<std::string> SqliteDirectory::attestation_upsert_local(LocalAttestationInput input) {
  return write_local(backend_, std::move(input), true);
}

DirectoryTask<std::string> SqliteDirectory::attestation_insert_local(LocalAttestationInput input) {
  return write_local(backend_, std::move(input), false);
}

namespace {

// What completing an attestation and a revocation differ in.
struct AttestationCompletion {
  using Record = Attestation;
  static constexpr std::string_view table = "federation_attestations";
  static constexpr std::string_view operation = "attach_attestation_pqc_signature";
  static constexpr std::string_view update_sql =
      "UPDATE federation_attestations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, daskor_row_hash = ?3 "
      "WHERE attestation_id = ?4 AND pqc_completed_at IS NULL";
  static constexpr std::string_view lookup_sql = "SELECT {} FROM federation_attestations WHERE attestation_id = ?1";
  static const std::string& id(const Record& r) { return r.attestation_id; }
  static const common::json::Value& envelope(const Record& r) { return r.attestation_envelope; }
  static std::string row_hash(const Record& r) { return directory::row_hash_attestation(r); }
  static std::string concurrently_completed(std::string_view) {
    return "federation_attestations row was concurrently completed";
  }
};

struct RevocationCompletion {
  using Record = Revocation;
  static constexpr std::string_view table = "federation_revocations";
  static constexpr std::string_view operation = "attach_revocation_pqc_signature";
  static constexpr std::string_view update_sql =
      "UPDATE federation_revocations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, daskor_row_hash = ?3 "
      "WHERE revocation_id = ?4 AND pqc_completed_at IS NULL";
  static constexpr std::string_view lookup_sql = "SELECT {} FROM federation_revocations WHERE revocation_id = ?1";
  static const std::string& id(const Record& r) { return r.revocation_id; }
  static const common::json::Value& envelope(const Record& r) { return r.revocation_envelope; }
  static std::string row_hash(const Record& r) { return directory::row_hash_revocation(r); }
  static std::string concurrently_completed(std::string_view id) {
    return fmt::format("federation_revocations row {} was concurrently completed", id);
  }
};

// Attaches the post-quantum half of a stored row once, and only a half that
// the signing key's registered ML-DSA-65 key verifies over the row's
// envelope: a row is never stamped complete with a signature nobody can
// check.
template <class Kind>
DirectoryTask<void> attach_pqc(SqliteDirectory& directory, std::shared_ptr<SqliteBackend> backend, std::string id,
                               std::string scrub_signature_pqc) {
  using Record = typename Kind::Record;
  auto lookup = [id](SqliteConnection& c) {
    return c.query_optional(fmt::format(fmt::runtime(Kind::lookup_sql), select_list<Record>()), {SqlParam(id)},
                            read_sqlite_row<Record>);
  };
  auto found = co_await backend->run(std::move(lookup));
  if (!found) co_return failure<void>(backend_error(fmt::format("attach lookup: {}", found.error().message())));
  if (!*found) co_return failure<void>(invalid_argument(fmt::format("{} row {} does not exist", Kind::table, id)));
  Record record = std::move(**found);
  if (record.scrub_signature_pqc && record.pqc_completed_at)
    co_return failure<void>(conflict(fmt::format("{} row {} is already PQC-complete", Kind::table, id)));
  auto signer = co_await directory.lookup_public_key(record.scrub_key_id);
  if (!signer) co_return failure<void>(std::move(signer).error());
  if (!*signer || !(*signer)->pubkey_ml_dsa_65_base64)
    co_return failure<void>(invalid_argument(fmt::format("scrub key {} of {} row {} has no registered ML-DSA-65 key",
                                                         record.scrub_key_id, Kind::table, id)));
  if (auto verified =
          verify_completion(Kind::envelope(record), record.original_content_hash, record.scrub_signature_classical,
                            scrub_signature_pqc, (*signer)->pubkey_ed25519_base64, *(*signer)->pubkey_ml_dsa_65_base64);
      !verified)
    co_return failure<void>(invalid_argument(
        fmt::format("scrub_signature_pqc of {} row {} does not verify: {}", Kind::table, id, verified.error())));
  record.scrub_signature_pqc = scrub_signature_pqc;
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = Kind::row_hash(record);
  auto update = [record = std::move(record)](SqliteConnection& c) {
    return c.run(Kind::update_sql,
                 {SqlParam(*record.scrub_signature_pqc), SqlParam(timestamp_text(*record.pqc_completed_at)),
                  SqlParam(record.daskor_row_hash), SqlParam(Kind::id(record))});
  };
  auto changed = co_await backend->run(std::move(update));
  if (!changed)
    co_return failure<void>(backend_error(fmt::format("{}: {}", Kind::operation, changed.error().message())));
  if (*changed == 0) co_return failure<void>(conflict(Kind::concurrently_completed(id)));
  co_return DirectoryResult<void>{};
}

}  // namespace

DirectoryTask<void> SqliteDirectory::attach_attestation_pqc_signature(std::string attestation_id,
                                                                      std::string scrub_signature_pqc) {
  return attach_pqc<AttestationCompletion>(*this, backend_, std::move(attestation_id), std::move(scrub_signature_pqc));
}

DirectoryTask<void> SqliteDirectory::attach_revocation_pqc_signature(std::string revocation_id,
                                                                     std::string scrub_signature_pqc) {
  return attach_pqc<RevocationCompletion>(*this, backend_, std::move(revocation_id), std::move(scrub_signature_pqc));
}

DirectoryTask<bool> SqliteDirectory::promote_attestation(std::string attestation_id,
                                                         std::string scrub_signature_classical,
                                                         std::optional<std::string> scrub_signature_pqc,
                                                         std::string original_content_hash, std::string scrub_key_id,
                                                         common::UtcTime scrub_timestamp) {
  auto found = co_await get_attestation(attestation_id);
  if (!found) co_return failure<bool>(std::move(found).error());
  if (!*found)
    co_return failure<bool>(
        invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
  Attestation record = std::move(**found);
  if (record.tier == "federation") co_return false;
  auto hash = common::hex_decode(original_content_hash);
  if (!hash) co_return failure<bool>(invalid_argument(fmt::format("original_content_hash hex: {}", hash.error())));
  record.original_content_hash = common::hex_encode(*hash);
  record.scrub_signature_classical = std::move(scrub_signature_classical);
  record.scrub_signature_pqc = std::move(scrub_signature_pqc);
  record.scrub_key_id = std::move(scrub_key_id);
  record.scrub_timestamp = scrub_timestamp;
  record.pqc_completed_at = record.scrub_signature_pqc ? std::optional<common::UtcTime>(scrub_timestamp) : std::nullopt;
  record.tier = "federation";
  record.promoted_at = scrub_timestamp;
  record.daskor_row_hash = directory::row_hash_attestation(record);
  auto update = [record = std::move(record), hash = std::move(*hash)](SqliteConnection& c) {
    const std::string at = timestamp_text(record.scrub_timestamp);
    return c.run(
        "UPDATE federation_attestations SET original_content_hash = ?1, scrub_signature_classical = ?2, "
        "scrub_signature_pqc = ?3, scrub_key_id = ?4, scrub_timestamp = ?5, pqc_completed_at = ?6, "
        "daskor_row_hash = ?7, tier = 'federation', promoted_at = ?5 WHERE attestation_id = ?8 AND tier = 'local'",
        {SqlParam(hash), SqlParam(record.scrub_signature_classical), SqlParam(record.scrub_signature_pqc),
         SqlParam(record.scrub_key_id), SqlParam(at), record.pqc_completed_at ? SqlParam(at) : SqlParam(),
         SqlParam(record.daskor_row_hash), SqlParam(record.attestation_id)});
  };
  auto changed = co_await backend_->run(std::move(update));
  if (!changed)
    co_return failure<bool>(backend_error(fmt::format("promote_attestation: {}", changed.error().message())));
  if (*changed == 0)
    co_return failure<bool>(
        conflict(fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)));
  co_return true;
}

// ---------------------------------------------------------------------------
// Trust grants: the trust columns of the key's own row.

namespace {

constexpr std::string_view kTrustColumns =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

SqliteResult<directory::TrustRow> read_trust_row(const SqliteRow& row) {
  auto conversion = [&](std::string_view column, std::string detail) {
    auto index = row.resolve(column);
    return SqliteError(SqliteError::Conversion{"Text", index ? *index : -1, std::move(detail)});
  };
  directory::TrustRow t;
  auto type = row.text("trust_type");
  if (!type) return common::make_unexpected(std::move(type).error());
  auto relationship = row.text("trust_relationship");
  if (!relationship) return common::make_unexpected(std::move(relationship).error());
  auto trust_type = common::json::enum_from_name<directory::TrustType>(*type);
  if (!trust_type)
    return common::make_unexpected(conversion("trust_type", fmt::format("unknown trust_type: {}", *type)));
  t.trust_type = *trust_type;
  auto trust_relationship = common::json::enum_from_name<directory::TrustRelationship>(*relationship);
  if (!trust_relationship)
    return common::make_unexpected(
        conversion("trust_relationship", fmt::format("unknown trust_relationship: {}", *relationship)));
  t.trust_relationship = *trust_relationship;
  auto domains = row.optional_text("trust_domains");
  if (!domains) return common::make_unexpected(std::move(domains).error());
  if (*domains && !(*domains)->empty()) {
    auto parsed = common::json::from_text<std::vector<std::string>>(**domains);
    if (!parsed) return common::make_unexpected(conversion("trust_domains", parsed.error().to_string()));
    t.trust_domains = std::move(*parsed);
  }
  auto trusted_by = row.text("trusted_by");
  if (!trusted_by) return common::make_unexpected(std::move(trusted_by).error());
  t.trusted_by = std::move(*trusted_by);
  auto trusted_at = row.timestamp("trusted_at");
  if (!trusted_at) return common::make_unexpected(std::move(trusted_at).error());
  t.trusted_at = *trusted_at;
  auto expires_at = row.optional_timestamp("expires_at");
  if (!expires_at) return common::make_unexpected(std::move(expires_at).error());
  t.expires_at = *expires_at;
  auto key = row.text("key_id");
  if (!key) return common::make_unexpected(std::move(key).error());
  t.key = std::move(*key);
  return t;
}

std::string json_text_list(const std::vector<std::string>& items) { return common::json::to_text(items); }

}  // namespace

DirectoryTask<void> SqliteDirectory::grant_trust(TrustGrant grant) {
  if (auto valid = grant.validate(); !valid) co_return failure<void>(std::move(valid).error());
  const std::string key = grant.key;
  auto body = [grant = std::move(grant)](SqliteConnection& c) {
    const std::string now = timestamp_text(stored_now());
    return c.run(
        "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = ?5, "
        "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1",
        {SqlParam(grant.key), SqlParam(common::json::enum_name(grant.trust_type)),
         SqlParam(common::json::enum_name(grant.trust_relationship)),
         grant.trust_domains ? SqlParam(json_text_list(*grant.trust_domains)) : SqlParam(), SqlParam(grant.trusted_by),
         SqlParam(now), grant.expires_at ? SqlParam(timestamp_text(*grant.expires_at)) : SqlParam()});
  };
  auto changed = co_await backend_->run(std::move(body));
  if (!changed) {
    const std::string cause = changed.error().message();
    if (cause.find("CHECK constraint failed") != std::string::npos)
      co_return failure<void>(invalid_argument(fmt::format("trust column CHECK violated: {}", cause)));
    co_return failure<void>(backend_error(fmt::format("grant_trust UPDATE: {}", cause)));
  }
  if (*changed == 0)
    co_return failure<void>(
        invalid_argument(fmt::format("federation_keys row {} does not exist — call put_public_key first", key)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<void> SqliteDirectory::revoke_trust(std::string key, std::string revoked_by) {
  if (key.empty()) co_return failure<void>(invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) co_return failure<void>(invalid_argument("revoked_by must be non-empty"));
  auto body = [key = std::move(key)](SqliteConnection& c) {
    const std::string now = timestamp_text(stored_now());
    return c.run(
        "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL AND (expires_at IS "
        "NULL OR expires_at > ?2)",
        {SqlParam(key), SqlParam(now)});
  };
  co_return reported_void(co_await backend_->run(std::move(body)), "revoke_trust");
}

DirectoryTask<std::optional<directory::TrustRow>> SqliteDirectory::lookup_trust(std::string key) {
  auto body = [key = std::move(key)](SqliteConnection& c) {
    return c.query_optional(
        fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL", kTrustColumns),
        {SqlParam(key)}, read_trust_row);
  };
  co_return reported(co_await backend_->run(std::move(body)), "lookup_trust");
}

DirectoryTask<std::vector<directory::TrustRow>> SqliteDirectory::list_trusted_keys(TrustFilter filter) {
  auto body = [filter = std::move(filter)](SqliteConnection& c) {
    std::string conditions = "trusted_by IS NOT NULL";
    std::vector<std::string> texts;
    if (!filter.include_expired) {
      texts.push_back(timestamp_text(stored_now()));
      conditions += fmt::format(" AND (expires_at IS NULL OR expires_at > ?{})", texts.size());
    }
    if (filter.trust_type) {
      texts.emplace_back(common::json::enum_name(*filter.trust_type));
      conditions += fmt::format(" AND trust_type = ?{}", texts.size());
    }
    if (filter.trust_relationship) {
      texts.emplace_back(common::json::enum_name(*filter.trust_relationship));
      conditions += fmt::format(" AND trust_relationship = ?{}", texts.size());
    }
    std::vector<SqlParam> params(texts.begin(), texts.end());
    auto rows =
        c.query_list(fmt::format("SELECT {} FROM federation_keys WHERE {} ORDER BY trusted_at DESC, key_id DESC",
                                 kTrustColumns, conditions),
                     std::span<const SqlParam>(params), read_trust_row);
    if (rows && filter.domain)
      std::erase_if(*rows, [&](const directory::TrustRow& row) {
        return !row.trust_domains || std::find(row.trust_domains->begin(), row.trust_domains->end(), *filter.domain) ==
                                         row.trust_domains->end();
      });
    return rows;
  };
  co_return reported(co_await backend_->run(std::move(body)), "list_trusted_keys");
}

// A failure inside a transaction: either the directory's own verdict or
// SQLite's, which the operation words.
namespace {

template <class T>
DirectoryResult<T> peer_result(common::Result<T, std::variant<FederationError, SqliteError>> outcome,
                               std::string_view sqlite_prefix) {
  if (outcome) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*outcome);
  }
  return failure<T>(
      std::visit(common::Overloaded{
                     [](FederationError& e) { return std::move(e); },
                     [&](SqliteError& e) { return backend_error(fmt::format("{}: {}", sqlite_prefix, e.message())); }},
                 outcome.error()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Revocations of keys.

void SqliteDirectory::set_admission_gate(std::optional<AdmissionGate> gate) {
  std::unique_lock lock(gate_mutex_);
  gate_ = std::move(gate);
}

std::optional<AdmissionGate> SqliteDirectory::admission_gate() const {
  std::shared_lock lock(gate_mutex_);
  return gate_;
}

DirectoryTask<void> SqliteDirectory::put_revocation(Revocation revocation) {
  if (!revocation.revoking_key_id.empty()) {
    if (auto gate = admission_gate()) {
      auto admitted = co_await trust_scoring(std::move(*gate), revocation.revoking_key_id);
      if (!admitted) co_return failure<void>(std::move(admitted).error());
    }
  }
  if (auto known = rules::validate_observed_region(revocation.observed_region); !known)
    co_return failure<void>(std::move(known).error());
  auto hash = common::hex_decode(revocation.original_content_hash);
  if (!hash)
    co_return failure<void>(invalid_argument(fmt::format("original_content_hash hex decode: {}", hash.error())));
  revocation.original_content_hash = common::hex_encode(*hash);
  auto id = common::parse_uuid(revocation.revocation_id);
  if (!id) co_return failure<void>(invalid_argument(fmt::format("revocation_id is not a valid UUID: {}", id.error())));
  revocation.revocation_id = common::to_string(*id);
  revocation.daskor_row_hash = directory::row_hash_revocation(revocation);
  using Outcome = common::Result<void, std::variant<FederationError, SqliteError>>;
  auto body = [revocation = std::move(revocation)](SqliteConnection& c) -> Outcome {
    auto sqlite = [](SqliteError e) {
      return Outcome(common::make_unexpected(std::variant<FederationError, SqliteError>(std::move(e))));
    };
    auto begun = c.begin();
    if (!begun) return sqlite(std::move(begun).error());
    auto steps = [&]() -> Outcome {
      // The newest signed time of the key's revocations, compared as an
      // instant: a replayed or older revocation never lands.
      auto stored = c.query_list("SELECT scrub_timestamp FROM federation_revocations WHERE revoked_key_id = ?1",
                                 {SqlParam(revocation.revoked_key_id)},
                                 [](const SqliteRow& r) { return r.timestamp("scrub_timestamp"); });
      if (!stored)
        return Outcome(common::make_unexpected(std::variant<FederationError, SqliteError>(
            backend_error(fmt::format("anti-rollback lookup: {}", stored.error().message())))));
      if (!stored->empty()) {
        const auto newest = *std::max_element(stored->begin(), stored->end());
        if (!(newest < revocation.scrub_timestamp))
          return Outcome(common::make_unexpected(std::variant<FederationError, SqliteError>(FederationError(
              FederationError::RevocationRollback{revocation.revoked_key_id, revocation.scrub_timestamp, newest}))));
      }
      auto binder = bound_row(revocation);
      if (!binder) return sqlite(std::move(binder).error());
      auto inserted = c.run(insert_statement<Revocation>(kRevocationsTable), (*binder)->params());
      if (!inserted) {
        const std::string cause = inserted.error().message();
        if (cause.find("FOREIGN KEY") != std::string::npos)
          return Outcome(common::make_unexpected(std::variant<FederationError, SqliteError>(
              invalid_argument(fmt::format("FK constraint violated on revocation insert: {}", cause)))));
        return sqlite(std::move(inserted).error());
      }
      return {};
    }();
    if (!steps) {
      c.rollback_quietly();
      return steps;
    }
    if (auto committed = c.commit_or_rollback(); !committed) return sqlite(std::move(committed).error());
    return {};
  };
  co_return peer_result(co_await backend_->run(std::move(body)), "insert revocation");
}

// ---------------------------------------------------------------------------
// Federation-tier attestations.

void SqliteDirectory::set_schema_resolver(std::shared_ptr<SchemaResolver> resolver) {
  schema_resolver_.install(std::move(resolver));
}

std::shared_ptr<SchemaResolver> SqliteDirectory::schema_resolver() const { return schema_resolver_.current(); }

DirectoryTask<void> SqliteDirectory::put_attestation(Attestation attestation) {
  if (!attestation.attesting_key_id.empty()) {
    if (auto gate = admission_gate()) {
      auto admitted = co_await trust_scoring(std::move(*gate), attestation.attesting_key_id);
      if (!admitted) co_return failure<void>(std::move(admitted).error());
    }
  }
  auto lookup = [key = attestation.attesting_key_id](SqliteConnection& c) {
    return c.query_optional("SELECT identity_type FROM federation_keys WHERE key_id = ?1", {SqlParam(key)},
                            [](const SqliteRow& r) { return r.text(0); });
  };
  auto identity_type = co_await backend_->run(std::move(lookup));
  if (!identity_type)
    co_return failure<void>(
        backend_error(fmt::format("lookup attesting identity_type: {}", identity_type.error().message())));
  if (!*identity_type)
    co_return failure<void>(invalid_argument(
        fmt::format("attesting_key_id {} does not exist in federation_keys", attestation.attesting_key_id)));
  const std::optional<std::string> dimension = rules::envelope_dimension(attestation.attestation_envelope);
  if (auto admitted = rules::validate_dimension(rules::DimensionPolicy::default_policy(), attestation.attestation_type,
                                                dimension, **identity_type);
      !admitted)
    co_return failure<void>(std::move(admitted).error());
  if (auto known = rules::validate_cohort_scope(attestation.cohort_scope); !known)
    co_return failure<void>(std::move(known).error());
  auto scoped = co_await outer_.check_write_scope(attestation.attesting_key_id, "put_attestation",
                                                  attestation.cohort_scope, std::nullopt);
  if (!scoped) co_return failure<void>(std::move(scoped).error());
  // Only "scores" attestations have an axis schema and only the structural
  // composers are deduplicated, so checking the schema here, before the
  // composer lookup, decides as the lookup-first order would.
  auto schema_checked =
      co_await check_axis_schema(schema_resolver(), attestation.attestation_type, attestation.attestation_envelope);
  if (!schema_checked) co_return failure<void>(std::move(schema_checked).error());
  std::optional<std::string> referenced;
  if (rules::is_structural_composer(attestation.attestation_type))
    referenced = rules::envelope_references_attestation_id(attestation.attestation_envelope);
  // A malformed identifier or hash is refused only once the composer lookup
  // has found no earlier composer: a repeat succeeds whatever it carries.
  DirectoryResult<void> identifiers{};
  if (auto hash = common::hex_decode(attestation.original_content_hash); !hash) {
    identifiers = failure<void>(invalid_argument(fmt::format("original_content_hash hex decode: {}", hash.error())));
  } else if (auto id = common::parse_uuid(attestation.attestation_id); !id) {
    identifiers = failure<void>(invalid_argument(fmt::format("attestation_id is not a valid UUID: {}", id.error())));
  } else {
    attestation.original_content_hash = common::hex_encode(*hash);
    attestation.attestation_id = common::to_string(*id);
  }
  // Every row written here is federation-tier and never promoted; the row
  // hash is taken over the row as stored, so it verifies when read back.
  attestation.tier = std::string(directory::default_attestation_tier());
  attestation.promoted_at.reset();
  keep_stored_precision(attestation);
  attestation.daskor_row_hash = directory::row_hash_attestation(attestation);
  // The composer lookup and the insert are one body on the lane, so no other
  // write comes between them: of two equal composers, one is stored.
  auto insert = [attestation = std::move(attestation), referenced = std::move(referenced),
                 identifiers = std::move(identifiers)](SqliteConnection& c) -> DirectoryResult<void> {
    if (referenced) {
      auto stored = c.query_optional(
          "SELECT 1 FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2 AND "
          "json_extract(attestation_envelope, '$.references_attestation_id') = ?3 LIMIT 1",
          {SqlParam(attestation.attestation_type), SqlParam(attestation.attesting_key_id), SqlParam(*referenced)},
          [](const SqliteRow& r) { return r.int64(0); });
      if (!stored)
        return failure<void>(
            backend_error(fmt::format("dedup lookup structural composer: {}", stored.error().message())));
      if (*stored) return {};
    }
    if (!identifiers) return identifiers;
    auto binder = bound_row(attestation);
    if (!binder) return map_fk_violation(common::make_unexpected(std::move(binder).error()), "attestation");
    return map_fk_violation(c.run(insert_statement<Attestation>(kAttestationsTable), (*binder)->params()),
                            "attestation");
  };
  co_return co_await backend_->run(std::move(insert));
}

}  // namespace daskor::store::federation
