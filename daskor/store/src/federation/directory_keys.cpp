// The directory's keys: registration, the lookups and listings, the paged one
// included. Their post-quantum completion is in directory_completion.cpp.
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_listing.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

using directory::KeyRecord;
using namespace dirrows;

namespace {

enum class KeyWrite { inserted, same, different };

// What a key write found stored under its key_id: the row's hash, none when
// there is no row.
db::DbResult<std::optional<std::string>> stored_key_hash(db::Db& db, const std::string& key_id, bool lock) {
  db::SqlValues key;
  key.text(key_id);
  return db.query_optional<std::string>(
      fmt::format("SELECT daskor_row_hash FROM vistrel.federation_keys WHERE key_id = $1{}",
                  lock ? row_lock_clause(db.dialect()) : std::string_view()),
      key, [](db::DbRow& r) { return r.text("daskor_row_hash"); });
}

// The row of this very record (its row hash) given the record's own text of
// its JSON member: a row an earlier version stored on PostgreSQL holds its
// attestation_evidence as jsonb wrote it back (1E+2 as 100, -0 as 0), which
// no longer reads back as the record its row hash covers, so that no peer
// takes it. Putting the record again mends it; a row whose text already
// agrees is not written.
db::DbResult<std::int64_t> mend_key_documents(db::Db& db, const KeyRecord& record) {
  if (!record.attestation_evidence) return std::int64_t{0};
  db::SqlValues values;
  values.text(common::json::to_text(*record.attestation_evidence));
  values.text(record.key_id);
  values.text(record.daskor_row_hash);
  return db.execute(
      "UPDATE vistrel.federation_keys SET attestation_evidence = $1::text::json WHERE key_id = $2 AND "
      "daskor_row_hash = $3 AND CAST(attestation_evidence AS TEXT) IS DISTINCT FROM $1::text",
      values);
}

// A key record as its row will hold it: admitted, its times to the
// microsecond the columns keep, under the row hash of that.
DirectoryResult<void> key_row_of(KeyRecord& record, const StoreDirectory::KeyAdmission& admit) {
  if (auto refused = refused_texts(record)) return failure<void>(std::move(*refused));
  if (admit)
    if (auto admitted = admit(record); !admitted) return admitted;
  // The row hash covers the times as the columns keep them (to the
  // microsecond), so that it still matches the row read back.
  keep_stored_precision(record.valid_from);
  keep_stored_precision(record.valid_until);
  keep_stored_precision(record.scrub_timestamp);
  keep_stored_precision(record.pqc_completed_at);
  record.daskor_row_hash = directory::row_hash_key(record);
  return {};
}

// The row under the record's key_id is the record pending its
// post-quantum half (`stored_hash` is the hash of the record without it),
// which the record carries, its caller having found it to verify: the row
// takes the half and the key it was made with, under the guard of its
// pqc_completed_at, so that one completer wins. False when the row is not
// that record, or was completed meanwhile.
db::DbResult<bool> complete_pending_key(db::Db& db, const KeyRecord& record, const std::string& stored_hash) {
  if (!record.scrub_signature_pqc || !record.pqc_completed_at || !record.pubkey_ml_dsa_65_base64) return false;
  KeyRecord pending = record;
  pending.pubkey_ml_dsa_65_base64.reset();
  pending.scrub_signature_pqc.reset();
  pending.pqc_completed_at.reset();
  if (directory::row_hash_key(pending) != stored_hash) return false;
  db::SqlValues values(db::SqlValues::Times::microseconds);
  values.text(*record.pubkey_ml_dsa_65_base64);
  values.text(*record.scrub_signature_pqc);
  values.instant(*record.pqc_completed_at);
  values.text(record.daskor_row_hash);
  values.text(record.key_id);
  values.text(stored_hash);
  auto stamped = db.execute(
      "UPDATE vistrel.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, pqc_completed_at = "
      "$3, daskor_row_hash = $4 WHERE key_id = $5 AND daskor_row_hash = $6 AND pqc_completed_at IS NULL",
      values);
  if (!stamped) return common::make_unexpected(std::move(stamped).error());
  return *stamped == 1;
}

FederationError key_conflict(const std::string& key_id, const std::string& stored, const std::string& given) {
  return conflict(
      fmt::format("key_id {} already exists with different content (the row's daskor_row_hash {}, the "
                  "record's {})",
                  key_id, stored, given));
}

// The columns a key row records of where it came from (from_anchor,
// given_by, given_on_grant, registered_under, identity_bound_elsewhere), in
// that order.
void bind_provenance(db::SqlValues& values, const KeyProvenance& provenance) {
  values.boolean(provenance.from_anchor);
  values.optional_text(provenance.given_by);
  values.boolean(provenance.given_on_grant);
  values.optional_text(provenance.registered_under);
  values.boolean(provenance.identity_bound_elsewhere);
}

// What a key write finds of the row under its key id: its hash and where
// it came from.
struct StoredProvenance {
  std::string row_hash;
  directory::KeyStandingFacts facts;
};

db::DbResult<std::optional<StoredProvenance>> stored_provenance(db::Db& db, const std::string& key_id) {
  db::SqlValues key;
  key.text(key_id);
  return db.query_optional<StoredProvenance>(
      "SELECT daskor_row_hash, from_anchor, given_by, given_on_grant FROM vistrel.federation_keys WHERE key_id = $1",
      key, [](db::DbRow& r) -> db::DbResult<StoredProvenance> {
        StoredProvenance out;
        auto hash = r.text("daskor_row_hash");
        if (!hash) return common::make_unexpected(std::move(hash).error());
        out.row_hash = std::move(*hash);
        auto anchored = r.boolean("from_anchor");
        if (!anchored) return common::make_unexpected(std::move(anchored).error());
        out.facts.from_anchor = *anchored;
        auto given_by = r.optional_text("given_by");
        if (!given_by) return common::make_unexpected(std::move(given_by).error());
        out.facts.given_by = std::move(*given_by);
        auto on_grant = r.boolean("given_on_grant");
        if (!on_grant) return common::make_unexpected(std::move(on_grant).error());
        out.facts.given_on_grant = *on_grant;
        return out;
      });
}

// The row of this very record takes the provenance of a source that
// outranks its own: the operator's put of a stranger's row confirms it (an
// upgrade's mark on it goes too). False when the row changed meanwhile.
db::DbResult<bool> confirm_provenance(db::Db& db, const std::string& key_id, const std::string& row_hash,
                                      const KeyProvenance& provenance) {
  db::SqlValues values;
  values.boolean(provenance.from_anchor);
  values.optional_text(provenance.given_by);
  values.boolean(provenance.given_on_grant);
  values.text(key_id);
  values.text(row_hash);
  auto set = db.execute(
      "UPDATE vistrel.federation_keys SET from_anchor = $1, given_by = $2, given_on_grant = $3, "
      "standing_lost_at_upgrade = FALSE WHERE key_id = $4 AND daskor_row_hash = $5",
      values);
  if (!set) return common::make_unexpected(std::move(set).error());
  return *set == 1;
}

DirectoryTask<std::vector<KeyRecord>> keys_where(std::shared_ptr<db::DbLane> lane, std::string_view operation,
                                                 std::string_view column, std::string value) {
  auto body = [sql = fmt::format("SELECT {} FROM vistrel.federation_keys WHERE {} = $1 ORDER BY key_id",
                                 db::select_list<KeyRecord>(), column),
               value = std::move(value)](db::Db& db) {
    db::SqlValues values;
    values.text(value);
    return db.query_list<KeyRecord>(sql, values);
  };
  co_return co_await lane->run(std::move(body), db_failure(operation));
}

}  // namespace

DirectoryTask<void> StoreDirectory::put_public_key(KeyRecord record) {
  auto stored = co_await put_public_key_if_new(std::move(record));
  if (!stored) co_return failure<void>(std::move(stored).error());
  co_return DirectoryResult<void>{};
}

DirectoryTask<bool> StoreDirectory::put_public_key_if_new(KeyRecord record, KeyAdmission admit) {
  const std::string key_id = record.key_id;
  auto put = co_await put_key_row(std::move(record), std::move(admit), KeyProvenance{});
  if (!put) co_return failure<bool>(std::move(put).error());
  if (put->outcome == KeyPut::Outcome::different)
    co_return failure<bool>(key_conflict(key_id, put->stored_hash, put->row_hash));
  co_return put->outcome == KeyPut::Outcome::inserted || put->outcome == KeyPut::Outcome::completed;
}

DirectoryTask<StoreDirectory::KeyPut> StoreDirectory::put_key_row(KeyRecord record, KeyAdmission admit,
                                                                  KeyProvenance provenance) {
  return put_key_row(std::move(record), std::move(admit), KeyGivingQuestion{},
                     [provenance = std::move(provenance)](const KeyGivingFacts&) { return provenance; });
}

namespace {

// What `question` asks of the rows, read on the write's connection.
db::DbResult<StoreDirectory::KeyGivingFacts> key_giving_facts(db::Db& db,
                                                               const StoreDirectory::KeyGivingQuestion& question,
                                                               const std::string& key_id) {
  StoreDirectory::KeyGivingFacts facts;
  if (question.giver) {
    auto grant = trust_row_on(db, *question.giver);
    if (!grant) return common::make_unexpected(std::move(grant).error());
    facts.giver_grant = std::move(*grant);
  }
  if (!question.identity) return facts;
  const auto& identity = *question.identity;
  auto binders = identity_binders_on(db, identity.type, identity.ref, identity.limit);
  if (!binders) return common::make_unexpected(std::move(binders).error());
  facts.identity_binders = std::move(*binders);
  // The chains only where another row names the identity: most
  // registrations name one no row names yet.
  std::vector<std::string> seeds;
  for (const auto& binder : facts.identity_binders)
    if (binder.key.key_id != key_id) seeds.push_back(binder.key.key_id);
  if (seeds.empty()) return facts;
  seeds.push_back(identity.registrar);
  auto chains = signing_chains_on(db, seeds);
  if (!chains) return common::make_unexpected(std::move(chains).error());
  facts.chains = std::move(*chains);
  return facts;
}

}  // namespace

DirectoryTask<StoreDirectory::KeyPut> StoreDirectory::put_key_row(KeyRecord record, KeyAdmission admit,
                                                                  KeyGivingQuestion question, KeyProvenanceRule rule) {
  if (auto made = key_row_of(record, admit); !made) co_return failure<KeyPut>(std::move(made).error());
  auto values = bound_row(record);
  if (!values) co_return failure<KeyPut>(std::move(values).error());
  const std::string key_id = record.key_id;
  const std::string row_hash = record.daskor_row_hash;
  // The conflict clause makes two engines storing one key agree; the stored
  // row hash then tells a repeat from other content under the same key_id.
  auto body = [key_id, row_hash, record = std::move(record), question = std::move(question), rule = std::move(rule),
               values = std::move(*values)](db::Db& db) -> db::DbResult<KeyPut> {
    static const std::string insert =
        record_insert_sql<KeyRecord>(kKeysTable, {"from_anchor", "given_by", "given_on_grant", "registered_under",
                                                  "identity_bound_elsewhere"}) +
        " ON CONFLICT (key_id) DO NOTHING";
    auto facts = key_giving_facts(db, question, key_id);
    if (!facts) return common::make_unexpected(std::move(facts).error());
    KeyPut put{KeyPut::Outcome::inserted, row_hash, {}, true, rule(*facts)};
    const KeyProvenance& provenance = put.provenance;
    db::SqlValues row = values;
    bind_provenance(row, provenance);
    auto inserted = db.execute(insert, row);
    if (!inserted) return common::make_unexpected(std::move(inserted).error());
    if (*inserted == 1) return put;
    auto stored = stored_provenance(db, key_id);
    if (!stored) return common::make_unexpected(std::move(stored).error());
    if (*stored && (*stored)->row_hash != row_hash) {
      auto completed = complete_pending_key(db, record, (*stored)->row_hash);
      if (!completed) return common::make_unexpected(std::move(completed).error());
      if (*completed) {
        put.outcome = KeyPut::Outcome::completed;
        return put;
      }
      put.outcome = KeyPut::Outcome::different;
      put.stored_hash = std::move((*stored)->row_hash);
      put.stored_from_anchor = (*stored)->facts.from_anchor;
      return put;
    }
    if (auto mended = mend_key_documents(db, record); !mended)
      return common::make_unexpected(std::move(mended).error());
    put.outcome = KeyPut::Outcome::same;
    if (*stored && provenance.outranks((*stored)->facts)) {
      auto confirmed = confirm_provenance(db, key_id, row_hash, provenance);
      if (!confirmed) return common::make_unexpected(std::move(confirmed).error());
      if (*confirmed) put.outcome = KeyPut::Outcome::confirmed;
    }
    return put;
  };
  co_return co_await lane_->run(std::move(body), db_failure("insert federation_keys"));
}

DirectoryTask<StoreDirectory::KeyReplacement> StoreDirectory::replace_public_key(KeyRecord record, KeyAdmission admit,
                                                                                 KeyProvenance provenance,
                                                                                 std::optional<std::string> only_over) {
  static constexpr std::string_view operation = "replace_public_key";
  if (auto made = key_row_of(record, admit); !made) co_return failure<KeyReplacement>(std::move(made).error());
  // The row is locked while it is compared and overwritten, so of two
  // replacements the second sees the first one's row; every row naming the
  // key keeps naming it, as the key_id stays.
  auto body = [record = std::move(record), provenance, only_over = std::move(only_over)](db::Db& db) {
    auto step = [&db](std::string_view pg_step) { return step_prefix(db.dialect(), operation, pg_step); };
    return in_stepped_transaction(
        db, operation, "begin tx", "commit tx", [&](db::Db& tx) -> DirectoryResult<KeyReplacement> {
          auto stored = stored_key_hash(tx, record.key_id, true);
          if (!stored) return failure<KeyReplacement>(db_failure(step("replace_public_key row"), stored.error()));
          KeyReplacement done{KeyReplacement::Outcome::inserted, record.daskor_row_hash, std::nullopt};
          if (*stored && **stored == record.daskor_row_hash) {
            if (auto mended = mend_key_documents(tx, record); !mended)
              return failure<KeyReplacement>(db_failure(step("replace_public_key mend"), mended.error()));
            done.outcome = KeyReplacement::Outcome::same;
            return done;
          }
          // A replacement of one row only: another writer changed it since
          // it was read, and the caller judges the row anew.
          if (only_over && (!*stored || **stored != *only_over)) {
            done.outcome = KeyReplacement::Outcome::moved;
            return done;
          }
          auto values = bound_row(record);
          if (!values) return failure<KeyReplacement>(std::move(values).error());
          // The record takes the row's place whole: a bare row add_peer_record
          // wrote is a record of the operator's now, however bare it is.
          values->boolean(false);
          bind_provenance(*values, provenance);
          values->boolean(false);
          auto written = tx.execute(record_upsert_sql<KeyRecord>(kKeysTable, "key_id",
                                                                 {"bare_peer_row", "from_anchor", "given_by",
                                                                  "given_on_grant", "registered_under",
                                                                  "identity_bound_elsewhere", "standing_lost_at_upgrade"}),
                                    *values);
          if (!written)
            return failure<KeyReplacement>(db_failure(step("replace_public_key federation_keys"), written.error()));
          if (*stored) {
            done.outcome = KeyReplacement::Outcome::replaced;
            done.replaced_hash = std::move(**stored);
          }
          return done;
        });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::optional<KeyRecord>> StoreDirectory::lookup_public_key(std::string key_id) {
  // The hottest read of the directory (every verification starts here): its
  // text is built once.
  static const std::string sql =
      fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1", db::select_list<KeyRecord>());
  auto body = [key_id = std::move(key_id)](db::Db& db) {
    db::SqlValues values;
    values.text(key_id);
    return db.query_optional<KeyRecord>(sql, values);
  };
  co_return co_await lane_->run(std::move(body), db_failure("lookup federation_keys"));
}

db::DbResult<std::optional<SigningKey>> dirrows::signing_key_on(db::Db& db, const std::string& key_id) {
  // One statement: the key and its revocations as of one snapshot. Every
  // write of a signed attestation reads it in its trip, and planning it
  // (the row and the revocations' subquery) took PostgreSQL some three times
  // as long as running it: each connection plans it once.
  static const std::string sql =
      fmt::format("SELECT {} FROM vistrel.federation_keys WHERE key_id = $1", signing_key_columns());
  db::SqlValues values;
  values.text(key_id);
  return db.query_optional_kept<SigningKey>("signing_key", sql, values, &read_signing_key);
}

std::string dirrows::signing_key_columns() {
  // The revocations that count on their own, and those a peer signed of a
  // key it gave, which count while it holds a trust grant (its row's
  // grant, read beside them); the giver's grant as its row holds it. A row
  // no peer gave (the operator's, and most a verification reads) has no
  // giver to read and no revocation counting on one: those subqueries run
  // only where given_by names a giver, as they would find nothing else.
  return fmt::format(
      "{0}, bare_peer_row, from_anchor, given_by, given_on_grant, registered_under, identity_bound_elsewhere, "
      "standing_lost_at_upgrade, CASE WHEN vistrel.federation_keys.given_by IS NULL THEN NULL ELSE (SELECT "
      "g.trusted_by FROM vistrel.federation_keys g WHERE g.key_id = vistrel.federation_keys.given_by) END AS "
      "giver_trusted_by, CASE WHEN vistrel.federation_keys.given_by IS NULL THEN NULL ELSE (SELECT g.expires_at "
      "FROM vistrel.federation_keys g WHERE g.key_id = vistrel.federation_keys.given_by) END AS "
      "giver_grant_expires_at, (SELECT min(r.effective_at) FROM vistrel.federation_revocations r WHERE "
      "r.revoked_key_id = vistrel.federation_keys.key_id AND r.admitted IS NOT FALSE AND r.counts_on_grant_of IS "
      "NULL) AS revoked_from, CASE WHEN vistrel.federation_keys.given_by IS NULL THEN NULL ELSE (SELECT "
      "min(r.effective_at) FROM vistrel.federation_revocations r WHERE r.revoked_key_id = "
      "vistrel.federation_keys.key_id AND r.admitted IS NOT FALSE AND r.counts_on_grant_of = "
      "vistrel.federation_keys.given_by) END AS revoked_on_grant_from",
      db::select_list<KeyRecord>());
}

db::DbResult<SigningKey> dirrows::read_signing_key(db::DbRow& r) {
  auto key = r.record<KeyRecord>();
  if (!key) return common::make_unexpected(std::move(key).error());
  SigningKey out;
  out.key = std::move(*key);
  for (auto [column, slot] : {std::pair{"revoked_from", &out.revoked_from},
                              std::pair{"revoked_on_grant_from", &out.revoked_on_grant_from}}) {
    auto at = r.optional_time(column);
    if (!at) return common::make_unexpected(std::move(at).error());
    *slot = *at;
  }
  for (auto [column, slot] :
       {std::pair{"bare_peer_row", &out.bare_peer_row}, std::pair{"from_anchor", &out.from_anchor},
        std::pair{"given_on_grant", &out.given_on_grant},
        std::pair{"identity_bound_elsewhere", &out.identity_bound_elsewhere},
        std::pair{"standing_lost_at_upgrade", &out.standing_lost_at_upgrade}}) {
    auto flag = r.boolean(column);
    if (!flag) return common::make_unexpected(std::move(flag).error());
    *slot = *flag;
  }
  for (auto [column, slot] : {std::pair{"given_by", &out.given_by}, std::pair{"registered_under", &out.registered_under}}) {
    auto text = r.optional_text(column);
    if (!text) return common::make_unexpected(std::move(text).error());
    *slot = std::move(*text);
  }
  out.registrar_vouches = directory::registered_by_signature(out.key);
  auto trusted_by = r.optional_text("giver_trusted_by");
  if (!trusted_by) return common::make_unexpected(std::move(trusted_by).error());
  if (*trusted_by) {
    auto expires = r.optional_time("giver_grant_expires_at");
    if (!expires) return common::make_unexpected(std::move(expires).error());
    out.giver_grant = directory::GrantTerm{*expires};
  }
  return out;
}

namespace {

// " WHERE key_id ..." of `key_ids` over the column `column`, bound in `values`.
std::string key_ids_among(db::Db& db, db::SqlValues& values, std::string_view column,
                          const std::vector<std::string>& key_ids) {
  const std::string list = values.text_list(key_ids);
  return db.dialect() == db::SqlDialect::postgres
             ? fmt::format("{} = ANY({}::text[])", column, list)
             : fmt::format("{} IN (SELECT value FROM json_each({}))", column, list);
}

}  // namespace

db::DbResult<std::vector<SigningKey>> signing_keys_on(db::Db& db,
                                                      const std::optional<std::vector<std::string>>& key_ids) {
  db::SqlValues values;
  std::string where;
  if (key_ids) where = " WHERE " + key_ids_among(db, values, "key_id", *key_ids);
  return db.query_list<SigningKey>(
      fmt::format("SELECT {} FROM vistrel.federation_keys{} ORDER BY key_id", signing_key_columns(), where), values,
      &read_signing_key);
}

db::DbResult<std::vector<SigningKey>> signing_chains_on(db::Db& db, const std::vector<std::string>& key_ids) {
  if (key_ids.empty()) return std::vector<SigningKey>{};
  db::SqlValues values;
  const std::string seeds = key_ids_among(db, values, "key_id", key_ids);
  // Each link names the next by its signer; a cycle ends at the depth bound.
  return db.query_list<SigningKey>(
      fmt::format("WITH RECURSIVE chain(key_id, depth) AS (SELECT key_id, 0 FROM vistrel.federation_keys WHERE {} "
                  "UNION SELECT k.scrub_key_id, c.depth + 1 FROM chain c JOIN vistrel.federation_keys k ON k.key_id = "
                  "c.key_id WHERE k.scrub_key_id <> k.key_id AND c.depth < {}) SELECT {} FROM vistrel.federation_keys "
                  "WHERE key_id IN (SELECT key_id FROM chain) ORDER BY key_id",
                  seeds, directory::kMaxBindingLinks, signing_key_columns()),
      values, &read_signing_key);
}

ingest::SignerKeyRow signer_key_row(const SigningKey& signing, const directory::KeyLinkLookup& chain,
                                    const common::UtcTime& now) {
  const KeyRecord& key = signing.key;
  ingest::SignerKeyRow row;
  row.pubkey_ed25519_base64 = key.pubkey_ed25519_base64;
  row.valid_from = directory::key_validity_start(key, signing.bare_peer_row);
  row.valid_until = key.valid_until;
  row.revoked_from = signing.revoked_from_at(now);
  row.identity_type = key.identity_type;
  row.identity_ref = key.identity_ref;
  const auto binding = directory::judge_binding(key.key_id, chain, directory::JudgedAt::at_use(now));
  // A key not in force verifies nothing: its standing says so, not this.
  row.speaks_for_identity = binding.speaks || binding.refusal == directory::Binding::Refusal::not_in_force;
  if (!row.speaks_for_identity) row.speaks_for_nothing_because = binding.text();
  return row;
}

DirectoryTask<std::optional<SigningKey>> StoreDirectory::lookup_signing_key(std::string key_id) {
  // One trip to the lane.
  auto body = [key_id = std::move(key_id)](db::Db& db) { return signing_key_on(db, key_id); };
  co_return co_await lane_->run(std::move(body), db_failure("lookup federation_keys"));
}

DirectoryTask<std::vector<SigningKey>> StoreDirectory::lookup_signing_chain(std::string key_id) {
  auto body = [key_id = std::move(key_id)](db::Db& db) {
    return signing_chains_on(db, std::vector<std::string>{key_id});
  };
  co_return co_await lane_->run(std::move(body), db_failure("lookup federation_keys chain"));
}

DirectoryTask<std::vector<SigningKey>> StoreDirectory::list_standing_lost_at_upgrade() {
  auto body = [](db::Db& db) {
    return db.query_list<SigningKey>(
        fmt::format("SELECT {} FROM vistrel.federation_keys WHERE standing_lost_at_upgrade = TRUE ORDER BY key_id",
                    signing_key_columns()),
        db::SqlValues(), &read_signing_key);
  };
  co_return co_await lane_->run(std::move(body), db_failure("list_standing_lost_at_upgrade"));
}

DirectoryTask<void> StoreDirectory::settle_standing_lost_at_upgrade(std::vector<std::string> restored) {
  constexpr std::string_view operation = "settle_standing_lost_at_upgrade";
  auto body = [restored = std::move(restored), operation](db::Db& db) {
    return in_transaction(db, operation, [&](db::Db& t) -> DirectoryResult<void> {
      if (!restored.empty()) {
        db::SqlValues values;
        const std::string among = key_ids_among(t, values, "key_id", restored);
        if (auto set = t.execute(fmt::format("UPDATE vistrel.federation_keys SET from_anchor = TRUE WHERE "
                                             "standing_lost_at_upgrade AND {}",
                                             among),
                                 values);
            !set)
          return failure<void>(db_failure(operation, set.error()));
      }
      if (auto cleared = t.execute(
              "UPDATE vistrel.federation_keys SET standing_lost_at_upgrade = FALSE WHERE standing_lost_at_upgrade = TRUE",
              db::SqlValues());
          !cleared)
        return failure<void>(db_failure(operation, cleared.error()));
      return {};
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

db::DbResult<std::vector<SigningKey>> dirrows::identity_binders_on(db::Db& db, const std::string& identity_type,
                                                                  const std::string& identity_ref,
                                                                  std::uint32_t limit) {
  // The type is compared as an expression, not as the bare parameter:
  // SQLite weighs a partial index over identity_type (the accord holders')
  // against a bare parameter's value, and so prepares the statement again
  // whenever another value is bound, which cost a registration's write more
  // than the rest of its check. The identity index serves it alike.
  static const std::string sql = fmt::format(
      "SELECT {} FROM vistrel.federation_keys WHERE identity_type = CAST($1 AS TEXT) AND identity_ref = $2 ORDER BY "
      "from_anchor DESC, key_id LIMIT $3",
      signing_key_columns());
  db::SqlValues values;
  values.text(identity_type);
  values.text(identity_ref);
  values.int64(limit);
  return db.query_list<SigningKey>(sql, values, &read_signing_key);
}

DirectoryTask<std::vector<SigningKey>> StoreDirectory::keys_naming_identity(std::string identity_type,
                                                                          std::string identity_ref,
                                                                          std::uint32_t limit) {
  auto body = [type = std::move(identity_type), ref = std::move(identity_ref), limit](db::Db& db) {
    return identity_binders_on(db, type, ref, limit);
  };
  co_return co_await lane_->run(std::move(body), db_failure("keys_naming_identity"));
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::lookup_keys_for_identity(std::string identity_ref) {
  return keys_where(lane_, "lookup_keys_for_identity", "identity_ref", std::move(identity_ref));
}

DirectoryTask<std::vector<KeyRecord>> StoreDirectory::list_keys_by_identity_type(std::string identity_type) {
  return keys_where(lane_, "list_keys_by_identity_type", "identity_type", std::move(identity_type));
}

// ---------------------------------------------------------------------------
// The paged listing.

namespace {

// The member `field` of a JSON column as text, written as the expression
// index over peer policies has it, so that the planner can use that index.
std::string json_member_text(db::SqlDialect dialect, std::string_view column, std::string_view field) {
  if (dialect == db::SqlDialect::postgres) return fmt::format("{}->>'{}'", column, field);
  return fmt::format("json_extract({}, '$.{}')", column, field);
}

// Every value is bound; the flags only choose between two fixed texts.
std::vector<std::string> key_filter_conditions(const read::FederationKeyFilter& f, db::SqlValues& values,
                                               db::SqlDialect dialect) {
  std::vector<std::string> c;
  if (f.agent_id_hash)
    c.push_back(fmt::format("(identity_type = 'agent' AND identity_ref = {})", values.text(*f.agent_id_hash)));
  if (f.algorithm) c.push_back(fmt::format("algorithm = {}", values.text(*f.algorithm)));
  if (f.revoked)
    c.push_back(fmt::format(
        "{} (SELECT 1 FROM vistrel.federation_revocations r WHERE r.revoked_key_id = vistrel.federation_keys.key_id "
        "AND {})",
        *f.revoked ? "EXISTS" : "NOT EXISTS", revocation_counts(dialect)));
  if (f.pqc_completed) c.emplace_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (f.cohort_scope) {
    const std::string scope = values.text(*f.cohort_scope);
    c.push_back(fmt::format(
        "EXISTS (SELECT 1 FROM vistrel.federation_peer_metadata pm WHERE pm.key_id = vistrel.federation_keys.key_id "
        "AND pm.removed_at IS NULL AND {} = {})",
        json_member_text(dialect, "pm.policy_blob", "cohort_scope"), scope));
  }
  return c;
}

}  // namespace

common::Task<ScopedRead<read::FederationKeyListPage>> StoreDirectory::list_federation_keys_page(
    read::FederationKeyFilter filter, std::optional<read::FederationKeyCursor> cursor, std::int64_t limit,
    std::optional<std::string> caller) {
  auto read = [filter = std::move(filter), cursor = std::move(cursor)](
                  db::Db& db, std::size_t n) -> ScopedRead<read::FederationKeyListPage> {
    db::SqlValues values;
    auto conditions = key_filter_conditions(filter, values, db.dialect());
    if (auto k = keyset_condition(conditions, values, db.dialect(), cursor, kKeyListing); !k)
      return common::make_unexpected(std::move(k).error());
    auto rows = listing_rows<KeyRecord>(db, kKeyListing, conditions, values, n);
    if (!rows) return common::make_unexpected(std::move(rows).error());
    return read::federation_key_page(std::move(*rows), n);
  };
  return unscoped_listing<read::FederationKeyListPage>(listing_lane_, kKeyListing, std::move(caller), limit,
                                                       std::move(read));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
