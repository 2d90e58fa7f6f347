// The engine's operations on the operator's own view of the federation, one
// function per operation, as the Python binding, the transport and the C ABI
// call them: managed peers, the identity deny-list of the mesh transport,
// trust grants on directory keys and the goals keys declare.
//
//   co_await ops::add_peer(cell, key_id, pubkey, "agent", std::nullopt, std::nullopt);
//   auto denied = co_await ops::blackhole_list(cell);     // oldest added_at first
//
// Arguments arrive checked (peer_arguments.hpp reads the JSON forms); the
// operations' own refusals and texts are the directory service's
// (directory_service.hpp: what a peer's change, removal, grant, revocation
// or goal may be) and the deny-list service's (transport_services.hpp: a
// mesh identity is kDenyListIdentityHashSize bytes, a reason bounded text).
//
// Failures are FederationError values (the directory's codes).
//
// Ownership: each task shares the cell until it ends. Thread-safety: free
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/directory_result.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/trust.hpp"
#include "daskor/engine/transport_services.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/read/directory_filters.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using directory::DirectoryResult;

// --- Peers ------------------------------------------------------------------

// A key row (unless the key is known with the same public key) and its peer
// metadata row in one transaction; the peer starts untrusted. Given a
// policy, update_peer_policy follows: a peer added with its policy in one
// call (the C ABI's). The peer stays added when its policy cannot be written
// (that failure is answered).
VISTREL_EXPORT common::Task<DirectoryResult<void>> add_peer(std::shared_ptr<EngineCell> cell, std::string key_id,
                                                            std::string pubkey_ed25519_base64,
                                                            std::string identity_type,
                                                            std::optional<std::string> transport_identity,
                                                            std::optional<common::json::Value> policy);
// The key rows of one identity type (the peers a listing covers).
common::Task<DirectoryResult<std::vector<directory::KeyRecord>>> list_keys_by_identity_type(
    std::shared_ptr<EngineCell> cell, std::string identity_type);
// Soft marks the peer removed; hard deletes its key row too.
VISTREL_EXPORT common::Task<DirectoryResult<void>> remove_peer_record(std::shared_ptr<EngineCell> cell,
                                                                      std::string key_id, bool hard);
// Each answers the metadata row after the change.
VISTREL_EXPORT common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_alias(
    std::shared_ptr<EngineCell> cell, std::string key_id, std::optional<std::string> alias);
VISTREL_EXPORT common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_notes(
    std::shared_ptr<EngineCell> cell, std::string key_id, std::optional<std::string> notes);
VISTREL_EXPORT common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_trust(
    std::shared_ptr<EngineCell> cell, std::string key_id, directory::TrustClass trust);
VISTREL_EXPORT common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_policy(
    std::shared_ptr<EngineCell> cell, std::string key_id, common::json::Value policy);
// The metadata of a live (not soft-removed) peer.
VISTREL_EXPORT common::Task<DirectoryResult<std::optional<directory::PeerMetadataRow>>> peer_metadata_for(
    std::shared_ptr<EngineCell> cell, std::string key_id);

// --- The deny-list ----------------------------------------------------------

// The deny-list itself, for the mesh transport, which checks it on every
// send and link (the operations below act on the same rules).
std::shared_ptr<const DenyListService> mesh_deny_list(const std::shared_ptr<EngineCell>& cell);
// Every rule, oldest added_at first; expired rules no prune has deleted yet
// are listed.
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<directory::BlackholeRecord>>> blackhole_list(
    std::shared_ptr<EngineCell> cell);
// Adds the identity's rule or revises it (until and reason overwritten, hits
// and added_at kept); no `until` denies for good.
VISTREL_EXPORT common::Task<DirectoryResult<void>> blackhole_upsert(std::shared_ptr<EngineCell> cell,
                                                                    std::vector<std::uint8_t> identity_hash,
                                                                    std::optional<common::UtcTime> until,
                                                                    std::optional<std::string> reason);
// Both succeed and change nothing for an identity without a rule.
VISTREL_EXPORT common::Task<DirectoryResult<void>> blackhole_remove(std::shared_ptr<EngineCell> cell,
                                                                    std::vector<std::uint8_t> identity_hash);
VISTREL_EXPORT common::Task<DirectoryResult<void>> blackhole_record_hit(std::shared_ptr<EngineCell> cell,
                                                                        std::vector<std::uint8_t> identity_hash);
// Deletes the rules whose until lies before `now` (permanent rules stay);
// the number deleted.
VISTREL_EXPORT common::Task<DirectoryResult<std::uint64_t>> blackhole_prune_expired(std::shared_ptr<EngineCell> cell,
                                                                                    common::UtcTime now);

// --- Trust grants -----------------------------------------------------------

VISTREL_EXPORT common::Task<DirectoryResult<void>> grant_trust(std::shared_ptr<EngineCell> cell,
                                                               directory::TrustGrant grant);
// Idempotent: an ended grant, or a key without one, stays as it is.
VISTREL_EXPORT common::Task<DirectoryResult<void>> revoke_trust(std::shared_ptr<EngineCell> cell, std::string key,
                                                                std::string revoked_by);
VISTREL_EXPORT common::Task<DirectoryResult<std::optional<directory::TrustRow>>> lookup_trust(
    std::shared_ptr<EngineCell> cell, std::string key);
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<directory::TrustRow>>> list_trusted_keys(
    std::shared_ptr<EngineCell> cell, read::TrustFilter filter);

// --- Goals ------------------------------------------------------------------

// The same content again succeeds; other content under the goal_id is a
// Conflict.
VISTREL_EXPORT common::Task<DirectoryResult<void>> put_goal(std::shared_ptr<EngineCell> cell, groups::Goal goal);
VISTREL_EXPORT common::Task<DirectoryResult<std::optional<groups::Goal>>> get_goal(std::shared_ptr<EngineCell> cell,
                                                                                   common::Uuid goal_id);
// Ordered by (declared_at, goal_id).
VISTREL_EXPORT common::Task<DirectoryResult<std::vector<groups::Goal>>> list_goals(std::shared_ptr<EngineCell> cell,
                                                                                   read::GoalsFilter filter);
// A second retirement keeps the first retired_at.
VISTREL_EXPORT common::Task<DirectoryResult<void>> retire_goal(std::shared_ptr<EngineCell> cell, common::Uuid goal_id,
                                                               common::UtcTime retired_at);

}  // namespace daskor::engine::ops
