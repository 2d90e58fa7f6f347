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
// Identity occurrences.

namespace {

// Identity occurrences keep their encryption keys in two columns.
constexpr std::string_view kOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "daskor_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";

DirectoryResult<groups::IdentityOccurrence> read_occurrence(const PgRow& row) {
  using R = groups::IdentityOccurrence;
  R o;
  auto identity = decode_column<std::string>(row, "identity_key_id");
  if (!identity) return failure<R>(std::move(identity).error());
  o.identity_key_id = std::move(*identity);
  auto occurrence = decode_column<std::string>(row, "occurrence_key_id");
  if (!occurrence) return failure<R>(std::move(occurrence).error());
  o.occurrence_key_id = std::move(*occurrence);
  auto device = decode_column<std::string>(row, "device_class");
  if (!device) return failure<R>(std::move(device).error());
  o.device_class = std::move(*device);
  auto hardware = decode_column<std::optional<std::string>>(row, "hardware_attestation");
  if (!hardware) return failure<R>(std::move(hardware).error());
  o.hardware_attestation = std::move(*hardware);
  auto asserted = decode_column<common::UtcTime>(row, "asserted_at");
  if (!asserted) return failure<R>(std::move(asserted).error());
  o.asserted_at = *asserted;
  auto valid_until = decode_column<std::optional<common::UtcTime>>(row, "valid_until");
  if (!valid_until) return failure<R>(std::move(valid_until).error());
  o.valid_until = *valid_until;
  auto hash = decode_column<std::string>(row, "daskor_row_hash");
  if (!hash) return failure<R>(std::move(hash).error());
  o.daskor_row_hash = std::move(*hash);
  auto x25519 = decode_column<std::optional<std::string>>(row, "pubkey_x25519_base64");
  if (!x25519) return failure<R>(std::move(x25519).error());
  auto ml_kem = decode_column<std::optional<std::string>>(row, "pubkey_ml_kem_768_base64");
  if (!ml_kem) return failure<R>(std::move(ml_kem).error());
  // A pair or nothing: one key alone encrypts to nobody.
  if (*x25519 && *ml_kem) o.encryption_pubkeys = directory::EncryptionPubkeys{std::move(**x25519), std::move(**ml_kem)};
  return o;
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_identity_occurrence(IdentityOccurrence occurrence) {
  if (auto known = rules::validate_device_class(occurrence.device_class); !known)
    co_return failure<void>(std::move(known).error());
  if (occurrence.encryption_pubkeys)
    if (auto valid = rules::validate_encryption_pubkeys(occurrence.encryption_pubkeys->x25519_base64,
                                                        occurrence.encryption_pubkeys->ml_kem_768_base64);
        !valid)
      co_return failure<void>(std::move(valid).error());
  // Stored at the precision the other backend keeps, so that the row hash
  // is the hash of the row as read back.
  occurrence.asserted_at = common::UtcTime::from_unix_millis(occurrence.asserted_at.unix_millis());
  if (occurrence.valid_until)
    occurrence.valid_until = common::UtcTime::from_unix_millis(occurrence.valid_until->unix_millis());
  occurrence.daskor_row_hash = groups::row_hash_identity_occurrence(occurrence);
  auto body = [o = std::move(occurrence)](PgConnection& c) -> DirectoryResult<void> {
    std::optional<std::string> x25519, ml_kem;
    if (o.encryption_pubkeys) {
      x25519 = o.encryption_pubkeys->x25519_base64;
      ml_kem = o.encryption_pubkeys->ml_kem_768_base64;
    }
    return inserted(c.execute(fmt::format("INSERT INTO vistrel.federation_identity_occurrences ({}) VALUES ({})",
                                          kOccurrenceColumns, postgres_placeholders(9)),
                              {PgParam(o.identity_key_id), PgParam(o.occurrence_key_id), PgParam(o.device_class),
                               PgParam(o.hardware_attestation), PgParam::timestamptz(o.asserted_at),
                               o.valid_until ? PgParam::timestamptz(*o.valid_until) : PgParam(),
                               PgParam(o.daskor_row_hash), PgParam(x25519), PgParam(ml_kem)}),
                    "identity_occurrence");
  };
  co_return co_await on_connection<void>(backend_, "insert identity_occurrence", std::move(body));
}

DirectoryTask<std::vector<groups::IdentityOccurrence>> PostgresDirectory::list_identity_occurrences_for(
    std::string identity_key_id) {
  auto body = [identity = std::move(identity_key_id)](PgConnection& c) {
    return query_mapped<groups::IdentityOccurrence>(
        c, "list_identity_occurrences_for",
        fmt::format("SELECT {} FROM vistrel.federation_identity_occurrences WHERE identity_key_id = $1 ORDER BY "
                    "occurrence_key_id ASC",
                    kOccurrenceColumns),
        {PgParam(identity)}, read_occurrence);
  };
  co_return co_await on_connection<std::vector<groups::IdentityOccurrence>>(backend_, "list_identity_occurrences_for",
                                                                            std::move(body));
}

DirectoryTask<std::optional<groups::IdentityOccurrence>> PostgresDirectory::lookup_identity_for_occurrence(
    std::string occurrence_key_id) {
  // Ordered, so that the answer does not depend on the plan: an occurrence
  // key bound to more than one identity answers with its first binding.
  auto body = [occurrence = std::move(occurrence_key_id)](PgConnection& c) {
    return query_mapped_one<groups::IdentityOccurrence>(
        c, "lookup_identity_for_occurrence",
        fmt::format("SELECT {} FROM vistrel.federation_identity_occurrences WHERE occurrence_key_id = $1 ORDER BY "
                    "asserted_at ASC, identity_key_id ASC LIMIT 1",
                    kOccurrenceColumns),
        {PgParam(occurrence)}, read_occurrence);
  };
  co_return co_await on_connection<std::optional<groups::IdentityOccurrence>>(
      backend_, "lookup_identity_for_occurrence", std::move(body));
}

// ---------------------------------------------------------------------------
// Families, communities, location proofs.

namespace {

template <class G>
struct GroupRows;
template <>
struct GroupRows<groups::Family> {
  static constexpr std::string_view table = "federation_families";
  static constexpr std::string_view key_column = "family_key_id";
  static constexpr std::string_view kind = "family";
  static constexpr std::string_view lookup_operation = "lookup_family";
  static constexpr std::string_view list_operation = "list_families_for_member";
  static std::string row_hash(const groups::Family& family) { return groups::row_hash_family(family); }
};
template <>
struct GroupRows<groups::Community> {
  static constexpr std::string_view table = "federation_communities";
  static constexpr std::string_view key_column = "community_key_id";
  static constexpr std::string_view kind = "community";
  static constexpr std::string_view lookup_operation = "lookup_community";
  static constexpr std::string_view list_operation = "list_communities_for_member";
  static std::string row_hash(const groups::Community& community) { return groups::row_hash_community(community); }
};

template <class G>
DirectoryTask<void> put_group(std::shared_ptr<PostgresBackend> backend, G group) {
  using Rows = GroupRows<G>;
  if (!rules::validate_consensus_protocol(group.consensus_protocol))
    co_return failure<void>(FederationError(FederationError::ConsensusProtocolUnparseable{group.consensus_protocol}));
  group.daskor_row_hash = Rows::row_hash(group);
  auto body = [group = std::move(group)](PgConnection& c) -> DirectoryResult<void> {
    auto binder = bound_row(group);
    if (!binder) return failure<void>(std::move(binder).error());
    return inserted(c.execute(insert_statement<G>(Rows::table), binder->params()), Rows::kind);
  };
  co_return co_await on_connection<void>(std::move(backend), Rows::kind, std::move(body));
}

template <class G>
DirectoryTask<std::optional<G>> lookup_group(std::shared_ptr<PostgresBackend> backend, std::string key_id) {
  using Rows = GroupRows<G>;
  auto body = [id = std::move(key_id)](PgConnection& c) {
    return query_record<G>(
        c, Rows::lookup_operation,
        fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1", select_list<G>(), Rows::table, Rows::key_column),
        {PgParam(id)});
  };
  co_return co_await on_connection<std::optional<G>>(std::move(backend), Rows::lookup_operation, std::move(body));
}

template <class G>
DirectoryTask<std::vector<G>> list_groups_for_member(std::shared_ptr<PostgresBackend> backend, std::string member) {
  using Rows = GroupRows<G>;
  auto body = [member = std::move(member)](PgConnection& c) {
    return query_records<G>(c, Rows::list_operation,
                            fmt::format("SELECT {} FROM vistrel.{} WHERE members @> jsonb_build_array("
                                        "jsonb_build_object('key_id', $1::text)) ORDER BY {} ASC",
                                        select_list<G>(), Rows::table, Rows::key_column),
                            {PgParam(member)});
  };
  co_return co_await on_connection<std::vector<G>>(std::move(backend), Rows::list_operation, std::move(body));
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_family(Family family) { return put_group(backend_, std::move(family)); }

DirectoryTask<std::optional<groups::Family>> PostgresDirectory::lookup_family(std::string family_key_id) {
  return lookup_group<Family>(backend_, std::move(family_key_id));
}

DirectoryTask<std::vector<groups::Family>> PostgresDirectory::list_families_for_member(
    std::string member_identity_key_id) {
  return list_groups_for_member<Family>(backend_, std::move(member_identity_key_id));
}

DirectoryTask<void> PostgresDirectory::put_community(Community community) {
  return put_group(backend_, std::move(community));
}

DirectoryTask<std::optional<groups::Community>> PostgresDirectory::lookup_community(std::string community_key_id) {
  return lookup_group<Community>(backend_, std::move(community_key_id));
}

DirectoryTask<std::vector<groups::Community>> PostgresDirectory::list_communities_for_member(
    std::string member_identity_key_id) {
  return list_groups_for_member<Community>(backend_, std::move(member_identity_key_id));
}

DirectoryTask<void> PostgresDirectory::put_location_proof(LocationProof proof) {
  if (auto cell = groups::location::validate_location_proof_cell(proof.cell_id, proof.cell_resolution); !cell)
    co_return failure<void>(invalid_argument(std::move(cell).error()));
  proof.daskor_row_hash = groups::row_hash_location_proof(proof);
  auto body = [proof = std::move(proof)](PgConnection& c) -> DirectoryResult<void> {
    auto binder = bound_row(proof);
    if (!binder) return failure<void>(std::move(binder).error());
    return inserted(c.execute(insert_statement<LocationProof>("federation_location_proofs"), binder->params()),
                    "location_proof");
  };
  co_return co_await on_connection<void>(backend_, "insert location_proof", std::move(body));
}

DirectoryTask<std::vector<groups::LocationProof>> PostgresDirectory::list_location_proofs_for(
    std::string subject_key_id) {
  auto body = [subject = std::move(subject_key_id)](PgConnection& c) {
    return query_records<LocationProof>(
        c, "list_location_proofs_for",
        fmt::format("SELECT {} FROM vistrel.federation_location_proofs WHERE subject_key_id = $1 ORDER BY "
                    "asserted_at ASC",
                    select_list<LocationProof>()),
        {PgParam(subject)});
  };
  co_return co_await on_connection<std::vector<LocationProof>>(backend_, "list_location_proofs_for", std::move(body));
}

DirectoryTask<std::vector<groups::Community>> PostgresDirectory::communities_containing(std::string cell_id) {
  auto body = [](PgConnection& c) {
    return query_records<Community>(
        c, "communities_containing",
        fmt::format("SELECT {} FROM vistrel.federation_communities WHERE policy_blob->>'cohort_subkind' = "
                    "'geographic' ORDER BY community_key_id ASC",
                    select_list<Community>()),
        {});
  };
  auto candidates = co_await on_connection<std::vector<Community>>(backend_, "communities_containing", std::move(body));
  if (!candidates) co_return candidates;
  std::erase_if(*candidates, [&](const Community& community) {
    const auto outer = groups::location::policy_geographic_cell_id(community.policy_blob);
    return !outer || !groups::location::h3_cell_within(cell_id, *outer);
  });
  co_return candidates;
}

// ---------------------------------------------------------------------------
// Membership and occurrence revocations.

namespace {

template <class R>
DirectoryTask<void> put_removal(std::shared_ptr<PostgresBackend> backend, R revocation, std::string_view table,
                                std::string_view record_kind) {
  auto body = [revocation = std::move(revocation), sql = insert_statement<R>(table),
               record_kind](PgConnection& c) -> DirectoryResult<void> {
    auto binder = bound_row(revocation);
    if (!binder) return failure<void>(std::move(binder).error());
    return inserted(c.execute(sql, binder->params()), record_kind);
  };
  co_return co_await on_connection<void>(std::move(backend), record_kind, std::move(body));
}

template <class R>
DirectoryTask<std::vector<R>> list_removals(std::shared_ptr<PostgresBackend> backend, std::string key,
                                            std::string_view table, std::string_view key_column,
                                            std::string_view member_column, std::string_view operation) {
  auto body = [key = std::move(key), operation,
               sql = fmt::format("SELECT {} FROM vistrel.{} WHERE {} = $1 ORDER BY {} ASC", select_list<R>(), table,
                                 key_column, member_column)](PgConnection& c) {
    return query_records<R>(c, operation, sql, {PgParam(key)});
  };
  co_return co_await on_connection<std::vector<R>>(std::move(backend), operation, std::move(body));
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_identity_occurrence_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_identity_occurrence_revocations",
                     "identity_occurrence_revocation");
}

DirectoryTask<void> PostgresDirectory::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_family_membership_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_family_membership_revocations",
                     "family_membership_revocation");
}

DirectoryTask<void> PostgresDirectory::put_community_membership_revocation(CommunityMembershipRevocation revocation) {
  revocation.daskor_row_hash = groups::row_hash_community_membership_revocation(revocation);
  return put_removal(backend_, std::move(revocation), "federation_community_membership_revocations",
                     "community_membership_revocation");
}

DirectoryTask<std::vector<groups::IdentityOccurrenceRevocation>>
PostgresDirectory::list_identity_occurrence_revocations_for(std::string identity_key_id) {
  return list_removals<IdentityOccurrenceRevocation>(backend_, std::move(identity_key_id),
                                                     "federation_identity_occurrence_revocations", "identity_key_id",
                                                     "occurrence_key_id", "list_identity_occurrence_revocations_for");
}

DirectoryTask<std::vector<groups::FamilyMembershipRevocation>>
PostgresDirectory::list_family_membership_revocations_for(std::string family_key_id) {
  return list_removals<FamilyMembershipRevocation>(backend_, std::move(family_key_id),
                                                   "federation_family_membership_revocations", "family_key_id",
                                                   "removed_identity_key_id", "list_family_membership_revocations_for");
}

DirectoryTask<std::vector<groups::CommunityMembershipRevocation>>
PostgresDirectory::list_community_membership_revocations_for(std::string community_key_id) {
  return list_removals<CommunityMembershipRevocation>(
      backend_, std::move(community_key_id), "federation_community_membership_revocations", "community_key_id",
      "removed_identity_key_id", "list_community_membership_revocations_for");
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

// ---------------------------------------------------------------------------
// Goals.

namespace {

constexpr std::string_view kGoalColumns =
    "goal_id::text AS goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at";

DirectoryResult<groups::Goal> read_goal(const PgRow& row) {
  using R = groups::Goal;
  auto decode_fail = [](std::string_view column, std::string detail) {
    return failure<R>(backend_error(fmt::format("decode column {}: {}", column, detail)));
  };
  R g;
  auto id = decode_column<std::string>(row, "goal_id");
  if (!id) return failure<R>(std::move(id).error());
  auto uuid = common::parse_uuid(*id);
  if (!uuid) return decode_fail("goal_id", uuid.error());
  g.goal_id = *uuid;
  auto kind = decode_column<std::string>(row, "scope_kind");
  if (!kind) return failure<R>(std::move(kind).error());
  auto cohort = decode_column<std::optional<std::string>>(row, "scope_cohort_id");
  if (!cohort) return failure<R>(std::move(cohort).error());
  if (*kind == "federation") {
    g.scope = groups::FederationScope{};
  } else if (*kind == "single_declarer") {
    g.scope = groups::SingleDeclarerScope{};
  } else if (*kind == "cohort") {
    if (!*cohort) return decode_fail("scope_cohort_id", "scope_kind=cohort but scope_cohort_id is NULL");
    g.scope = groups::CohortScope{std::move(**cohort)};
  } else {
    return decode_fail("scope_kind", fmt::format("unknown scope_kind: {}", *kind));
  }
  auto dimension = decode_column<std::string>(row, "meta_dimension");
  if (!dimension) return failure<R>(std::move(dimension).error());
  auto m1 = common::json::enum_from_name<groups::M1Dimension>(*dimension);
  if (!m1) return decode_fail("meta_dimension", fmt::format("unknown meta_dimension: {}", *dimension));
  g.meta_goal_alignment.dimension = *m1;
  auto rationale = decode_column<std::string>(row, "meta_rationale");
  if (!rationale) return failure<R>(std::move(rationale).error());
  g.meta_goal_alignment.rationale = std::move(*rationale);
  auto deliberation = decode_column<std::optional<common::json::Value>>(row, "meta_deliberation");
  if (!deliberation) return failure<R>(std::move(deliberation).error());
  if (*deliberation) {
    auto ref = common::json::from_text<groups::DeliberationRef>(common::json::to_text(**deliberation));
    if (!ref) return decode_fail("meta_deliberation", ref.error().to_string());
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  auto declared_by = decode_column<std::string>(row, "declared_by_key_id");
  if (!declared_by) return failure<R>(std::move(declared_by).error());
  g.declared_by_key_id = std::move(*declared_by);
  auto declared_at = decode_column<common::UtcTime>(row, "declared_at");
  if (!declared_at) return failure<R>(std::move(declared_at).error());
  g.declared_at = *declared_at;
  auto text = decode_column<std::string>(row, "goal_text");
  if (!text) return failure<R>(std::move(text).error());
  g.goal_text = std::move(*text);
  auto retired = decode_column<std::optional<common::UtcTime>>(row, "retired_at");
  if (!retired) return failure<R>(std::move(retired).error());
  g.retired_at = *retired;
  return g;
}

std::string_view scope_kind_of(const groups::GoalScope& scope) {
  return common::json::Tagged<groups::GoalScope>::variants[scope.index()];
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_goal(Goal goal) {
  const std::string hash = groups::row_hash_goal(goal);
  const std::string goal_id = common::to_string(goal.goal_id);
  // Insert unless the goal_id is taken, then compare: two engines storing
  // the same goal both succeed, different content under one id never lands.
  auto body = [goal = std::move(goal), goal_id, hash](PgConnection& c) -> DirectoryResult<ContentOutcome> {
    const auto* cohort = std::get_if<groups::CohortScope>(&goal.scope);
    std::optional<std::string> deliberation;
    if (goal.meta_goal_alignment.deliberation_ref)
      deliberation = common::json::to_text(*goal.meta_goal_alignment.deliberation_ref);
    auto written = c.execute(
        "INSERT INTO vistrel.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
        "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, "
        "daskor_row_hash) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb, $11, $12) ON CONFLICT "
        "(goal_id) DO NOTHING",
        {PgParam(goal_id), PgParam(goal.declared_by_key_id), PgParam::timestamptz(goal.declared_at),
         PgParam(goal.goal_text), PgParam(groups::collapse_whitespace(goal.goal_text)),
         PgParam(scope_kind_of(goal.scope)), cohort ? PgParam(cohort->cohort_id) : PgParam(),
         PgParam(common::json::enum_name(goal.meta_goal_alignment.dimension)),
         PgParam(goal.meta_goal_alignment.rationale), PgParam(deliberation), optional_time(goal.retired_at),
         PgParam(hash)});
    if (!written) {
      if (has_sqlstate(written.error(), kForeignKeyViolation))
        return failure<ContentOutcome>(
            invalid_argument(fmt::format("FK constraint violated on put_goal: {}", cause_of(written.error()))));
      return failure<ContentOutcome>(pg_failure("insert goal", written.error()));
    }
    if (*written == 1) return ContentOutcome::inserted;
    auto stored = query_mapped_one<std::string>(
        c, "conflict check", "SELECT daskor_row_hash FROM vistrel.goals WHERE goal_id = $1::uuid", {PgParam(goal_id)},
        [](const PgRow& r) { return decode_column<std::string>(r, "daskor_row_hash"); });
    if (!stored) return failure<ContentOutcome>(std::move(stored).error());
    if (!*stored || **stored == hash) return ContentOutcome::same;
    return ContentOutcome::different;
  };
  auto outcome = co_await on_connection<ContentOutcome>(backend_, "insert goal", std::move(body));
  if (!outcome) co_return failure<void>(std::move(outcome).error());
  if (*outcome == ContentOutcome::different)
    co_return failure<void>(conflict(fmt::format("goal_id {} already exists with different content", goal_id)));
  co_return DirectoryResult<void>{};
}

DirectoryTask<std::optional<groups::Goal>> PostgresDirectory::get_goal(common::Uuid goal_id) {
  auto body = [id = common::to_string(goal_id)](PgConnection& c) {
    return query_mapped_one<groups::Goal>(
        c, "get_goal", fmt::format("SELECT {} FROM vistrel.goals WHERE goal_id = $1::uuid", kGoalColumns),
        {PgParam(id)}, read_goal);
  };
  co_return co_await on_connection<std::optional<groups::Goal>>(backend_, "get_goal", std::move(body));
}

DirectoryTask<std::vector<groups::Goal>> PostgresDirectory::list_goals(GoalsFilter filter) {
  auto body = [filter = std::move(filter)](PgConnection& c) {
    std::string conditions = "TRUE";
    std::vector<PgParam> params;
    auto add = [&](std::string_view column, std::string value) {
      params.emplace_back(std::move(value));
      conditions += fmt::format(" AND {} = ${}", column, params.size());
    };
    if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
    if (filter.m1_dimension) add("meta_dimension", std::string(common::json::enum_name(*filter.m1_dimension)));
    if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
    if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
    if (!filter.include_retired) conditions += " AND retired_at IS NULL";
    return query_mapped<groups::Goal>(
        c, "list_goals",
        fmt::format("SELECT {} FROM vistrel.goals WHERE {} ORDER BY declared_at ASC, goal_id ASC", kGoalColumns,
                    conditions),
        params, read_goal);
  };
  co_return co_await on_connection<std::vector<groups::Goal>>(backend_, "list_goals", std::move(body));
}

DirectoryTask<void> PostgresDirectory::retire_goal(common::Uuid goal_id, common::UtcTime retired_at) {
  // Read, stamp and rehash under the row's lock: the stored hash covers the
  // retired_at actually stored, and a concurrent retirement keeps the first.
  auto body = [id = common::to_string(goal_id), retired_at](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "retire_goal";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto found = query_mapped_one<groups::Goal>(
        c, operation, fmt::format("SELECT {} FROM vistrel.goals WHERE goal_id = $1::uuid FOR UPDATE", kGoalColumns),
        {PgParam(id)}, read_goal);
    if (!found) return failure<void>(std::move(found).error());
    if (!*found) return failure<void>(invalid_argument(fmt::format("goal {} does not exist", id)));
    if ((*found)->retired_at) return {};
    groups::Goal retired = std::move(**found);
    retired.retired_at = retired_at;
    auto changed = c.execute("UPDATE vistrel.goals SET retired_at = $2, daskor_row_hash = $3 WHERE goal_id = $1::uuid",
                             {PgParam(id), PgParam::timestamptz(retired_at), PgParam(groups::row_hash_goal(retired))});
    if (!changed) return failure<void>(pg_failure(operation, changed.error()));
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "retire_goal", std::move(body));
}

// ---------------------------------------------------------------------------
// Organizations, memberships and partner records: histories and feeds.

namespace {

DirectoryResult<groups::SignedPartnerRecord> read_signed_partner_record(const PgRow& row) {
  using R = groups::SignedPartnerRecord;
  auto record = read_pg_row<groups::PartnerRecord>(row);
  if (!record) return failure<R>(pg_failure("decode partner record", record.error()));
  R signed_record;
  signed_record.partner_record = std::move(*record);
  auto signatures = decode_column<common::json::Value>(row, "steward_signatures");
  if (!signatures) return failure<R>(std::move(signatures).error());
  auto parsed = common::json::from_text<std::vector<groups::ThresholdSignature>>(common::json::to_text(*signatures));
  if (!parsed)
    return failure<R>(backend_error(fmt::format("deserialize steward signatures: {}", parsed.error().to_string())));
  signed_record.steward_signatures = std::move(*parsed);
  auto threshold = decode_column<std::int32_t>(row, "threshold");
  if (!threshold) return failure<R>(std::move(threshold).error());
  signed_record.threshold = static_cast<std::uint64_t>(*threshold);
  return signed_record;
}

template <class T>
DirectoryResult<T> read_record_row(const PgRow& row) {
  auto record = read_pg_row<T>(row);
  if (!record) return failure<T>(pg_failure("decode row", record.error()));
  return std::move(*record);
}

template <class T>
const std::string& attestation_id_of(const T& row) {
  if constexpr (requires { row.partner_record; })
    return row.partner_record.attestation_id;
  else
    return row.attestation_id;
}

template <class T>
common::UtcTime asserted_at_of(const T& row) {
  if constexpr (requires { row.partner_record; })
    return row.partner_record.asserted_at;
  else
    return row.asserted_at;
}

// A page of a feed ordered by (asserted_at, attestation_id) after `since`;
// a full page is completed with the rest of the run of rows sharing its last
// asserted_at, which the next call (rows after that instant) would miss.
template <class T, class Read>
DirectoryResult<std::vector<T>> feed_page(PgConnection& c, std::string_view operation, std::string_view table,
                                          const std::optional<common::UtcTime>& since, std::uint32_t limit, Read read) {
  if (limit == 0) return std::vector<T>();
  auto page = query_mapped<T>(c, operation,
                              fmt::format("SELECT * FROM vistrel.{} WHERE ($1::timestamptz IS NULL OR asserted_at > "
                                          "$1::timestamptz) ORDER BY asserted_at ASC, attestation_id ASC LIMIT $2",
                                          table),
                              {optional_time(since), PgParam(std::int64_t{limit})}, read);
  if (!page || page->size() < limit) return page;
  auto rest = query_mapped<T>(
      c, operation,
      fmt::format("SELECT * FROM vistrel.{} WHERE asserted_at = $1 AND attestation_id > $2 ORDER BY attestation_id ASC",
                  table),
      {PgParam::timestamptz(asserted_at_of(page->back())), PgParam(attestation_id_of(page->back()))}, read);
  if (!rest) return failure<std::vector<T>>(std::move(rest).error());
  for (auto& row : *rest) page->push_back(std::move(row));
  return page;
}

template <class T>
DirectoryTask<std::vector<T>> history(std::shared_ptr<PostgresBackend> backend, std::string key, std::string_view table,
                                      std::string_view key_column, std::string_view operation) {
  auto body = [key = std::move(key), operation,
               sql = fmt::format("SELECT * FROM vistrel.{} WHERE {} = $1 ORDER BY asserted_at ASC, attestation_id ASC",
                                 table, key_column)](PgConnection& c) {
    return query_mapped<T>(c, operation, sql, {PgParam(key)}, read_record_row<T>);
  };
  co_return co_await on_connection<std::vector<T>>(std::move(backend), operation, std::move(body));
}

template <class T, class Read>
DirectoryTask<std::vector<T>> feed(std::shared_ptr<PostgresBackend> backend, std::string_view table,
                                   std::optional<common::UtcTime> since, std::uint32_t limit, Read read,
                                   std::string_view operation) {
  auto body = [operation, table, since, limit, read](PgConnection& c) {
    return feed_page<T>(c, operation, table, since, limit, read);
  };
  co_return co_await on_connection<std::vector<T>>(std::move(backend), operation, std::move(body));
}

}  // namespace

DirectoryTask<std::vector<groups::Organization>> PostgresDirectory::list_organizations_for(std::string org_id) {
  return history<Organization>(backend_, std::move(org_id), "federation_organizations", "org_id",
                               "list_organizations_for");
}

DirectoryTask<std::vector<groups::OrgMembership>> PostgresDirectory::list_org_memberships_for(std::string org_id) {
  return history<OrgMembership>(backend_, std::move(org_id), "federation_org_memberships", "org_id",
                                "list_org_memberships_for");
}

DirectoryTask<std::vector<groups::PartnerRecord>> PostgresDirectory::list_partner_records_for(std::string license_id) {
  return history<PartnerRecord>(backend_, std::move(license_id), "federation_partner_records", "license_id",
                                "list_partner_records_for");
}

DirectoryTask<std::vector<groups::Organization>> PostgresDirectory::list_organizations_since(Since since,
                                                                                             std::uint32_t limit) {
  return feed<Organization>(backend_, "federation_organizations", since, limit, read_record_row<Organization>,
                            "list_organizations_since");
}

DirectoryTask<std::vector<groups::OrgMembership>> PostgresDirectory::list_org_memberships_since(Since since,
                                                                                                std::uint32_t limit) {
  return feed<OrgMembership>(backend_, "federation_org_memberships", since, limit, read_record_row<OrgMembership>,
                             "list_org_memberships_since");
}

DirectoryTask<std::vector<groups::PartnerRecord>> PostgresDirectory::list_partner_records_since(Since since,
                                                                                                std::uint32_t limit) {
  return feed<PartnerRecord>(backend_, "federation_partner_records", since, limit, read_record_row<PartnerRecord>,
                             "list_partner_records_since");
}

DirectoryTask<std::vector<groups::SignedPartnerRecord>> PostgresDirectory::list_signed_partner_records_since(
    Since since, std::uint32_t limit) {
  return feed<SignedPartnerRecord>(backend_, "federation_partner_records", since, limit, read_signed_partner_record,
                                   "list_signed_partner_records_since");
}

// ---------------------------------------------------------------------------
// Peers: a key row and the operator's metadata row beside it.

namespace {

constexpr std::string_view kPeerColumns =
    "key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at, updated_at, "
    "daskor_row_hash";

DirectoryResult<PeerMetadataRow> read_peer(const PgRow& row) {
  using R = PeerMetadataRow;
  R p;
  auto key = decode_column<std::string>(row, "key_id");
  if (!key) return failure<R>(std::move(key).error());
  p.key_id = std::move(*key);
  auto alias = decode_column<std::optional<std::string>>(row, "alias");
  if (!alias) return failure<R>(std::move(alias).error());
  p.alias = std::move(*alias);
  auto trust = decode_column<std::string>(row, "trust");
  if (!trust) return failure<R>(std::move(trust).error());
  auto trust_class = common::json::enum_from_name<directory::TrustClass>(*trust);
  if (!trust_class)
    return failure<R>(backend_error(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass — direct SQL write?)",
        common::debug_quoted(*trust))));
  p.trust = *trust_class;
  auto notes = decode_column<std::optional<std::string>>(row, "notes");
  if (!notes) return failure<R>(std::move(notes).error());
  p.notes = std::move(*notes);
  auto policy = decode_column<std::optional<common::json::Value>>(row, "policy_blob");
  if (!policy) return failure<R>(std::move(policy).error());
  p.policy_blob = std::move(*policy);
  auto transport = decode_column<std::optional<std::string>>(row, "transport_identity");
  if (!transport) return failure<R>(std::move(transport).error());
  p.transport_identity = std::move(*transport);
  auto inserted_at = decode_column<common::UtcTime>(row, "inserted_at");
  if (!inserted_at) return failure<R>(std::move(inserted_at).error());
  p.inserted_at = *inserted_at;
  auto removed = decode_column<std::optional<common::UtcTime>>(row, "removed_at");
  if (!removed) return failure<R>(std::move(removed).error());
  p.removed_at = *removed;
  auto updated = decode_column<common::UtcTime>(row, "updated_at");
  if (!updated) return failure<R>(std::move(updated).error());
  p.updated_at = *updated;
  auto hash = decode_column<std::string>(row, "daskor_row_hash");
  if (!hash) return failure<R>(std::move(hash).error());
  p.daskor_row_hash = std::move(*hash);
  return p;
}

// The metadata row of `key_id`, locked for the rest of the transaction.
DirectoryResult<std::optional<PeerMetadataRow>> locked_peer(PgConnection& c, std::string_view operation,
                                                            const std::string& key_id) {
  return query_mapped_one<PeerMetadataRow>(
      c, operation,
      fmt::format("SELECT {} FROM vistrel.federation_peer_metadata WHERE key_id = $1 FOR UPDATE", kPeerColumns),
      {PgParam(key_id)}, read_peer);
}

using PeerUpdate = std::function<void(PeerMetadataRow&)>;
using PeerValue = std::function<PgParam(const PeerMetadataRow&)>;

// One transaction: lock the live row, change one column, store it with its
// new hash and update time. The lock keeps a concurrent change from being
// lost under a hash computed over the older row.
DirectoryTask<PeerMetadataRow> update_peer(std::shared_ptr<PostgresBackend> backend, std::string key_id,
                                           std::string_view column, PeerUpdate apply, PeerValue value) {
  auto body = [key_id, column, apply = std::move(apply),
               value = std::move(value)](PgConnection& c) -> DirectoryResult<PeerMetadataRow> {
    constexpr std::string_view operation = "update_peer_* postgres";
    auto tx = begun(c, operation);
    if (!tx) return failure<PeerMetadataRow>(std::move(tx).error());
    auto found = locked_peer(c, operation, key_id);
    if (!found) return failure<PeerMetadataRow>(std::move(found).error());
    if (!*found || (*found)->removed_at)
      return failure<PeerMetadataRow>(FederationError(FederationError::PeerNotFound{key_id}));
    PeerMetadataRow row = std::move(**found);
    apply(row);
    row.updated_at = stored_now();
    row.daskor_row_hash = directory::row_hash_peer_metadata(row);
    auto written =
        c.execute(fmt::format("UPDATE vistrel.federation_peer_metadata SET {} = $2, updated_at = $3, "
                              "daskor_row_hash = $4 WHERE key_id = $1",
                              column),
                  {PgParam(key_id), value(row), PgParam::timestamptz(row.updated_at), PgParam(row.daskor_row_hash)});
    if (!written) return failure<PeerMetadataRow>(pg_failure(operation, written.error()));
    if (auto done = committed(*tx, operation); !done) return failure<PeerMetadataRow>(std::move(done).error());
    return row;
  };
  co_return co_await on_connection<PeerMetadataRow>(std::move(backend), "update_peer_* postgres", std::move(body));
}

}  // namespace

DirectoryTask<void> PostgresDirectory::add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                                       std::string identity_type,
                                                       std::optional<std::string> transport_identity) {
  directory::AddPeerRecordPayload payload{key_id, pubkey_ed25519_base64, identity_type, transport_identity};
  if (auto valid = payload.validate(); !valid) co_return failure<void>(std::move(valid).error());
  if (auto parsed = parse_ed25519_public_key(pubkey_ed25519_base64); !parsed)
    co_return failure<void>(invalid_argument(std::move(parsed).error()));
  const auto now = stored_now();
  KeyRecord key;
  key.key_id = key_id;
  key.pubkey_ed25519_base64 = pubkey_ed25519_base64;
  key.algorithm = "hybrid";
  key.identity_type = identity_type;
  key.identity_ref = key_id;
  key.valid_from = now;
  common::json::Object envelope;
  envelope.insert_or_assign("peer_added_by_operator", common::json::Value(true));
  key.registration_envelope = common::json::Value(std::move(envelope));
  key.original_content_hash = std::string(64, '0');
  key.scrub_key_id = key_id;
  key.scrub_timestamp = now;
  key.daskor_row_hash = directory::row_hash_key(key);
  PeerMetadataRow meta;
  meta.key_id = key_id;
  meta.transport_identity = transport_identity;
  meta.inserted_at = now;
  meta.updated_at = now;
  meta.daskor_row_hash = directory::row_hash_peer_metadata(meta);
  auto body = [key = std::move(key), meta = std::move(meta)](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "add_peer_record postgres";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto binder = bound_row(key);
    if (!binder) return failure<void>(std::move(binder).error());
    if (auto written =
            c.execute(insert_statement<KeyRecord>(kKeysTable) + " ON CONFLICT (key_id) DO NOTHING", binder->params());
        !written)
      return failure<void>(pg_failure(operation, written.error()));
    auto stored = query_mapped_one<std::string>(
        c, operation, "SELECT pubkey_ed25519_base64 FROM vistrel.federation_keys WHERE key_id = $1 FOR UPDATE",
        {PgParam(key.key_id)}, [](const PgRow& r) { return decode_column<std::string>(r, 0); });
    if (!stored) return failure<void>(std::move(stored).error());
    if (*stored && **stored != key.pubkey_ed25519_base64)
      return failure<void>(conflict(fmt::format("key_id {} already exists with different pubkey", key.key_id)));
    auto existing = locked_peer(c, operation, meta.key_id);
    if (!existing) return failure<void>(std::move(existing).error());
    PgResultOr<std::int64_t> written = std::int64_t{0};
    if (!*existing) {
      written = c.execute(
          "INSERT INTO vistrel.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, "
          "transport_identity, removed_at, inserted_at, updated_at, daskor_row_hash) VALUES ($1, NULL, 'untrusted', "
          "NULL, NULL, $2, NULL, $3, $3, $4)",
          {PgParam(meta.key_id), PgParam(meta.transport_identity), PgParam::timestamptz(meta.inserted_at),
           PgParam(meta.daskor_row_hash)});
    } else if ((*existing)->removed_at) {
      // A soft-removed peer comes back with a fresh row.
      written = c.execute(
          "UPDATE vistrel.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob "
          "= NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, daskor_row_hash = "
          "$4 WHERE key_id = $1",
          {PgParam(meta.key_id), PgParam(meta.transport_identity), PgParam::timestamptz(meta.inserted_at),
           PgParam(meta.daskor_row_hash)});
    }
    if (!written) return failure<void>(pg_failure(operation, written.error()));
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "add_peer_record postgres", std::move(body));
}

DirectoryTask<void> PostgresDirectory::remove_peer_record(std::string key_id, bool hard) {
  auto body = [key_id, hard](PgConnection& c) -> DirectoryResult<void> {
    constexpr std::string_view operation = "remove_peer_record postgres";
    auto tx = begun(c, operation);
    if (!tx) return failure<void>(std::move(tx).error());
    auto found = locked_peer(c, operation, key_id);
    if (!found) return failure<void>(std::move(found).error());
    if (!*found || (*found)->removed_at) return failure<void>(FederationError(FederationError::PeerNotFound{key_id}));
    if (hard) {
      auto count = query_mapped_one<std::int64_t>(
          c, operation,
          "SELECT count(*) FROM vistrel.federation_attestations WHERE attesting_key_id = $1 OR attested_key_id = $1 "
          "OR scrub_key_id = $1",
          {PgParam(key_id)}, [](const PgRow& r) { return decode_column<std::int64_t>(r, 0); });
      if (!count) return failure<void>(std::move(count).error());
      if (*count && **count > 0)
        return failure<void>(FederationError(
            FederationError::HardRemoveWithActiveAttestations{key_id, static_cast<std::uint64_t>(**count)}));
      if (auto deleted = c.execute("DELETE FROM vistrel.federation_keys WHERE key_id = $1", {PgParam(key_id)});
          !deleted)
        return failure<void>(pg_failure(operation, deleted.error()));
      return committed(*tx, operation);
    }
    PeerMetadataRow row = std::move(**found);
    const auto now = stored_now();
    row.removed_at = now;
    row.updated_at = now;
    row.daskor_row_hash = directory::row_hash_peer_metadata(row);
    if (auto updated = c.execute("UPDATE vistrel.federation_peer_metadata SET removed_at = $2, updated_at = $2, "
                                 "daskor_row_hash = $3 WHERE key_id = $1",
                                 {PgParam(key_id), PgParam::timestamptz(now), PgParam(row.daskor_row_hash)});
        !updated)
      return failure<void>(pg_failure(operation, updated.error()));
    return committed(*tx, operation);
  };
  co_return co_await on_connection<void>(backend_, "remove_peer_record postgres", std::move(body));
}

DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_alias(std::string key_id,
                                                                               std::optional<std::string> alias) {
  return update_peer(
      backend_, std::move(key_id), "alias", [alias](PeerMetadataRow& r) { r.alias = alias; },
      [](const PeerMetadataRow& r) { return PgParam(r.alias); });
}

DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_trust(std::string key_id, TrustClass trust) {
  return update_peer(
      backend_, std::move(key_id), "trust", [trust](PeerMetadataRow& r) { r.trust = trust; },
      [](const PeerMetadataRow& r) { return PgParam(directory::as_wire_str(r.trust)); });
}

DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_notes(std::string key_id,
                                                                               std::optional<std::string> notes) {
  return update_peer(
      backend_, std::move(key_id), "notes", [notes](PeerMetadataRow& r) { r.notes = notes; },
      [](const PeerMetadataRow& r) { return PgParam(r.notes); });
}

DirectoryTask<directory::PeerMetadataRow> PostgresDirectory::update_peer_policy(std::string key_id,
                                                                                common::json::Value policy) {
  return update_peer(
      backend_, std::move(key_id), "policy_blob",
      [policy = std::move(policy)](PeerMetadataRow& r) { r.policy_blob = policy; },
      [](const PeerMetadataRow& r) { return PgParam::jsonb(common::json::to_text(*r.policy_blob)); });
}

DirectoryTask<std::optional<directory::PeerMetadataRow>> PostgresDirectory::peer_metadata_for(std::string key_id) {
  auto body = [key_id = std::move(key_id)](PgConnection& c) {
    return query_mapped_one<PeerMetadataRow>(
        c, "peer_metadata_for",
        fmt::format("SELECT {} FROM vistrel.federation_peer_metadata WHERE key_id = $1 AND removed_at IS NULL",
                    kPeerColumns),
        {PgParam(key_id)}, read_peer);
  };
  co_return co_await on_connection<std::optional<PeerMetadataRow>>(backend_, "peer_metadata_for", std::move(body));
}

}  // namespace daskor::store::federation
