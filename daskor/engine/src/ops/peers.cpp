/*
 * Manages peers, the mesh deny list, trust grants and goals for an engine cell. Peer operations go
 * through the cell's directory, and so do writes of trust and goals, but reads of trust and goals
 * go to the backend's directory instead. Deny-list operations use the service held in the cell's
 * transport services. Apart from add_peer, which joins two directory writes, the operations
 * forward their arguments and return the answer unchanged.
 */
#include "daskor/engine/ops/peers.hpp"

#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<DirectoryResult<void>> add_peer(std::shared_ptr<EngineCell> cell, std::string key_id,
                                             std::string pubkey_ed25519_base64, std::string identity_type,
                                             std::optional<std::string> transport_identity,
                                             std::optional<common::json::Value> policy) {
  // The key_id is copied and the cell is not moved, because both are needed again if a policy has
  // to be stored.
  auto added = co_await cell->directory().add_peer_record(key_id, std::move(pubkey_ed25519_base64),
                                                          std::move(identity_type), std::move(transport_identity));
  // One return serves two endings: a failed add, whose error is passed on, and a successful add
  // without a policy. The test is on the optional alone, so a policy holding JSON null still
  // counts as given and is written.
  if (!added || !policy) co_return added;
  // The policy is written second, through the same operation callers use on its own, so it is
  // attempted only once the record has been added. This is the last use of the cell, the key and
  // the policy, so all three are moved.
  auto updated = co_await update_peer_policy(std::move(cell), std::move(key_id), std::move(*policy));
  // An error here means the policy step failed after the add had succeeded; nothing in this
  // function takes the added record back.
  if (!updated) co_return tl::unexpected(std::move(updated.error()));
  // The metadata row returned by the update is dropped, as callers of add_peer are told only of
  // success or failure.
  co_return DirectoryResult<void>{};
}

common::Task<DirectoryResult<std::vector<directory::KeyRecord>>> list_keys_by_identity_type(
    std::shared_ptr<EngineCell> cell, std::string identity_type) {
  co_return co_await cell->directory().list_keys_by_identity_type(std::move(identity_type));
}

common::Task<DirectoryResult<void>> remove_peer_record(std::shared_ptr<EngineCell> cell, std::string key_id,
                                                       bool hard) {
  // The choice between a hard and an ordinary removal is left to the directory; the flag is only
  // passed on.
  co_return co_await cell->directory().remove_peer_record(std::move(key_id), hard);
}

common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_alias(std::shared_ptr<EngineCell> cell,
                                                                            std::string key_id,
                                                                            std::optional<std::string> alias) {
  // An empty optional and an empty string are different values and both reach the directory as
  // given. The same holds for the notes below.
  co_return co_await cell->directory().update_peer_alias(std::move(key_id), std::move(alias));
}

common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_notes(std::shared_ptr<EngineCell> cell,
                                                                            std::string key_id,
                                                                            std::optional<std::string> notes) {
  co_return co_await cell->directory().update_peer_notes(std::move(key_id), std::move(notes));
}

common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_trust(std::shared_ptr<EngineCell> cell,
                                                                            std::string key_id,
                                                                            directory::TrustClass trust) {
  co_return co_await cell->directory().update_peer_trust(std::move(key_id), trust);
}

common::Task<DirectoryResult<directory::PeerMetadataRow>> update_peer_policy(std::shared_ptr<EngineCell> cell,
                                                                             std::string key_id,
                                                                             common::json::Value policy) {
  // Unlike alias and notes, the policy is not optional here, which is why add_peer skips this call
  // when it has none.
  co_return co_await cell->directory().update_peer_policy(std::move(key_id), std::move(policy));
}

common::Task<DirectoryResult<std::optional<directory::PeerMetadataRow>>> peer_metadata_for(
    std::shared_ptr<EngineCell> cell, std::string key_id) {
  // An empty optional is a successful answer and has to be told apart from an error, so callers
  // need two tests before they use the row.
  co_return co_await cell->directory().peer_metadata_for(std::move(key_id));
}

// Hands out the service itself for callers that use it directly. It does not suspend, so a
// reference to the cell is enough, and the returned pointer shares ownership of the service with
// its holder.
std::shared_ptr<const DenyListService> mesh_deny_list(const std::shared_ptr<EngineCell>& cell) {
  return cell->transport_services().deny_list;
}

common::Task<DirectoryResult<std::vector<directory::BlackholeRecord>>> blackhole_list(
    std::shared_ptr<EngineCell> cell) {
  co_return co_await cell->transport_services().deny_list->blackhole_list();
}

common::Task<DirectoryResult<void>> blackhole_upsert(std::shared_ptr<EngineCell> cell,
                                                     std::vector<std::uint8_t> identity_hash,
                                                     std::optional<common::UtcTime> until,
                                                     std::optional<std::string> reason) {
  // A missing end time or reason is passed on as an empty optional and is not replaced by a
  // default here. The identity hash is raw bytes whose length is not checked at this level.
  co_return co_await cell->transport_services().deny_list->blackhole_upsert(std::move(identity_hash), until,
                                                                            std::move(reason));
}

common::Task<DirectoryResult<void>> blackhole_remove(std::shared_ptr<EngineCell> cell,
                                                     std::vector<std::uint8_t> identity_hash) {
  co_return co_await cell->transport_services().deny_list->blackhole_remove(std::move(identity_hash));
}

common::Task<DirectoryResult<void>> blackhole_record_hit(std::shared_ptr<EngineCell> cell,
                                                         std::vector<std::uint8_t> identity_hash) {
  co_return co_await cell->transport_services().deny_list->blackhole_record_hit(std::move(identity_hash));
}

common::Task<DirectoryResult<std::uint64_t>> blackhole_prune_expired(std::shared_ptr<EngineCell> cell,
                                                                     common::UtcTime now) {
  // The caller supplies the current time, so expiry is judged against that value and not against a
  // clock read here.
  co_return co_await cell->transport_services().deny_list->blackhole_prune_expired(now);
}

common::Task<DirectoryResult<void>> grant_trust(std::shared_ptr<EngineCell> cell, directory::TrustGrant grant) {
  co_return co_await cell->directory().grant_trust(std::move(grant));
}

common::Task<DirectoryResult<void>> revoke_trust(std::shared_ptr<EngineCell> cell, std::string key,
                                                 std::string revoked_by) {
  // Both arguments are strings, the key first and the revoking party second, so a swapped pair
  // would still compile.
  co_return co_await cell->directory().revoke_trust(std::move(key), std::move(revoked_by));
}

common::Task<DirectoryResult<std::optional<directory::TrustRow>>> lookup_trust(std::shared_ptr<EngineCell> cell,
                                                                               std::string key) {
  // Reads the backend's directory directly, while grant_trust and revoke_trust write through the
  // cell's. Keep that split in mind when changing either path.
  co_return co_await cell->backend().directory()->lookup_trust(std::move(key));
}

common::Task<DirectoryResult<std::vector<directory::TrustRow>>> list_trusted_keys(std::shared_ptr<EngineCell> cell,
                                                                                  read::TrustFilter filter) {
  co_return co_await cell->backend().directory()->list_trusted_keys(std::move(filter));
}

common::Task<DirectoryResult<void>> put_goal(std::shared_ptr<EngineCell> cell, groups::Goal goal) {
  co_return co_await cell->directory().put_goal(std::move(goal));
}

common::Task<DirectoryResult<std::optional<groups::Goal>>> get_goal(std::shared_ptr<EngineCell> cell,
                                                                    common::Uuid goal_id) {
  co_return co_await cell->backend().directory()->get_goal(goal_id);
}

common::Task<DirectoryResult<std::vector<groups::Goal>>> list_goals(std::shared_ptr<EngineCell> cell,
                                                                    read::GoalsFilter filter) {
  co_return co_await cell->backend().directory()->list_goals(std::move(filter));
}

common::Task<DirectoryResult<void>> retire_goal(std::shared_ptr<EngineCell> cell, common::Uuid goal_id,
                                                common::UtcTime retired_at) {
  // The retirement time comes from the caller and is passed on without being compared with the
  // current time.
  co_return co_await cell->directory().retire_goal(goal_id, retired_at);
}

}  // namespace daskor::engine::ops
