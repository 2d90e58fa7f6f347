#include "daskor/store/federation/postgres_directory.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/record_sql.hpp"
#include "crypto/sha.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/encryption_pubkeys.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/sqlite_directory.hpp"
#include "daskor/store/postgres_row_adapter.hpp"
#include "postgres_directory_internal.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::store::federation {
using namespace postgres_internal;

// ---------------------------------------------------------------------------
// Column decoding and insert failures.

namespace {

// Type OIDs of the columns the directory reads.
namespace oid {
constexpr unsigned kBool = 16;
constexpr unsigned kName = 19;
constexpr unsigned kInt8 = 20;
constexpr unsigned kInt4 = 23;
constexpr unsigned kText = 25;
constexpr unsigned kJson = 114;
constexpr unsigned kUnknown = 705;
constexpr unsigned kNameArray = 1003;
constexpr unsigned kBpcharArray = 1014;
constexpr unsigned kTextArray = 1009;
constexpr unsigned kVarcharArray = 1015;
constexpr unsigned kBpchar = 1042;
constexpr unsigned kVarchar = 1043;
constexpr unsigned kTimestamptz = 1184;
constexpr unsigned kJsonb = 3802;
}  // namespace oid

PgError not_readable(int index, std::string_view why) {
  return PgError(PgError::Conversion{std::to_string(index), std::string(why)});
}

template <class I>
std::optional<I> parse_integer(std::string_view text) {
  I value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// How T reads a column: which column types it takes and how it converts
// the text of a non-NULL value.
template <class T>
struct ColumnRead;

template <>
struct ColumnRead<std::string> {
  static bool reads(unsigned type) {
    return type == oid::kText || type == oid::kVarchar || type == oid::kBpchar || type == oid::kName ||
           type == oid::kUnknown;
  }
  static PgResultOr<std::string> convert(std::string_view text, int) { return std::string(text); }
};
template <>
struct ColumnRead<std::int32_t> {
  static bool reads(unsigned type) { return type == oid::kInt4; }
  static PgResultOr<std::int32_t> convert(std::string_view text, int index) {
    auto v = parse_integer<std::int32_t>(text);
    if (!v) return common::make_unexpected(not_readable(index, "not an int4"));
    return *v;
  }
};
template <>
struct ColumnRead<std::int64_t> {
  static bool reads(unsigned type) { return type == oid::kInt8; }
  static PgResultOr<std::int64_t> convert(std::string_view text, int index) {
    auto v = parse_integer<std::int64_t>(text);
    if (!v) return common::make_unexpected(not_readable(index, "not an int8"));
    return *v;
  }
};
template <>
struct ColumnRead<bool> {
  static bool reads(unsigned type) { return type == oid::kBool; }
  static PgResultOr<bool> convert(std::string_view text, int index) {
    if (text == "t") return true;
    if (text == "f") return false;
    return common::make_unexpected(not_readable(index, "not a boolean"));
  }
};
template <>
struct ColumnRead<common::UtcTime> {
  static bool reads(unsigned type) { return type == oid::kTimestamptz; }
  static PgResultOr<common::UtcTime> convert(std::string_view text, int index) {
    auto t = common::sql::parse_sql_time(text);
    if (!t) return common::make_unexpected(not_readable(index, "not an instant"));
    return *t;
  }
};
template <>
struct ColumnRead<common::json::Value> {
  static bool reads(unsigned type) { return type == oid::kJson || type == oid::kJsonb; }
  static PgResultOr<common::json::Value> convert(std::string_view text, int index) {
    auto v = common::json::parse(text);
    if (!v) return common::make_unexpected(not_readable(index, "not JSON"));
    return std::move(*v);
  }
};
template <>
struct ColumnRead<std::vector<std::string>> {
  static bool reads(unsigned type) {
    return type == oid::kTextArray || type == oid::kVarcharArray || type == oid::kBpcharArray ||
           type == oid::kNameArray;
  }
  static PgResultOr<std::vector<std::string>> convert(std::string_view text, int index) {
    auto items = parse_postgres_text_array(text);
    if (!items) return common::make_unexpected(not_readable(index, items.error()));
    return std::move(*items);
  }
};

template <class T>
struct Optional : std::false_type {
  using value_type = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using value_type = T;
};

std::string column_label(const PgColumn& c) { return c.name() ? std::string(*c.name()) : std::to_string(c.index()); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) == lower(y);
  });
}

// The column's position: the first column of exactly that name, else the
// first whose name differs only in ASCII case; a position must be in range.
PgResultOr<int> find_column(const PgRow& row, const PgColumn& column) {
  auto exact = row.resolve(column);
  if (exact || !column.name()) return exact;
  for (int i = 0; i < row.column_count(); ++i)
    if (equal_ignoring_ascii_case(row.column_name(i), *column.name())) return i;
  return exact;
}

// The client's one-line text without the cause below it.
std::string decode_failure_text(const PgError& e) {
  if (const auto* conversion = e.get_if<PgError::Conversion>())
    return fmt::format("error deserializing column {}", conversion->column);
  return e.message();
}

}  // namespace

template <class T>
DirectoryResult<T> decode_column(const PgRow& row, PgColumn column) {
  using Read = ColumnRead<typename Optional<T>::value_type>;
  auto fail = [&](const PgError& e) {
    return failure<T>(backend_error(fmt::format("decode column {}: {}", column_label(column), decode_failure_text(e))));
  };
  auto at = find_column(row, column);
  if (!at) return fail(at.error());
  // A column of another type is refused, never converted: its text could
  // read as a value of a type it does not hold.
  if (!Read::reads(row.column_type(*at))) return fail(not_readable(*at, "column type not read as this value"));
  auto text = row.optional_text(PgColumn(*at));
  if (!text) return fail(text.error());
  if (!*text) {
    if constexpr (Optional<T>::value)
      return T();
    else
      return fail(not_readable(*at, "NULL"));
  }
  auto value = Read::convert(**text, *at);
  if (!value) return fail(value.error());
  return T(std::move(*value));
}

template DirectoryResult<std::string> decode_column<std::string>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::string>> decode_column<std::optional<std::string>>(const PgRow&, PgColumn);
template DirectoryResult<std::int32_t> decode_column<std::int32_t>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::int32_t>> decode_column<std::optional<std::int32_t>>(const PgRow&,
                                                                                                 PgColumn);
template DirectoryResult<std::int64_t> decode_column<std::int64_t>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::int64_t>> decode_column<std::optional<std::int64_t>>(const PgRow&,
                                                                                                 PgColumn);
template DirectoryResult<bool> decode_column<bool>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<bool>> decode_column<std::optional<bool>>(const PgRow&, PgColumn);
template DirectoryResult<common::UtcTime> decode_column<common::UtcTime>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<common::UtcTime>> decode_column<std::optional<common::UtcTime>>(const PgRow&,
                                                                                                       PgColumn);
template DirectoryResult<common::json::Value> decode_column<common::json::Value>(const PgRow&, PgColumn);
template DirectoryResult<std::optional<common::json::Value>> decode_column<std::optional<common::json::Value>>(
    const PgRow&, PgColumn);
template DirectoryResult<std::optional<std::vector<std::string>>>
decode_column<std::optional<std::vector<std::string>>>(const PgRow&, PgColumn);

DirectoryResult<std::int64_t> map_fk_violation(const PgResultOr<std::int64_t>& outcome, std::string_view record_kind) {
  if (outcome) return *outcome;
  const std::string cause = cause_of(outcome.error());
  if (has_sqlstate(outcome.error(), kForeignKeyViolation))
    return failure<std::int64_t>(
        invalid_argument(fmt::format("FK constraint violated on {} insert: {}", record_kind, cause)));
  return failure<std::int64_t>(backend_error(fmt::format("insert {}: {}", record_kind, cause)));
}

// ---------------------------------------------------------------------------
// Keys.

namespace {

enum class ContentOutcome { inserted, same, different };

// Inserts a key row unless its key_id is taken; compares the stored row hash
// otherwise. The conflict clause makes two engines storing one key agree.
DirectoryResult<ContentOutcome> insert_key_row(PgConnection& c, const KeyRecord& record, std::string_view operation) {
  auto binder = bound_row(record);
  if (!binder) return failure<ContentOutcome>(std::move(binder).error());
  auto written =
      c.execute(insert_statement<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", binder->params());
  if (!written) return failure<ContentOutcome>(pg_failure(operation, written.error()));
  if (*written == 1) return ContentOutcome::inserted;
  auto stored = query_mapped_one<std::string>(
      c, operation, "SELECT daskor_row_hash FROM vistrel.federation_keys WHERE key_id = $1", {PgParam(record.key_id)},
      [](const PgRow& r) { return decode_column<std::string>(r, "daskor_row_hash"); });
  if (!stored) return failure<ContentOutcome>(std::move(stored).error());
  if (!*stored || **stored == record.daskor_row_hash) return ContentOutcome::same;
  return ContentOutcome::different;
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_public_key(KeyRecord record) {
  if (auto parsed = parse_ed25519_public_key(record.pubkey_ed25519_base64); !parsed)
    co_return failure<void>(invalid_argument(std::move(parsed).error()));
  if (record.algorithm != "hybrid")
    co_return failure<void>(invalid_argument(fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm)));
  auto hash = common::hex_decode(record.original_content_hash);
  if (!hash)
    co_return failure<void>(invalid_argument(fmt::format("original_content_hash hex decode: {}", hash.error())));
  record.original_content_hash = common::hex_encode(*hash);
  record.daskor_row_hash = directory::row_hash_key(record);
  const std::string key_id = record.key_id;
  auto body = [record = std::move(record)](PgConnection& c) {
    return insert_key_row(c, record, "insert federation_keys");
  };
  auto outcome = co_await on_connection<ContentOutcome>(backend_, "insert federation_keys", std::move(body));
  if (!outcome) co_return failure<void>(std::move(outcome).error());
  if (*outcome == ContentOutcome::different)
    co_return failure<void>(conflict(fmt::format("key_id {} already exists with different content", key_id)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<std::optional<KeyRecord>> PostgresDirectory::lookup_public_key(std::string key_id) {
  auto body = [key_id = std::move(key_id)](PgConnection& c) {
    return query_record<KeyRecord>(
        c, "lookup federation_keys",
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1", select_list<KeyRecord>()),
        {PgParam(key_id)});
  };
  co_return co_await on_connection<std::optional<KeyRecord>>(backend_, "lookup federation_keys", std::move(body));
}

DirectoryTask<std::vector<KeyRecord>> PostgresDirectory::lookup_keys_for_identity(std::string identity_ref) {
  auto body = [identity_ref = std::move(identity_ref)](PgConnection& c) {
    return query_records<KeyRecord>(
        c, "lookup_keys_for_identity",
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE identity_ref = $1 ORDER BY key_id",
                    select_list<KeyRecord>()),
        {PgParam(identity_ref)});
  };
  co_return co_await on_connection<std::vector<KeyRecord>>(backend_, "lookup_keys_for_identity", std::move(body));
}

DirectoryTask<std::vector<KeyRecord>> PostgresDirectory::list_keys_by_identity_type(std::string identity_type) {
  auto body = [identity_type = std::move(identity_type)](PgConnection& c) {
    return query_records<KeyRecord>(
        c, "list_keys_by_identity_type",
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE identity_type = $1 ORDER BY key_id",
                    select_list<KeyRecord>()),
        {PgParam(identity_type)});
  };
  co_return co_await on_connection<std::vector<KeyRecord>>(backend_, "list_keys_by_identity_type", std::move(body));
}

DirectoryTask<void> PostgresDirectory::attach_key_pqc_signature(std::string key_id, std::string pubkey_ml_dsa_65_base64,
                                                                std::string scrub_signature_pqc) {
  auto found = co_await lookup_public_key(key_id);
  if (!found) co_return failure<void>(std::move(found).error());
  if (!*found) co_return failure<void>(invalid_argument(fmt::format("federation_keys row {} does not exist", key_id)));
  KeyRecord record = std::move(**found);
  if (record.pubkey_ml_dsa_65_base64 && record.scrub_signature_pqc && record.pqc_completed_at)
    co_return failure<void>(conflict(fmt::format("federation_keys row {} is already PQC-complete", key_id)));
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
  auto body = [record = std::move(record)](PgConnection& c) -> DirectoryResult<std::int64_t> {
    auto changed = c.execute(
        "UPDATE vistrel.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
        "pqc_completed_at = $3, daskor_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL",
        {PgParam(*record.pubkey_ml_dsa_65_base64), PgParam(*record.scrub_signature_pqc),
         PgParam::timestamptz(*record.pqc_completed_at), PgParam(record.daskor_row_hash), PgParam(record.key_id)});
    if (!changed) return failure<std::int64_t>(pg_failure("attach_key_pqc_signature", changed.error()));
    return *changed;
  };
  auto changed = co_await on_connection<std::int64_t>(backend_, "attach_key_pqc_signature", std::move(body));
  if (!changed) co_return failure<void>(std::move(changed).error());
  if (*changed == 0)
    co_return failure<void>(conflict(fmt::format("federation_keys row {} was concurrently completed", key_id)));
  co_return DirectoryResult<void>{};
}

// ---------------------------------------------------------------------------
// Hybrid-pending rows.

namespace {

DirectoryResult<HybridPendingRow> read_pending(const PgRow& row) {
  auto id = decode_column<std::string>(row, 0);
  if (!id) return failure<HybridPendingRow>(std::move(id).error());
  auto envelope = decode_column<common::json::Value>(row, 1);
  if (!envelope) return failure<HybridPendingRow>(std::move(envelope).error());
  auto classical = decode_column<std::string>(row, 2);
  if (!classical) return failure<HybridPendingRow>(std::move(classical).error());
  return HybridPendingRow{std::move(*id), std::move(*envelope), std::move(*classical)};
}

DirectoryTask<std::vector<HybridPendingRow>> pending(std::shared_ptr<PostgresBackend> backend,
                                                     std::string_view operation, std::string sql, std::int64_t limit) {
  auto body = [operation, sql = std::move(sql), limit](PgConnection& c) {
    return query_mapped<HybridPendingRow>(c, operation, sql, {PgParam(limit)}, read_pending);
  };
  co_return co_await on_connection<std::vector<HybridPendingRow>>(std::move(backend), operation, std::move(body));
}

}  // namespace

DirectoryTask<std::vector<HybridPendingRow>> PostgresDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  return pending(backend_, "list_hybrid_pending_keys",
                 "SELECT key_id, registration_envelope, scrub_signature_classical FROM vistrel.federation_keys WHERE "
                 "pqc_completed_at IS NULL ORDER BY valid_from ASC, key_id ASC LIMIT $1",
                 limit);
}

DirectoryTask<std::vector<HybridPendingRow>> PostgresDirectory::list_hybrid_pending_attestations(std::int64_t limit) {
  return pending(backend_, "list_hybrid_pending_attestations",
                 "SELECT attestation_id::text, attestation_envelope, scrub_signature_classical FROM "
                 "vistrel.federation_attestations WHERE pqc_completed_at IS NULL ORDER BY asserted_at ASC, "
                 "attestation_id ASC LIMIT $1",
                 limit);
}

DirectoryTask<std::vector<HybridPendingRow>> PostgresDirectory::list_hybrid_pending_revocations(std::int64_t limit) {
  return pending(backend_, "list_hybrid_pending_revocations",
                 "SELECT revocation_id::text, revocation_envelope, scrub_signature_classical FROM "
                 "vistrel.federation_revocations WHERE pqc_completed_at IS NULL ORDER BY revoked_at ASC, "
                 "revocation_id ASC LIMIT $1",
                 limit);
}

// ---------------------------------------------------------------------------
// Attestations.

DirectoryTask<std::optional<Attestation>> PostgresDirectory::get_attestation(std::string attestation_id) {
  if (!is_uuid_text(attestation_id)) co_return std::optional<Attestation>();
  auto body = [attestation_id = std::move(attestation_id)](PgConnection& c) {
    return query_record<Attestation>(
        c, "get_attestation",
        fmt::format("SELECT {} FROM vistrel.federation_attestations WHERE attestation_id = $1::uuid",
                    select_list<Attestation>()),
        {PgParam(attestation_id)});
  };
  co_return co_await on_connection<std::optional<Attestation>>(backend_, "get_attestation", std::move(body));
}

DirectoryTask<std::vector<Attestation>> PostgresDirectory::list_attestations_for(std::string attested_key_id) {
  auto body = [key = std::move(attested_key_id)](PgConnection& c) {
    return query_records<Attestation>(
        c, "list_attestations_for",
        fmt::format("SELECT {} FROM vistrel.federation_attestations WHERE attested_key_id = $1 AND tier = "
                    "'federation' ORDER BY asserted_at DESC, attestation_id ASC",
                    select_list<Attestation>()),
        {PgParam(key)});
  };
  co_return co_await on_connection<std::vector<Attestation>>(backend_, "list_attestations_for", std::move(body));
}

DirectoryTask<std::vector<Attestation>> PostgresDirectory::list_attestations_by(std::string attesting_key_id) {
  auto body = [key = std::move(attesting_key_id)](PgConnection& c) {
    return query_records<Attestation>(
        c, "list_attestations_by",
        fmt::format("SELECT {} FROM vistrel.federation_attestations WHERE attesting_key_id = $1 AND tier = "
                    "'federation' ORDER BY asserted_at DESC, attestation_id ASC",
                    select_list<Attestation>()),
        {PgParam(key)});
  };
  co_return co_await on_connection<std::vector<Attestation>>(backend_, "list_attestations_by", std::move(body));
}

namespace {

// A local-tier write in one transaction: the attesting key's row is locked
// first, so that two engines replacing the same (key, dimension) row take
// turns and leave one row, not two.
DirectoryTask<std::string> write_local(std::shared_ptr<PostgresBackend> backend, directory::LocalAttestationInput input,
                                       bool replace) {
  std::optional<std::string> dimension = rules::envelope_dimension(input.attestation_envelope);
  if (!dimension)
    co_return failure<std::string>(invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  if (auto eligible = rules::check_local_tier_eligibility(input.attestation_type, dimension, input.attesting_key_id,
                                                          input.subject_key_ids, input.cohort_scope);
      !eligible)
    co_return failure<std::string>(std::move(eligible).error());
  std::string id = new_uuid_text();
  auto row = Attestation::from_local_input(std::move(input), id, stored_now());
  row.daskor_row_hash = directory::row_hash_attestation(row);
  auto body = [row = std::move(row), dimension = std::move(*dimension),
               replace](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "insert local attestation";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto exists = lock_row(c, operation, kKeysTable, "key_id", row.attesting_key_id);
    if (!exists) return failure<void>(std::move(exists).error());
    if (!*exists)
      return failure<void>(
          invalid_argument(fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
    if (replace) {
      auto deleted = c.execute(
          "DELETE FROM vistrel.federation_attestations WHERE attesting_key_id = $1 AND tier = 'local' AND "
          "attestation_envelope->>'dimension' = $2",
          {PgParam(row.attesting_key_id), PgParam(dimension)});
      if (!deleted) return failure<void>(pg_failure(operation, deleted.error()));
    }
    auto binder = bound_row(row);
    if (!binder) return failure<void>(std::move(binder).error());
    auto written = c.execute(insert_statement<Attestation>(kAttestationsTable), binder->params());
    if (!written) {
      if (has_sqlstate(written.error(), kForeignKeyViolation))
        return failure<void>(invalid_argument(
            fmt::format("FK constraint violated on local attestation insert (attesting/attested/scrub key must exist "
                        "in federation_keys): {}",
                        cause_of(written.error()))));
      return failure<void>(pg_failure(operation, written.error()));
    }
    return committed(*tx, operation);
  };
  auto written = co_await on_connection<void>(std::move(backend), "insert local attestation", std::move(body));
  if (!written) co_return failure<std::string>(std::move(written).error());
  co_return id;
}

}  // namespace

DirectoryTask<std::string> PostgresDirectory::attestation_upsert_local(LocalAttestationInput input) {
  return write_local(backend_, std::move(input), true);
}

DirectoryTask<std::string> PostgresDirectory::attestation_insert_local(LocalAttestationInput input) {
  return write_local(backend_, std::move(input), false);
}

DirectoryTask<void> PostgresDirectory::attach_attestation_pqc_signature(std::string attestation_id,
                                                                        std::string scrub_signature_pqc) {
  auto found = co_await get_attestation(attestation_id);
  if (!found) co_return failure<void>(std::move(found).error());
  if (!*found)
    co_return failure<void>(
        invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
  Attestation record = std::move(**found);
  if (record.scrub_signature_pqc && record.pqc_completed_at)
    co_return failure<void>(
        conflict(fmt::format("federation_attestations row {} is already PQC-complete", attestation_id)));
  auto signer = co_await lookup_public_key(record.scrub_key_id);
  if (!signer) co_return failure<void>(std::move(signer).error());
  if (!*signer || !(*signer)->pubkey_ml_dsa_65_base64)
    co_return failure<void>(
        invalid_argument(fmt::format("scrub key {} of federation_attestations row {} has no registered ML-DSA-65 key",
                                     record.scrub_key_id, attestation_id)));
  if (auto verified =
          verify_completion(record.attestation_envelope, record.original_content_hash, record.scrub_signature_classical,
                            scrub_signature_pqc, (*signer)->pubkey_ed25519_base64, *(*signer)->pubkey_ml_dsa_65_base64);
      !verified)
    co_return failure<void>(
        invalid_argument(fmt::format("scrub_signature_pqc of federation_attestations row {} does not verify: {}",
                                     attestation_id, verified.error())));
  record.scrub_signature_pqc = scrub_signature_pqc;
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = directory::row_hash_attestation(record);
  auto body = [record = std::move(record)](PgConnection& c) -> DirectoryResult<std::int64_t> {
    auto changed = c.execute(
        "UPDATE vistrel.federation_attestations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
        "daskor_row_hash = $3 WHERE attestation_id = $4::uuid AND pqc_completed_at IS NULL",
        {PgParam(*record.scrub_signature_pqc), PgParam::timestamptz(*record.pqc_completed_at),
         PgParam(record.daskor_row_hash), PgParam(record.attestation_id)});
    if (!changed) return failure<std::int64_t>(pg_failure("attach_attestation_pqc_signature", changed.error()));
    return *changed;
  };
  auto changed = co_await on_connection<std::int64_t>(backend_, "attach_attestation_pqc_signature", std::move(body));
  if (!changed) co_return failure<void>(std::move(changed).error());
  if (*changed == 0) co_return failure<void>(conflict("federation_attestations row was concurrently completed"));
  co_return DirectoryResult<void>{};
}

DirectoryTask<void> PostgresDirectory::attach_revocation_pqc_signature(std::string revocation_id,
                                                                       std::string scrub_signature_pqc) {
  std::optional<Revocation> stored;
  if (is_uuid_text(revocation_id)) {
    auto lookup = [id = revocation_id](PgConnection& c) {
      return query_record<Revocation>(
          c, "attach lookup",
          fmt::format("SELECT {} FROM vistrel.federation_revocations WHERE revocation_id = $1::uuid",
                      select_list<Revocation>()),
          {PgParam(id)});
    };
    auto found = co_await on_connection<std::optional<Revocation>>(backend_, "attach lookup", std::move(lookup));
    if (!found) co_return failure<void>(std::move(found).error());
    stored = std::move(*found);
  }
  if (!stored)
    co_return failure<void>(
        invalid_argument(fmt::format("federation_revocations row {} does not exist", revocation_id)));
  Revocation record = std::move(*stored);
  if (record.scrub_signature_pqc && record.pqc_completed_at)
    co_return failure<void>(
        conflict(fmt::format("federation_revocations row {} is already PQC-complete", revocation_id)));
  auto signer = co_await lookup_public_key(record.scrub_key_id);
  if (!signer) co_return failure<void>(std::move(signer).error());
  if (!*signer || !(*signer)->pubkey_ml_dsa_65_base64)
    co_return failure<void>(
        invalid_argument(fmt::format("scrub key {} of federation_revocations row {} has no registered ML-DSA-65 key",
                                     record.scrub_key_id, revocation_id)));
  if (auto verified =
          verify_completion(record.revocation_envelope, record.original_content_hash, record.scrub_signature_classical,
                            scrub_signature_pqc, (*signer)->pubkey_ed25519_base64, *(*signer)->pubkey_ml_dsa_65_base64);
      !verified)
    co_return failure<void>(invalid_argument(fmt::format(
        "scrub_signature_pqc of federation_revocations row {} does not verify: {}", revocation_id, verified.error())));
  record.scrub_signature_pqc = scrub_signature_pqc;
  record.pqc_completed_at = stored_now();
  record.daskor_row_hash = directory::row_hash_revocation(record);
  auto body = [record = std::move(record)](PgConnection& c) -> DirectoryResult<std::int64_t> {
    auto changed = c.execute(
        "UPDATE vistrel.federation_revocations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
        "daskor_row_hash = $3 WHERE revocation_id = $4::uuid AND pqc_completed_at IS NULL",
        {PgParam(*record.scrub_signature_pqc), PgParam::timestamptz(*record.pqc_completed_at),
         PgParam(record.daskor_row_hash), PgParam(record.revocation_id)});
    if (!changed) return failure<std::int64_t>(pg_failure("attach_revocation_pqc_signature", changed.error()));
    return *changed;
  };
  auto changed = co_await on_connection<std::int64_t>(backend_, "attach_revocation_pqc_signature", std::move(body));
  if (!changed) co_return failure<void>(std::move(changed).error());
  if (*changed == 0)
    co_return failure<void>(
        conflict(fmt::format("federation_revocations row {} was concurrently completed", revocation_id)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<bool> PostgresDirectory::promote_attestation(std::string attestation_id,
                                                           std::string scrub_signature_classical,
                                                           std::optional<std::string> scrub_signature_pqc,
                                                           std::string original_content_hash, std::string scrub_key_id,
                                                           common::UtcTime scrub_timestamp) {
  if (auto id = common::parse_uuid(attestation_id); !id)
    co_return failure<bool>(invalid_argument(fmt::format("attestation_id uuid: {}", id.error())));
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
  auto body = [record = std::move(record), hash = std::move(*hash)](PgConnection& c) -> DirectoryResult<std::int64_t> {
    auto changed = c.execute(
        "UPDATE vistrel.federation_attestations SET original_content_hash = $1, scrub_signature_classical = $2, "
        "scrub_signature_pqc = $3, scrub_key_id = $4, scrub_timestamp = $5, pqc_completed_at = $6, "
        "daskor_row_hash = $7, tier = 'federation', promoted_at = $5 WHERE attestation_id = $8::uuid AND tier = "
        "'local'",
        {PgParam(hash), PgParam(record.scrub_signature_classical), PgParam(record.scrub_signature_pqc),
         PgParam(record.scrub_key_id), PgParam::timestamptz(record.scrub_timestamp),
         record.pqc_completed_at ? PgParam::timestamptz(*record.pqc_completed_at) : PgParam(),
         PgParam(record.daskor_row_hash), PgParam(record.attestation_id)});
    if (!changed) {
      if (has_sqlstate(changed.error(), kForeignKeyViolation))
        return failure<std::int64_t>(invalid_argument(
            fmt::format("FK constraint violated on promote_attestation: {}", cause_of(changed.error()))));
      return failure<std::int64_t>(pg_failure("promote_attestation", changed.error()));
    }
    return *changed;
  };
  auto changed = co_await on_connection<std::int64_t>(backend_, "promote_attestation", std::move(body));
  if (!changed) co_return failure<bool>(std::move(changed).error());
  if (*changed == 0)
    co_return failure<bool>(
        conflict(fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)));
  co_return true;
}

// ---------------------------------------------------------------------------
// Revocations of keys.

void PostgresDirectory::set_admission_gate(std::optional<AdmissionGate> gate) {
  std::unique_lock lock(gate_mutex_);
  gate_ = std::move(gate);
}

std::optional<AdmissionGate> PostgresDirectory::admission_gate() const {
  std::shared_lock lock(gate_mutex_);
  return gate_;
}

DirectoryTask<std::vector<Revocation>> PostgresDirectory::revocations_for(std::string revoked_key_id) {
  auto body = [key = std::move(revoked_key_id)](PgConnection& c) {
    return query_records<Revocation>(
        c, "revocations_for",
        fmt::format("SELECT {} FROM vistrel.federation_revocations WHERE revoked_key_id = $1 ORDER BY effective_at "
                    "DESC, revocation_id ASC",
                    select_list<Revocation>()),
        {PgParam(key)});
  };
  co_return co_await on_connection<std::vector<Revocation>>(backend_, "revocations_for", std::move(body));
}

DirectoryTask<void> PostgresDirectory::put_revocation(Revocation revocation) {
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
  // The check and the insert share one transaction that holds the revoked
  // key's row: a second engine storing a revocation of the same key waits,
  // then compares against the first one's row.
  auto body = [revocation = std::move(revocation)](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "insert revocation";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto exists = lock_row(c, operation, kKeysTable, "key_id", revocation.revoked_key_id);
    if (!exists) return failure<void>(std::move(exists).error());
    auto newest = query_mapped_one<std::optional<common::UtcTime>>(
        c, "anti-rollback lookup",
        "SELECT max(scrub_timestamp) AS newest FROM vistrel.federation_revocations WHERE revoked_key_id = $1",
        {PgParam(revocation.revoked_key_id)},
        [](const PgRow& r) { return decode_column<std::optional<common::UtcTime>>(r, "newest"); });
    if (!newest) return failure<void>(std::move(newest).error());
    if (*newest && **newest && !(***newest < revocation.scrub_timestamp))
      return failure<void>(FederationError(
          FederationError::RevocationRollback{revocation.revoked_key_id, revocation.scrub_timestamp, ***newest}));
    auto binder = bound_row(revocation);
    if (!binder) return failure<void>(std::move(binder).error());
    auto written = c.execute(insert_statement<Revocation>(kRevocationsTable), binder->params());
    if (!written) {
      if (has_sqlstate(written.error(), kForeignKeyViolation))
        return failure<void>(invalid_argument(
            fmt::format("FK constraint violated on revocation insert: {}", cause_of(written.error()))));
      return failure<void>(pg_failure(operation, written.error()));
    }
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "insert revocation", std::move(body));
}

// ---------------------------------------------------------------------------
// Trust grants: the trust columns of the key's own row.

namespace {

constexpr std::string_view kTrustColumns =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

DirectoryResult<directory::TrustRow> read_trust_row(const PgRow& row) {
  using R = directory::TrustRow;
  auto decode_fail = [](std::string_view column, std::string detail) {
    return failure<R>(backend_error(fmt::format("decode column {}: {}", column, detail)));
  };
  R t;
  auto type = decode_column<std::string>(row, "trust_type");
  if (!type) return failure<R>(std::move(type).error());
  auto trust_type = common::json::enum_from_name<directory::TrustType>(*type);
  if (!trust_type) return decode_fail("trust_type", fmt::format("unknown trust_type: {}", *type));
  t.trust_type = *trust_type;
  auto relationship = decode_column<std::string>(row, "trust_relationship");
  if (!relationship) return failure<R>(std::move(relationship).error());
  auto trust_relationship = common::json::enum_from_name<directory::TrustRelationship>(*relationship);
  if (!trust_relationship)
    return decode_fail("trust_relationship", fmt::format("unknown trust_relationship: {}", *relationship));
  t.trust_relationship = *trust_relationship;
  auto domains = decode_column<std::optional<std::vector<std::string>>>(row, "trust_domains");
  if (!domains) return failure<R>(std::move(domains).error());
  if (*domains) t.trust_domains = std::move(**domains);
  auto trusted_by = decode_column<std::string>(row, "trusted_by");
  if (!trusted_by) return failure<R>(std::move(trusted_by).error());
  t.trusted_by = std::move(*trusted_by);
  auto trusted_at = decode_column<common::UtcTime>(row, "trusted_at");
  if (!trusted_at) return failure<R>(std::move(trusted_at).error());
  t.trusted_at = *trusted_at;
  auto expires_at = decode_column<std::optional<common::UtcTime>>(row, "expires_at");
  if (!expires_at) return failure<R>(std::move(expires_at).error());
  t.expires_at = *expires_at;
  auto key = decode_column<std::string>(row, "key_id");
  if (!key) return failure<R>(std::move(key).error());
  t.key = std::move(*key);
  return t;
}

}  // namespace

DirectoryTask<void> PostgresDirectory::grant_trust(TrustGrant grant) {
  if (auto valid = grant.validate(); !valid) co_return failure<void>(std::move(valid).error());
  const std::string key = grant.key;
  auto body = [grant = std::move(grant)](PgConnection& c) -> DirectoryResult<std::int64_t> {
    auto changed = c.execute(
        "UPDATE vistrel.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4::text[], "
        "trusted_by = $5, trusted_at = $6, expires_at = $7 WHERE key_id = $1",
        {PgParam(grant.key), PgParam(common::json::enum_name(grant.trust_type)),
         PgParam(common::json::enum_name(grant.trust_relationship)),
         grant.trust_domains ? PgParam(postgres_text_array_literal(*grant.trust_domains)) : PgParam(),
         PgParam(grant.trusted_by), PgParam::timestamptz(stored_now()), optional_time(grant.expires_at)});
    if (!changed) {
      if (has_sqlstate(changed.error(), kCheckViolation))
        return failure<std::int64_t>(
            invalid_argument(fmt::format("trust column CHECK violated: {}", cause_of(changed.error()))));
      return failure<std::int64_t>(pg_failure("grant_trust UPDATE", changed.error()));
    }
    return *changed;
  };
  auto changed = co_await on_connection<std::int64_t>(backend_, "grant_trust UPDATE", std::move(body));
  if (!changed) co_return failure<void>(std::move(changed).error());
  if (*changed == 0)
    co_return failure<void>(
        invalid_argument(fmt::format("federation_keys row {} does not exist — call put_public_key first", key)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<void> PostgresDirectory::revoke_trust(std::string key, std::string revoked_by) {
  if (key.empty()) co_return failure<void>(invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) co_return failure<void>(invalid_argument("revoked_by must be non-empty"));
  auto body = [key = std::move(key)](PgConnection& c) {
    return executed(c.execute("UPDATE vistrel.federation_keys SET expires_at = $2 WHERE key_id = $1 AND trusted_by IS "
                              "NOT NULL AND (expires_at IS NULL OR expires_at > $2)",
                              {PgParam(key), PgParam::timestamptz(stored_now())}),
                    "revoke_trust");
  };
  co_return co_await on_connection<void>(backend_, "revoke_trust", std::move(body));
}

DirectoryTask<std::optional<directory::TrustRow>> PostgresDirectory::lookup_trust(std::string key) {
  auto body = [key = std::move(key)](PgConnection& c) {
    return query_mapped_one<directory::TrustRow>(
        c, "lookup_trust",
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1 AND trusted_by IS NOT NULL",
                    kTrustColumns),
        {PgParam(key)}, read_trust_row);
  };
  co_return co_await on_connection<std::optional<directory::TrustRow>>(backend_, "lookup_trust", std::move(body));
}

DirectoryTask<std::vector<directory::TrustRow>> PostgresDirectory::list_trusted_keys(TrustFilter filter) {
  auto body = [filter = std::move(filter)](PgConnection& c) {
    std::string conditions = "trusted_by IS NOT NULL";
    std::vector<PgParam> params;
    if (!filter.include_expired) {
      params.push_back(PgParam::timestamptz(stored_now()));
      conditions += fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", params.size());
    }
    if (filter.trust_type) {
      params.emplace_back(std::string(common::json::enum_name(*filter.trust_type)));
      conditions += fmt::format(" AND trust_type = ${}", params.size());
    }
    if (filter.trust_relationship) {
      params.emplace_back(std::string(common::json::enum_name(*filter.trust_relationship)));
      conditions += fmt::format(" AND trust_relationship = ${}", params.size());
    }
    if (filter.domain) {
      params.emplace_back(*filter.domain);
      conditions += fmt::format(" AND ${}::text = ANY(trust_domains)", params.size());
    }
    return query_mapped<directory::TrustRow>(
        c, "list_trusted_keys",
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE {} ORDER BY trusted_at DESC, key_id DESC",
                    kTrustColumns, conditions),
        params, read_trust_row);
  };
  co_return co_await on_connection<std::vector<directory::TrustRow>>(backend_, "list_trusted_keys", std::move(body));
}

}  // namespace daskor::store::federation
