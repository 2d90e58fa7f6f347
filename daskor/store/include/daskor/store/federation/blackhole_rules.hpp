// BlackholeRules: the identity deny-list of the mesh transport. One rule per
// mesh identity hash that the operator wants dropped on send and
// receive, with an optional expiry, a free-form reason and a count of the
// times it blocked something. The transport (its send-path check and its
// pruner task) and the engine's own deny-list methods reach the same rules
// through these rules, the store's handle (Store::blackhole_rules()), written
// once over the store's lane.
//
//   store::federation::BlackholeRules rules = store.blackhole_rules();
//   co_await rules.blackhole_upsert(hash, until, "abusive peer");   // Result<void>
//   co_await rules.blackhole_record_hit(hash);                      // on every refusal
//   auto pruned = co_await rules.blackhole_prune_expired(common::utc_now());
//
// Rules are keyed by the mesh identity, not by a federation key id: a rule
// may name an identity that has no key row.
//
// A rule keeps the added_at of its first upsert and its hit count across
// revisions; every revision replaces until and reason (an absent until makes
// the rule permanent, an absent reason clears it) and recomputes
// daskor_row_hash (row_hash_blackhole_rule), which record_hit leaves alone.
// Instants are stored to the microsecond on both backends (a finer until is
// cut to its microsecond before it is hashed), so the stored hash is the
// hash of the row as it reads back. A rule whose until is earlier than the
// `now` of a prune is deleted; a rule whose until equals it stays.
//
// The rules are the engine's deny-list service's (an identity hash's
// length, what a reason may hold): these are the statements it runs, and
// they take the identity and reason they are given.
//
// Failures are FederationError values:
//   Backend, with the operation's name and the cause (the dialect's own
//     text). SQLite names the operation: "blackhole_list sqlite: {}",
//     "blackhole_upsert sqlite: {}", "blackhole_remove sqlite: {}",
//     "blackhole_record_hit sqlite: {}", "blackhole_prune_expired sqlite: {}".
//     PostgreSQL names the step: the pool's text, "blackhole_list: {}",
//     "blackhole_upsert begin tx: {}" / "existence: {}" / "update: {}" /
//     "insert: {}" / "commit: {}", "blackhole_remove: {}",
//     "blackhole_record_hit: {}", "blackhole_prune_expired: {}".
// A stored until or added_at text that does not read as an instant is listed
// as the instant of the listing (the row keeps its text, and a prune never
// deletes it); an unreadable added_at also stands as the present instant in a
// revision's hash and stays as it is. A failed upsert leaves the table as it
// was.
//
// Ownership: shares the store's lane. Thread-safety: any number
// of operations may be in flight from any threads. Counting a hit is one
// statement, so concurrent hits all count. First upserts of one identity
// racing each other, from one engine or from several sharing a PostgreSQL
// database, all succeed as if they had run one after the other: one inserts
// the rule, the others revise it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/db/db.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/store/federation/federation_directory.hpp"

namespace daskor::store::federation {

using directory::BlackholeRecord;

class BlackholeRules {
 public:
  explicit BlackholeRules(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

  // Every rule, oldest added_at first (equal ones in the database's order).
  // Expired rules that no prune has deleted yet are listed.
  DirectoryTask<std::vector<BlackholeRecord>> blackhole_list() const;
  // Adds the rule, or revises the identity's rule (see above).
  DirectoryTask<void> blackhole_upsert(std::vector<std::uint8_t> identity_hash, std::optional<common::UtcTime> until,
                                       std::optional<std::string> reason) const;
  // Removing an absent rule succeeds and changes nothing.
  DirectoryTask<void> blackhole_remove(std::vector<std::uint8_t> identity_hash) const;
  // Counts one refusal; for an absent rule it succeeds and changes nothing.
  DirectoryTask<void> blackhole_record_hit(std::vector<std::uint8_t> identity_hash) const;
  // Deletes the rules whose until is earlier than `now`; permanent rules
  // stay. The number deleted.
  DirectoryTask<std::uint64_t> blackhole_prune_expired(common::UtcTime now) const;

  // The stamps a copy of the rules kept in this process is judged by
  // (db::KeyRowChanges::deny_list_stamp); null where none may be kept.
  const db::KeyRowChanges* row_changes() const noexcept { return lane_->key_row_changes(); }

 private:
  DirectoryTask<void> change_one(std::vector<std::uint8_t> identity_hash, std::string_view sql,
                                 std::string_view operation) const;

  std::shared_ptr<db::DbLane> lane_;
};

}  // namespace daskor::store::federation
