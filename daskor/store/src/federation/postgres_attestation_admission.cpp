// Federation-tier attestations over PostgreSQL: the admission checks of
// put_attestation, then the composer lookup and the insert in one
// transaction under the attesting key's row lock.
#include <utility>

#include <fmt/format.h>

#include "common/task.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/postgres_directory.hpp"
#include "daskor/store/federation/schema_resolver.hpp"
#include "postgres_directory_internal.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {
using namespace postgres_internal;

void PostgresDirectory::set_schema_resolver(std::shared_ptr<SchemaResolver> resolver) {
  schema_resolver_.install(std::move(resolver));
}

std::shared_ptr<SchemaResolver> PostgresDirectory::schema_resolver() const { return schema_resolver_.current(); }

namespace {

void keep_stored_precision(Attestation& a) {
  postgres_internal::keep_stored_precision(a.asserted_at);
  postgres_internal::keep_stored_precision(a.expires_at);
  postgres_internal::keep_stored_precision(a.scrub_timestamp);
  postgres_internal::keep_stored_precision(a.pqc_completed_at);
}

DirectoryResult<std::optional<std::string>> attesting_identity_type(PgConnection& c, const std::string& key_id) {
  auto result = c.query("SELECT identity_type FROM vistrel.federation_keys WHERE key_id = $1", {PgParam(key_id)});
  if (!result) return failure<std::optional<std::string>>(pg_failure("lookup attesting identity_type", result.error()));
  if (result->row_count() == 0) return std::optional<std::string>();
  auto type = decode_column<std::string>(result->row(0), "identity_type");
  if (!type) return failure<std::optional<std::string>>(std::move(type).error());
  return std::optional<std::string>(std::move(*type));
}

// The row to store, or why a malformed identifier refuses it. Built before
// the transaction; the refusal waits until the composer lookup has found no
// earlier composer, since a repeat succeeds whatever it carries.
struct PreparedAttestation {
  Attestation row;
  DirectoryResult<void> identifiers;
  std::optional<std::string> referenced;  // the attestation a structural composer acts on
};

PreparedAttestation prepare(Attestation attestation) {
  PreparedAttestation out;
  if (rules::is_structural_composer(attestation.attestation_type))
    out.referenced = rules::envelope_references_attestation_id(attestation.attestation_envelope);
  if (auto hash = common::hex_decode(attestation.original_content_hash); !hash) {
    out.identifiers =
        failure<void>(invalid_argument(fmt::format("original_content_hash hex decode: {}", hash.error())));
  } else if (auto id = common::parse_uuid(attestation.attestation_id); !id) {
    out.identifiers =
        failure<void>(invalid_argument(fmt::format("attestation_id is not a valid UUID: {}", id.error())));
  } else {
    attestation.original_content_hash = common::hex_encode(*hash);
    attestation.attestation_id = common::to_string(*id);
  }
  // Every row written here is federation-tier and never promoted; the row
  // hash is taken over the row as stored.
  attestation.tier = std::string(directory::default_attestation_tier());
  attestation.promoted_at.reset();
  keep_stored_precision(attestation);
  attestation.daskor_row_hash = directory::row_hash_attestation(attestation);
  out.row = std::move(attestation);
  return out;
}

// One transaction: the attesting key's row is locked first (as the local
// writes lock it), so two engines storing the same structural composer take
// turns and the second finds the first one's row.
DirectoryResult<void> store_attestation(PgConnection& c, const PreparedAttestation& prepared) {
  constexpr std::string_view operation = "insert attestation";
  const Attestation& row = prepared.row;
  auto tx = begun(c, operation);
  if (!tx) return failure<void>(std::move(tx).error());
  auto exists = lock_row(c, operation, kKeysTable, "key_id", row.attesting_key_id);
  if (!exists) return failure<void>(std::move(exists).error());
  if (!*exists)
    return failure<void>(
        invalid_argument(fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
  if (prepared.referenced) {
    auto repeat = c.query(
        "SELECT 1 AS one FROM vistrel.federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2 "
        "AND jsonb_typeof(attestation_envelope->'references_attestation_id') = 'string' AND "
        "attestation_envelope->>'references_attestation_id' = $3 LIMIT 1",
        {PgParam(row.attestation_type), PgParam(row.attesting_key_id), PgParam(*prepared.referenced)});
    if (!repeat) return failure<void>(pg_failure("dedup lookup structural composer", repeat.error()));
    if (repeat->row_count() > 0) return {};
  }
  if (!prepared.identifiers) return prepared.identifiers;
  auto binder = bound_row(row);
  if (!binder) return failure<void>(std::move(binder).error());
  if (auto written =
          inserted(c.execute(insert_statement<Attestation>(kAttestationsTable), binder->params()), "attestation");
      !written)
    return written;
  return committed(*tx, operation);
}

}  // namespace

DirectoryTask<void> PostgresDirectory::put_attestation(Attestation attestation) {
  if (!attestation.attesting_key_id.empty()) {
    if (auto gate = admission_gate()) {
      auto admitted = co_await trust_scoring(std::move(*gate), attestation.attesting_key_id);
      if (!admitted) co_return failure<void>(std::move(admitted).error());
    }
  }
  auto lookup = [key = attestation.attesting_key_id](PgConnection& c) { return attesting_identity_type(c, key); };
  auto identity_type =
      co_await on_connection<std::optional<std::string>>(backend_, "lookup attesting identity_type", std::move(lookup));
  if (!identity_type) co_return failure<void>(std::move(identity_type).error());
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
  // The write-scope check and the schema resolver take connections of their
  // own, so neither runs while this write holds one.
  auto scoped = co_await outer_.check_write_scope(attestation.attesting_key_id, "put_attestation",
                                                  attestation.cohort_scope, std::nullopt);
  if (!scoped) co_return failure<void>(std::move(scoped).error());
  // Only "scores" attestations have an axis schema and only the structural
  // composers are deduplicated, so checking the schema before the composer
  // lookup decides as the lookup-first order would.
  auto schema_checked =
      co_await check_axis_schema(schema_resolver(), attestation.attestation_type, attestation.attestation_envelope);
  if (!schema_checked) co_return failure<void>(std::move(schema_checked).error());
  auto body = [prepared = prepare(std::move(attestation))](PgConnection& c) { return store_attestation(c, prepared); };
  co_return co_await on_connection<void>(backend_, "insert attestation", std::move(body));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
