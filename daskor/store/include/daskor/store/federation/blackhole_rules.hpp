// BlackholeRules: the identity deny-list of the mesh transport. One rule per
// 16-byte mesh identity hash that the operator wants dropped on send and
// receive, with an optional expiry, a free-form reason and a count of the
// times it blocked something. The transport (its send-path check and its
// pruner task) and the engine's own deny-list methods reach the same rules
// through this interface; each storage backend implements it.
//
//   std::shared_ptr<BlackholeRules> rules = make_blackhole_rules(sqlite_backend);
//   co_await rules->blackhole_upsert(hash, until, "abusive peer");   // Result<void>
//   co_await rules->blackhole_record_hit(hash);                      // on every refusal
//   auto pruned = co_await rules->blackhole_prune_expired(common::utc_now());
//
// Rules are keyed by the mesh identity, not by a federation key id: a rule
// may name an identity that has no key row.
//
// A rule keeps the added_at of its first upsert and its hit count across
// revisions; every revision replaces until and reason (an absent until makes
// the rule permanent, an absent reason clears it) and recomputes
// daskor_row_hash (row_hash_blackhole_rule), which record_hit leaves alone.
// Instants are stored in whole milliseconds on both backends (a finer until
// is cut to its millisecond before it is hashed), so the stored hash is the
// hash of the row as it reads back. A rule whose until is earlier than the
// `now` of a prune is deleted; a rule whose until equals it stays.
//
// Failures are FederationError values:
//   InvalidArgument "identity_hash must be 16 bytes, got {}" (upsert, remove,
//     record_hit; nothing runs)
//   Backend, with the operation's name and the cause. SQLite:
//     "blackhole_list sqlite: {}", "blackhole_upsert sqlite: {}",
//     "blackhole_remove sqlite: {}", "blackhole_record_hit sqlite: {}",
//     "blackhole_prune_expired sqlite: {}". PostgreSQL: the pool's text,
//     "blackhole_list: {}", "decode column {}: {}", "blackhole_upsert begin
//     tx: {}" / "existence: {}" / "update: {}" / "insert: {}" / "commit: {}",
//     "blackhole_remove: {}", "blackhole_record_hit: {}",
//     "blackhole_prune_expired: {}".
// A stored instant that does not read as one fails the read that meets it;
// it never reads as another time. A failed upsert leaves the table as it was.
//
// Ownership: an implementation shares its backend. Thread-safety: any number
// of operations may be in flight from any threads. Counting a hit is one
// statement, so concurrent hits all count. On PostgreSQL two first upserts of
// one identity racing each other both find no row; one inserts and the other
// fails on the primary key ("blackhole_upsert insert: {}"), leaving the
// winner's rule in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/store/federation/federation_directory.hpp"

namespace daskor::store {
class SqliteBackend;
class PostgresBackend;
}  // namespace daskor::store

namespace daskor::store::federation {

using directory::BlackholeRecord;

// The length of a mesh identity hash.
inline constexpr std::size_t kBlackholeIdentityHashSize = 16;

class BlackholeRules {
 public:
  virtual ~BlackholeRules() = default;

  // Every rule, oldest added_at first (equal ones in the database's order).
  // Expired rules that no prune has deleted yet are listed.
  virtual DirectoryTask<std::vector<BlackholeRecord>> blackhole_list() = 0;
  // Adds the rule, or revises the identity's rule (see above).
  virtual DirectoryTask<void> blackhole_upsert(std::vector<std::uint8_t> identity_hash,
                                               std::optional<common::UtcTime> until,
                                               std::optional<std::string> reason) = 0;
  // Removing an absent rule succeeds and changes nothing.
  virtual DirectoryTask<void> blackhole_remove(std::vector<std::uint8_t> identity_hash) = 0;
  // Counts one refusal; for an absent rule it succeeds and changes nothing.
  virtual DirectoryTask<void> blackhole_record_hit(std::vector<std::uint8_t> identity_hash) = 0;
  // Deletes the rules whose until is earlier than `now`; permanent rules
  // stay. The number deleted.
  virtual DirectoryTask<std::uint64_t> blackhole_prune_expired(common::UtcTime now) = 0;
};

std::shared_ptr<BlackholeRules> make_blackhole_rules(std::shared_ptr<SqliteBackend> backend);
std::shared_ptr<BlackholeRules> make_blackhole_rules(std::shared_ptr<PostgresBackend> backend);

}  // namespace daskor::store::federation
