// Goals and peers on the store's lane.
//
// Every write whose outcome depends on a row already stored (a goal's content
// check, its retirement, a peer's metadata change or removal) runs in one
// body, and on PostgreSQL, where several engines may share the database,
// locks the row it reads first: of two engines racing on one row, the second
// sees the first one's outcome. SQLite's one lane runs each body alone. What
// a retirement, a change or a removal may do is the caller's decision (the
// engine's directory service), asked inside that body over the locked row.
#include <functional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/display_text.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "store_directory_rows.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {
using namespace dirrows;

namespace directory_goals_peers {

using directory::KeyRecord;
using directory::PeerMetadataRow;
using groups::Goal;

// ---------------------------------------------------------------------------
// Goals.

constexpr std::string_view kGoalColumns =
    "goal_id::text AS goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at";

db::DbError goal_decode_error(std::string_view column, std::string detail) {
  return db::DbError::Decode{std::string(column), fmt::format("decode column {}: {}", column, detail)};
}

// A cohort goal's row without its cohort, which only a write past the
// table's CHECK leaves; each dialect's reader has its own words for it.
db::DbError cohort_without_id(db::SqlDialect dialect) {
  return db::DbError::Decode{"scope_cohort_id",
                             dialect == db::SqlDialect::sqlite
                                 ? "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"
                                 : "scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"};
}

db::DbResult<Goal> read_goal(db::DbRow& row, db::SqlDialect dialect) {
  Goal g;
  auto id = row.text("goal_id");
  if (!id) return common::make_unexpected(std::move(id).error());
  auto uuid = common::parse_uuid(*id);
  if (!uuid) return common::make_unexpected(goal_decode_error("goal_id", uuid.error().message()));
  g.goal_id = *uuid;
  auto kind = row.text("scope_kind");
  if (!kind) return common::make_unexpected(std::move(kind).error());
  auto cohort = row.optional_text("scope_cohort_id");
  if (!cohort) return common::make_unexpected(std::move(cohort).error());
  if (*kind == "federation") {
    g.scope = groups::FederationScope{};
  } else if (*kind == "single_declarer") {
    g.scope = groups::SingleDeclarerScope{};
  } else if (*kind == "cohort") {
    if (!*cohort) return common::make_unexpected(cohort_without_id(dialect));
    g.scope = groups::CohortScope{std::move(**cohort)};
  } else {
    return common::make_unexpected(goal_decode_error("scope_kind", fmt::format("unknown scope_kind: {}", *kind)));
  }
  auto dimension = row.text("meta_dimension");
  if (!dimension) return common::make_unexpected(std::move(dimension).error());
  auto m1 = common::json::enum_from_name<groups::M1Dimension>(*dimension);
  if (!m1)
    return common::make_unexpected(
        goal_decode_error("meta_dimension", fmt::format("unknown meta_dimension: {}", *dimension)));
  g.meta_goal_alignment.dimension = *m1;
  auto rationale = row.text("meta_rationale");
  if (!rationale) return common::make_unexpected(std::move(rationale).error());
  g.meta_goal_alignment.rationale = std::move(*rationale);
  auto no_deliberation = row.is_null("meta_deliberation");
  if (!no_deliberation) return common::make_unexpected(std::move(no_deliberation).error());
  if (!*no_deliberation) {
    auto deliberation = row.json("meta_deliberation");
    if (!deliberation) return common::make_unexpected(std::move(deliberation).error());
    if (!deliberation->empty()) {
      auto ref = common::json::from_text<groups::DeliberationRef>(*deliberation);
      if (!ref) return common::make_unexpected(goal_decode_error("meta_deliberation", ref.error().to_string()));
      g.meta_goal_alignment.deliberation_ref = std::move(*ref);
    }
  }
  auto declared_by = row.text("declared_by_key_id");
  if (!declared_by) return common::make_unexpected(std::move(declared_by).error());
  g.declared_by_key_id = std::move(*declared_by);
  auto declared_at = row.time("declared_at");
  if (!declared_at) return common::make_unexpected(std::move(declared_at).error());
  g.declared_at = *declared_at;
  auto text = row.text("goal_text");
  if (!text) return common::make_unexpected(std::move(text).error());
  g.goal_text = std::move(*text);
  auto retired = row.optional_time("retired_at");
  if (!retired) return common::make_unexpected(std::move(retired).error());
  g.retired_at = *retired;
  return g;
}

// read_goal as a query's row mapping over `db`.
auto goal_reader(const db::Db& db) {
  return [dialect = db.dialect()](db::DbRow& row) { return read_goal(row, dialect); };
}

std::string_view scope_kind_of(const groups::GoalScope& scope) {
  return common::json::Tagged<groups::GoalScope>::variants[scope.index()];
}

// The constraint a refused statement names: PostgreSQL's "... violates check
// constraint "name"", SQLite's "CHECK constraint failed: name".
std::string check_constraint_name(std::string_view cause) {
  if (auto at = cause.find("check constraint \""); at != std::string_view::npos) {
    const auto start = at + 18;
    return std::string(cause.substr(start, cause.find('"', start) - start));
  }
  if (auto at = cause.find("constraint failed: "); at != std::string_view::npos)
    return std::string(cause.substr(at + 19));
  return {};
}

// The failure text of a goal insert the database refused: a missing declarer
// and a broken CHECK are the caller's; anything else is the backend's.
FederationError goal_insert_failure(const db::DbError& e) {
  const std::string cause = db::statement_cause(e);
  if (e.violates(db::Constraint::foreign_key))
    return invalid_argument(fmt::format("FK constraint violated on put_goal: {}", cause));
  if (e.violates(db::Constraint::check))
    return invalid_argument(
        fmt::format("CHECK constraint violated on put_goal (constraint={}): {}", check_constraint_name(cause), cause));
  return backend_error(fmt::format("insert goal: {}", cause));
}

// ---------------------------------------------------------------------------
// Peers: a key row and the operator's metadata row beside it.

constexpr std::string_view kPeerColumns =
    "key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at, updated_at, "
    "daskor_row_hash";

// The metadata row as stored, read strictly: a trust word outside the four,
// a policy that is no JSON or a time that does not read fails with its own
// text; a column that cannot be read at all is Backend "<prefix>: ...".
DirectoryResult<PeerMetadataRow> read_peer(db::DbRow& row, const std::string& prefix) {
  using R = DirectoryResult<PeerMetadataRow>;
  auto failed = [&](const db::DbError& e) { return R(failure<PeerMetadataRow>(db_failure(prefix, e))); };
  auto unreadable_time = [](std::string_view column, const db::DbError& e) {
    return R(failure<PeerMetadataRow>(backend_error(fmt::format("{} parse: {}", column, e.message()))));
  };
  PeerMetadataRow p;
  auto key = row.text("key_id");
  if (!key) return failed(key.error());
  p.key_id = std::move(*key);
  auto alias = row.optional_text("alias");
  if (!alias) return failed(alias.error());
  p.alias = std::move(*alias);
  auto trust = row.text("trust");
  if (!trust) return failed(trust.error());
  auto trust_class = common::json::enum_from_name<directory::TrustClass>(*trust);
  if (!trust_class)
    return failure<PeerMetadataRow>(backend_error(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass — direct SQL write?)",
        common::debug_quoted(*trust))));
  p.trust = *trust_class;
  auto notes = row.optional_text("notes");
  if (!notes) return failed(notes.error());
  p.notes = std::move(*notes);
  auto no_policy = row.is_null("policy_blob");
  if (!no_policy) return failed(no_policy.error());
  if (!*no_policy) {
    auto policy = row.json("policy_blob");
    if (!policy) return failed(policy.error());
    auto parsed = common::json::parse(*policy);
    if (!parsed)
      return failure<PeerMetadataRow>(
          backend_error(fmt::format("policy_blob JSON decode: {}", parsed.error().to_string())));
    p.policy_blob = std::move(*parsed);
  }
  auto transport = row.optional_text("transport_identity");
  if (!transport) return failed(transport.error());
  p.transport_identity = std::move(*transport);
  auto inserted_at = row.time("inserted_at");
  if (!inserted_at) return unreadable_time("inserted_at", inserted_at.error());
  p.inserted_at = *inserted_at;
  auto removed = row.optional_time("removed_at");
  if (!removed) return unreadable_time("removed_at", removed.error());
  p.removed_at = *removed;
  auto updated = row.time("updated_at");
  if (!updated) return unreadable_time("updated_at", updated.error());
  p.updated_at = *updated;
  auto hash = row.text("daskor_row_hash");
  if (!hash) return failed(hash.error());
  p.daskor_row_hash = std::move(*hash);
  return p;
}

// The live metadata row of `key_id`, if any, locked for the rest of the
// transaction when `lock` asks and the dialect needs it; a failed statement
// is Backend "<prefix>: ...".
DirectoryResult<std::optional<PeerMetadataRow>> find_live_peer(db::Db& db, const std::string& prefix,
                                                               const std::string& key_id, bool lock) {
  // Built once rather than on every read: the read itself costs little more.
  static const std::string select = fmt::format(
      "SELECT {} FROM vistrel.federation_peer_metadata WHERE key_id = $1 AND removed_at IS NULL", kPeerColumns);
  static const std::string select_locked = select + std::string(row_lock_clause(db::SqlDialect::postgres));
  db::SqlValues values;
  values.text(key_id);
  std::optional<DirectoryResult<PeerMetadataRow>> read;
  auto ran = db.query(lock && db.dialect() == db::SqlDialect::postgres ? select_locked : select, values,
                      [&](db::DbRow& row) -> db::DbResult<bool> {
                        read.emplace(read_peer(row, prefix));
                        return false;
                      });
  if (!ran) return failure<std::optional<PeerMetadataRow>>(db_failure(prefix, ran.error()));
  if (!read) return std::optional<PeerMetadataRow>();
  if (!*read) return failure<std::optional<PeerMetadataRow>>(std::move(*read).error());
  return std::optional<PeerMetadataRow>(std::move(**read));
}

// Whether `key_id` has a metadata row and whether it is live, the row locked
// for the rest of the transaction where the dialect needs it: of two engines
// changing one peer, the second reads the first one's outcome.
enum class PeerState { none, live, removed };
DirectoryResult<PeerState> lock_peer(db::Db& db, const std::string& prefix, const std::string& key_id) {
  db::SqlValues values;
  values.text(key_id);
  auto live = db.query_optional<bool>(
      fmt::format("SELECT removed_at IS NULL AS live FROM vistrel.federation_peer_metadata WHERE key_id = $1{}",
                  row_lock_clause(db.dialect())),
      values, [](db::DbRow& r) { return r.boolean("live"); });
  if (!live) return failure<PeerState>(db_failure(prefix, live.error()));
  if (!*live) return PeerState::none;
  return **live ? PeerState::live : PeerState::removed;
}

// The columns a change may write, from the caller's row; the key, its
// transport identity and the times of its life stay as stored.
void take_changeable(PeerMetadataRow& row, PeerMetadataRow changed) {
  row.alias = std::move(changed.alias);
  row.trust = changed.trust;
  row.notes = std::move(changed.notes);
  row.policy_blob = std::move(changed.policy_blob);
}

// The key row and the metadata row a new peer is written with. The
// operator's row carries no signature: its classical half is empty and it
// has no post-quantum half, so it never verifies as signed and no completion
// of this engine's own rows ever picks it up.
struct PeerRows {
  KeyRecord key;
  PeerMetadataRow meta;
};

// Why the peer may not be written, from its arguments alone (the payload's
// own checks, its texts, its Ed25519 key), or its rows.
DirectoryResult<PeerRows> new_peer_rows(directory::AddPeerRecordPayload payload) {
  if (auto valid = payload.validate(); !valid) return failure<PeerRows>(std::move(valid).error());
  if (auto refused = refused_texts(payload)) return failure<PeerRows>(std::move(*refused));
  // The same rule as every key row: a key that is no usable Ed25519 point
  // never enters the directory.
  if (auto parsed = parse_ed25519_public_key(payload.pubkey_ed25519_base64); !parsed)
    return failure<PeerRows>(std::move(parsed).error());
  const auto now = stored_now();
  PeerRows rows;
  KeyRecord& key = rows.key;
  key = directory::operator_peer_key_row(payload.key_id, std::move(payload.pubkey_ed25519_base64),
                                         std::move(payload.identity_type), now);
  key.daskor_row_hash = directory::row_hash_key(key);
  PeerMetadataRow& meta = rows.meta;
  meta.key_id = std::move(payload.key_id);
  meta.transport_identity = std::move(payload.transport_identity);
  meta.inserted_at = now;
  meta.updated_at = now;
  meta.daskor_row_hash = directory::row_hash_peer_metadata(meta);
  return rows;
}

constexpr std::string_view kAddPeer = "add_peer_record";

// The peer's rows inside the caller's transaction: its key row (the same
// key again is no change, another under its key_id a Conflict), then its
// metadata row, new or revived from a soft removal (a live one with the
// same transport identity is no change).
DirectoryResult<void> add_peer_on(db::Db& tx, const PeerRows& rows) {
  auto step = [&tx](std::string_view pg_step) { return step_prefix(tx.dialect(), kAddPeer, pg_step); };
  const KeyRecord& key = rows.key;
  const PeerMetadataRow& meta = rows.meta;
  auto key_values = bound_row(key);
  if (!key_values) return failure<void>(std::move(key_values).error());
  // The row records that this wrote it: the one row whose post-quantum half
  // the operator gives unsigned (a key row already stored keeps what it is).
  key_values->boolean(true);
  if (auto written = tx.execute(record_insert_sql<KeyRecord>(kKeysTable, {"bare_peer_row"}) +
                                    " ON CONFLICT (key_id) DO NOTHING",
                                *key_values);
      !written)
    return failure<void>(db_failure(step("add_peer_record federation_keys"), written.error()));
  db::SqlValues id;
  id.text(key.key_id);
  // Locks the key row: two engines adding one peer take turns from here.
  auto stored = tx.query_optional<std::string>(
      fmt::format("SELECT pubkey_ed25519_base64 FROM vistrel.federation_keys WHERE key_id = $1{}",
                  row_lock_clause(tx.dialect())),
      id, [](db::DbRow& r) { return r.text("pubkey_ed25519_base64"); });
  if (!stored) return failure<void>(db_failure(step("add_peer_record federation_keys conflict check"), stored.error()));
  if (*stored && **stored != key.pubkey_ed25519_base64)
    return failure<void>(conflict(fmt::format("key_id {} already exists with different pubkey", key.key_id)));
  struct Existing {
    std::optional<std::string> transport_identity;
    bool live = false;
  };
  auto existing = tx.query_optional<Existing>(
      "SELECT transport_identity, removed_at IS NULL AS live FROM vistrel.federation_peer_metadata WHERE "
      "key_id = $1",
      id, [](db::DbRow& r) -> db::DbResult<Existing> {
        auto transport = r.optional_text("transport_identity");
        if (!transport) return common::make_unexpected(std::move(transport).error());
        auto live = r.boolean("live");
        if (!live) return common::make_unexpected(std::move(live).error());
        return Existing{std::move(*transport), *live};
      });
  if (!existing) return failure<void>(db_failure(step("add_peer_record peer_metadata existence"), existing.error()));
  if (*existing && (*existing)->live) {
    if ((*existing)->transport_identity == meta.transport_identity) return {};
    return failure<void>(conflict(
        fmt::format("peer_metadata row for key_id {} already exists with different transport_identity", meta.key_id)));
  }
  db::SqlValues values;
  values.text(meta.key_id);
  values.optional_text(meta.transport_identity);
  values.instant(meta.inserted_at);
  values.text(meta.daskor_row_hash);
  // A soft-removed peer comes back with a fresh row: nothing of its
  // earlier life is kept.
  constexpr std::string_view kInsert =
      "INSERT INTO vistrel.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, "
      "transport_identity, removed_at, inserted_at, updated_at, daskor_row_hash) VALUES ($1, NULL, "
      "'untrusted', NULL, NULL, $2, NULL, $3, $3, $4)";
  constexpr std::string_view kRevive =
      "UPDATE vistrel.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, "
      "policy_blob = NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, "
      "daskor_row_hash = $4 WHERE key_id = $1";
  const bool fresh = !*existing;
  if (auto written = tx.execute(fresh ? kInsert : kRevive, values); !written)
    return failure<void>(db_failure(
        step(fresh ? "add_peer_record peer_metadata insert" : "add_peer_record peer_metadata re-add"), written.error()));
  return {};
}

constexpr std::string_view kUpdatePeer = "update_peer_*";

// A change of the live metadata row of `key_id` inside the caller's
// transaction: the row read and locked, changed by the caller, stored with
// its new hash and update time.
DirectoryResult<PeerMetadataRow> change_peer_on(db::Db& tx, const std::string& key_id, const PeerChange& change) {
  const std::string fetch = step_prefix(tx.dialect(), kUpdatePeer, "update_peer_* fetch");
  auto found = find_live_peer(tx, fetch, key_id, true);
  if (!found) return failure<PeerMetadataRow>(std::move(found).error());
  auto changed = change(*found ? &**found : nullptr);
  if (!changed) return changed;
  if (!*found)
    return failure<PeerMetadataRow>(
        backend_error(fmt::format("{}: a change of no live peer {} was given a row", fetch, key_id)));
  PeerMetadataRow row = std::move(**found);
  take_changeable(row, std::move(*changed));
  row.updated_at = stored_now();
  row.daskor_row_hash = directory::row_hash_peer_metadata(row);
  db::SqlValues values;
  values.text(key_id);
  values.optional_text(row.alias);
  values.text(std::string(directory::as_wire_str(row.trust)));
  values.optional_text(row.notes);
  if (row.policy_blob)
    values.json(common::json::to_text(*row.policy_blob));
  else
    values.null();
  values.instant(row.updated_at);
  values.text(row.daskor_row_hash);
  auto written = tx.execute(
      "UPDATE vistrel.federation_peer_metadata SET alias = $2, trust = $3, notes = $4, policy_blob = $5, "
      "updated_at = $6, daskor_row_hash = $7 WHERE key_id = $1",
      values);
  if (!written)
    return failure<PeerMetadataRow>(
        db_failure(step_prefix(tx.dialect(), kUpdatePeer, "update_peer_* update"), written.error()));
  return row;
}

}  // namespace directory_goals_peers

using namespace directory_goals_peers;

// ---------------------------------------------------------------------------
// Goals.

DirectoryTask<StoredGoal> StoreDirectory::put_goal(Goal goal) {
  // The hash covers the goal as it reads back.
  keep_stored_precision(goal.declared_at);
  keep_stored_precision(goal.retired_at);
  const std::string hash = groups::row_hash_goal(goal);
  const std::string goal_id = common::to_string(goal.goal_id);
  // Insert unless the goal_id is taken, then compare, in one body: two
  // engines storing the same goal both find it stored, different content
  // under one id never lands, and racing puts see a stored row, never a
  // failed insert.
  auto body = [goal = std::move(goal), goal_id, hash](db::Db& db) -> DirectoryResult<StoredGoal> {
    const auto* cohort = std::get_if<groups::CohortScope>(&goal.scope);
    db::SqlValues values;
    values.text(goal_id);
    values.text(goal.declared_by_key_id);
    values.instant(goal.declared_at);
    values.text(goal.goal_text);
    values.text(groups::collapse_whitespace(goal.goal_text));
    values.text(std::string(scope_kind_of(goal.scope)));
    values.optional_text(cohort ? std::optional(cohort->cohort_id) : std::nullopt);
    values.text(std::string(common::json::enum_name(goal.meta_goal_alignment.dimension)));
    values.text(goal.meta_goal_alignment.rationale);
    if (goal.meta_goal_alignment.deliberation_ref)
      values.json(common::json::to_text(*goal.meta_goal_alignment.deliberation_ref));
    else
      values.null();
    values.optional_instant(goal.retired_at);
    values.text(hash);
    auto written = db.execute(
        "INSERT INTO vistrel.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
        "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, "
        "daskor_row_hash) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10::json, $11, $12) ON CONFLICT "
        "(goal_id) DO NOTHING",
        values);
    if (!written) return failure<StoredGoal>(goal_insert_failure(written.error()));
    if (*written == 1) return StoredGoal::inserted;
    db::SqlValues id;
    id.text(goal_id);
    auto stored = db.query_optional<std::string>("SELECT daskor_row_hash FROM vistrel.goals WHERE goal_id = $1::uuid",
                                                 id, [](db::DbRow& r) { return r.text("daskor_row_hash"); });
    if (!stored)
      return failure<StoredGoal>(db_failure(
          db.dialect() == db::SqlDialect::sqlite ? "conflict check" : "put_goal conflict check", stored.error()));
    if (!*stored || **stored == hash) return StoredGoal::same;
    return StoredGoal::different;
  };
  co_return co_await lane_->run(std::move(body), db_failure("insert goal"));
}

DirectoryTask<std::optional<Goal>> StoreDirectory::get_goal(common::Uuid goal_id) {
  static constexpr std::string_view operation = "get_goal";
  auto body = [id = common::to_string(goal_id)](db::Db& db) {
    db::SqlValues values;
    values.text(id);
    return statement_reported(
        db.query_optional<Goal>(fmt::format("SELECT {} FROM vistrel.goals WHERE goal_id = $1::uuid", kGoalColumns),
                                values, goal_reader(db)),
        operation);
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<std::vector<Goal>> StoreDirectory::list_goals(GoalsFilter filter) {
  static constexpr std::string_view operation = "list_goals";
  auto body = [filter = std::move(filter)](db::Db& db) {
    std::vector<std::string> conditions;
    db::SqlValues values;
    if (!filter.include_retired) conditions.emplace_back("retired_at IS NULL");
    auto add = [&](std::string_view column, std::string value) {
      conditions.push_back(fmt::format("{} = {}", column, values.text(std::move(value))));
    };
    if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
    if (filter.m1_dimension) add("meta_dimension", std::string(common::json::enum_name(*filter.m1_dimension)));
    if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
    if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
    const std::string where = conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    return statement_reported(
        db.query_list<Goal>(fmt::format("SELECT {} FROM vistrel.goals {} ORDER BY {}, goal_id", kGoalColumns, where,
                                        db::sql_instant_order(db.dialect(), "declared_at")),
                            values, goal_reader(db)),
        operation);
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

DirectoryTask<void> StoreDirectory::retire_goal(common::Uuid goal_id, common::UtcTime retired_at,
                                                GoalRetirement decide) {
  static constexpr std::string_view operation = "retire_goal";
  keep_stored_precision(retired_at);
  // Read, decide, stamp and rehash in one transaction, the row locked: the
  // stored hash covers the retired_at actually stored, and a concurrent
  // retirement is decided over the row the first one left.
  auto body = [id = common::to_string(goal_id), retired_at, decide = std::move(decide)](db::Db& db) {
    const bool sqlite = db.dialect() == db::SqlDialect::sqlite;
    const std::string_view existence = sqlite ? operation : "retire_goal existence";
    const std::string_view update = sqlite ? operation : "retire_goal update";
    return transaction_reported(db, existence, update, [&](db::Db& tx) -> DirectoryResult<void> {
      db::SqlValues key;
      key.text(id);
      auto found = tx.query_optional<Goal>(fmt::format("SELECT {} FROM vistrel.goals WHERE goal_id = $1::uuid{}",
                                                       kGoalColumns, row_lock_clause(tx.dialect())),
                                           key, goal_reader(tx));
      if (!found) return failure<void>(db_failure(existence, found.error()));
      auto stamp = decide(*found);
      if (!stamp) return failure<void>(std::move(stamp).error());
      if (!*stamp) return {};
      Goal retired = std::move(**found);
      retired.retired_at = retired_at;
      db::SqlValues values;
      values.text(id);
      values.instant(retired_at);
      values.text(groups::row_hash_goal(retired));
      return statement_reported(
                 tx.execute("UPDATE vistrel.goals SET retired_at = $2, daskor_row_hash = $3 WHERE goal_id = "
                            "$1::uuid AND retired_at IS NULL",
                            values),
                 update)
          .map([](std::int64_t) {});
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

// ---------------------------------------------------------------------------
// Peers.

DirectoryTask<void> StoreDirectory::add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                                    std::string identity_type,
                                                    std::optional<std::string> transport_identity) {
  auto rows = new_peer_rows(directory::AddPeerRecordPayload{std::move(key_id), std::move(pubkey_ed25519_base64),
                                                            std::move(identity_type), std::move(transport_identity)});
  if (!rows) co_return failure<void>(std::move(rows).error());
  auto body = [rows = std::move(*rows)](db::Db& db) {
    return in_stepped_transaction(db, kAddPeer, "begin tx", "commit tx",
                                  [&](db::Db& tx) { return add_peer_on(tx, rows); });
  };
  co_return co_await lane_->run(std::move(body), db_failure(kAddPeer));
}

DirectoryTask<void> StoreDirectory::add_peers(std::vector<PeerSeed> peers) {
  std::vector<std::pair<PeerRows, std::vector<PeerChange>>> writes;
  writes.reserve(peers.size());
  for (auto& peer : peers) {
    // A refusal of one peer of many names it ("peer \"peer-b\": public_key
    // parse: ...").
    const std::string key_id = peer.peer.key_id;
    auto rows = new_peer_rows(std::move(peer.peer));
    if (!rows) {
      if (const auto* invalid = rows.error().get_if<FederationError::InvalidArgument>())
        co_return failure<void>(invalid_argument(fmt::format("peer {}: {}", common::debug_quoted(key_id), invalid->detail)));
      co_return failure<void>(std::move(rows).error());
    }
    writes.emplace_back(std::move(*rows), std::move(peer.changes));
  }
  auto body = [writes = std::move(writes)](db::Db& db) {
    return in_stepped_transaction(db, kAddPeer, "begin tx", "commit tx", [&](db::Db& tx) -> DirectoryResult<void> {
      for (const auto& [rows, changes] : writes) {
        if (auto added = add_peer_on(tx, rows); !added) return added;
        for (const auto& change : changes)
          if (auto changed = change_peer_on(tx, rows.meta.key_id, change); !changed)
            return failure<void>(std::move(changed).error());
      }
      return {};
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(kAddPeer));
}

DirectoryTask<void> StoreDirectory::remove_peer_record(std::string key_id, bool hard, PeerRemovalCheck check) {
  static constexpr std::string_view operation = "remove_peer_record";
  auto body = [key_id = std::move(key_id), hard, check = std::move(check)](db::Db& db) {
    auto step = [&db](std::string_view pg_step) { return step_prefix(db.dialect(), operation, pg_step); };
    return in_stepped_transaction(db, operation, "begin tx", "commit tx", [&](db::Db& tx) -> DirectoryResult<void> {
      auto state = lock_peer(tx, step("remove_peer_record existence"), key_id);
      if (!state) return failure<void>(std::move(state).error());
      PeerRemovalFacts facts{.live = *state == PeerState::live};
      if (auto admitted = check(facts); !admitted) return admitted;
      db::SqlValues id;
      id.text(key_id);
      if (hard) {
        // The rows of `table` naming the key in any of `columns`.
        auto naming = [&](std::string_view table, std::string_view columns, std::string_view pg_step,
                          std::optional<std::uint64_t>& into) -> DirectoryResult<void> {
          auto count = tx.query_one<std::int64_t>(
              fmt::format("SELECT count(*)::bigint AS n FROM vistrel.{} WHERE {}", table, columns), id,
              [](db::DbRow& r) { return r.int64("n"); });
          if (!count) return failure<void>(db_failure(step(pg_step), count.error()));
          into = static_cast<std::uint64_t>(*count);
          return {};
        };
        if (auto counted =
                naming("federation_attestations", "attesting_key_id = $1 OR attested_key_id = $1 OR scrub_key_id = $1",
                       "remove_peer_record attestation count", facts.naming_attestations);
            !counted)
          return counted;
        if (auto counted = naming("wendril_outbound_queue", "destination_key_id = $1 OR sender_key_id = $1",
                                  "remove_peer_record queue count", facts.naming_queue_rows);
            !counted)
          return counted;
        if (auto admitted = check(facts); !admitted) return admitted;
        // The metadata row goes with its key by the cascade; a row of another
        // table that still names the key refuses the delete.
        if (auto deleted = tx.execute("DELETE FROM vistrel.federation_keys WHERE key_id = $1", id); !deleted)
          return failure<void>(db_failure(step("remove_peer_record federation_keys delete"), deleted.error()));
        return {};
      }
      const std::string fetch = step("remove_peer_record peer_metadata fetch");
      auto found = find_live_peer(tx, fetch, key_id, false);
      if (!found) {
        // A row that does not map is reported under the step that read it.
        const auto* backend = found.error().get_if<FederationError::Backend>();
        if (backend == nullptr || backend->detail.starts_with(fetch)) return failure<void>(std::move(found).error());
        return failure<void>(backend_error(fmt::format("{}: {}", fetch, backend->detail)));
      }
      if (!*found) return check(PeerRemovalFacts{});
      PeerMetadataRow row = std::move(**found);
      const auto now = stored_now();
      row.removed_at = now;
      row.updated_at = now;
      row.daskor_row_hash = directory::row_hash_peer_metadata(row);
      db::SqlValues values;
      values.text(key_id);
      values.instant(now);
      values.text(row.daskor_row_hash);
      if (auto updated = tx.execute("UPDATE vistrel.federation_peer_metadata SET removed_at = $2, updated_at = $2, "
                                    "daskor_row_hash = $3 WHERE key_id = $1",
                                    values);
          !updated)
        return failure<void>(db_failure(step("remove_peer_record peer_metadata update"), updated.error()));
      return {};
    });
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

// One transaction: read (and lock) the live row, let the caller change it,
// store it with its new hash and update time. The lock keeps a concurrent
// change from being lost under a hash computed over the older row.
DirectoryTask<PeerMetadataRow> StoreDirectory::update_peer_metadata(std::string key_id, PeerChange change) {
  auto body = [key_id = std::move(key_id), change = std::move(change)](db::Db& db) {
    return in_stepped_transaction(db, kUpdatePeer, "begin tx", "commit tx",
                                  [&](db::Db& tx) { return change_peer_on(tx, key_id, change); });
  };
  co_return co_await lane_->run(std::move(body), db_failure(kUpdatePeer));
}

DirectoryTask<std::optional<PeerMetadataRow>> StoreDirectory::peer_metadata_for(std::string key_id) {
  static constexpr std::string_view operation = "peer_metadata_for";
  auto body = [key_id = std::move(key_id)](db::Db& db) {
    static const std::string sqlite_prefix = "peer_metadata_for query";
    static const std::string postgres_prefix = "peer_metadata_for";
    return find_live_peer(db, db.dialect() == db::SqlDialect::sqlite ? sqlite_prefix : postgres_prefix, key_id, false);
  };
  co_return co_await lane_->run(std::move(body), db_failure(operation));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
