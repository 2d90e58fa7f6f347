// The directory service's rules of the operator's own rows: managed peers,
// trust grants and goals. A rule that needs a stored row is handed to the
// store's write, which asks it on the database's thread over the row it has
// locked, so each operation still costs one trip to the lane.
#include <utility>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/rules/record_texts.hpp"
#include "directory_service_parts.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

using directory::PeerMetadataRow;
using store::federation::PeerChange;
using store::federation::PeerRemovalCheck;
using store::federation::PeerRemovalFacts;

template <class T>
DirectoryService::Result<T> rule_refused(FederationError e) {
  return DirectoryService::Result<T>(common::make_unexpected(std::move(e)));
}

FederationError rule_invalid_argument(std::string detail) {
  return FederationError(FederationError::InvalidArgument{std::move(detail)});
}

// The revoker is not stored, yet its text is held to the same bounds as the
// key's: an argument no backend could store is refused alike everywhere.
std::optional<FederationError> revocation_texts_refused(const std::string& key, const std::string& revoked_by) {
  rules::RecordTextAdmission admission("trust revocation");
  admission.text("key", key);
  admission.text("revoked_by", revoked_by);
  if (!admission.refusal()) return std::nullopt;
  return FederationError(FederationError::TextRefused{*admission.refusal()});
}

// A change of one member of a live peer's row. A peer without a live row
// (unknown, soft-removed, or a key row alone) is not found before its new
// texts are judged; the row is judged whole, as it will be stored.
template <class Apply>
PeerChange peer_change(std::string key_id, Apply apply) {
  return [key_id = std::move(key_id),
          apply = std::move(apply)](const PeerMetadataRow* live) -> DirectoryService::Result<PeerMetadataRow> {
    if (live == nullptr) return rule_refused<PeerMetadataRow>(FederationError(FederationError::PeerNotFound{key_id}));
    PeerMetadataRow row = *live;
    apply(row);
    if (auto refusal = texts_refused(row)) return rule_refused<PeerMetadataRow>(std::move(*refusal));
    return row;
  };
}

common::Task<DirectoryService::Result<PeerMetadataRow>> change_peer(
    std::shared_ptr<const DirectoryService::Parts> parts, std::string key_id, PeerChange change) {
  co_return co_await parts->rows->update_peer_metadata(std::move(key_id), std::move(change));
}

// A removal needs a live peer; a hard one, besides, no attestation naming
// the key, since deleting the key would orphan what it signed or was said of
// it, and no row of the durable queue, which keeps the key it names (the
// database's own refusal, said with what refuses it and the call that
// replaces such a key's row instead).
PeerRemovalCheck removal_check(std::string key_id) {
  return [key_id = std::move(key_id)](const PeerRemovalFacts& facts) -> DirectoryService::Result<void> {
    if (!facts.live) return rule_refused<void>(FederationError(FederationError::PeerNotFound{key_id}));
    if (facts.naming_attestations && *facts.naming_attestations > 0)
      return rule_refused<void>(
          FederationError(FederationError::HardRemoveWithActiveAttestations{key_id, *facts.naming_attestations}));
    if (facts.naming_queue_rows && *facts.naming_queue_rows > 0)
      return rule_refused<void>(FederationError(FederationError::Backend{fmt::format(
          "remove_peer_record: key_id {} is named by {} rows of the outbound queue (to or from it, in any state), "
          "which keep it; put_public_key(record, replace=True) replaces its key row instead",
          key_id, *facts.naming_queue_rows)}));
    return {};
  };
}

// A goal is retired once, and only a goal the directory holds.
DirectoryService::Result<bool> retire_once(const std::optional<groups::Goal>& stored, const common::Uuid& goal_id) {
  if (!stored)
    return rule_refused<bool>(
        rule_invalid_argument(fmt::format("goal_id {} does not exist", common::to_string(goal_id))));
  return !stored->retired_at.has_value();
}

}  // namespace

DirectoryService::Task<std::optional<directory::PeerMetadataRow>> DirectoryService::peer_metadata_for(
    std::string key_id) const {
  auto parts = parts_;
  co_return co_await parts->rows->peer_metadata_for(std::move(key_id));
}

DirectoryService::Task<void> DirectoryService::add_peer_record(std::string key_id, std::string pubkey_ed25519_base64,
                                                               std::string identity_type,
                                                               std::optional<std::string> transport_identity) const {
  if (auto refusal = texts_refused(directory::AddPeerRecordPayload{key_id, pubkey_ed25519_base64, identity_type,
                                                                   transport_identity}))
    co_return rule_refused<void>(std::move(*refusal));
  auto parts = parts_;
  const std::string learned = key_id;
  auto added = co_await parts->rows->add_peer_record(std::move(key_id), std::move(pubkey_ed25519_base64),
                                                     std::move(identity_type), std::move(transport_identity));
  if (added) parts->tell_key_learned(learned);
  co_return added;
}

DirectoryService::Task<void> DirectoryService::add_peers(std::vector<PeerSeed> peers) const {
  // Every peer is judged before the first is written: its key row's texts
  // and the texts its metadata row will hold.
  std::vector<store::federation::StoreDirectory::PeerSeed> seeds;
  seeds.reserve(peers.size());
  for (auto& peer : peers) {
    directory::AddPeerRecordPayload payload{std::move(peer.key_id), std::move(peer.pubkey_ed25519_base64),
                                            std::move(peer.identity_type), std::move(peer.transport_identity)};
    PeerMetadataRow seeded;
    seeded.key_id = payload.key_id;
    seeded.alias = peer.alias;
    seeded.notes = peer.notes;
    seeded.transport_identity = payload.transport_identity;
    if (auto refusal = texts_refused(payload)) co_return rule_refused<void>(std::move(*refusal));
    if (auto refusal = texts_refused(seeded)) co_return rule_refused<void>(std::move(*refusal));
    std::vector<PeerChange> changes;
    if (peer.alias)
      changes.push_back(peer_change(payload.key_id, [alias = std::move(peer.alias)](PeerMetadataRow& row) {
        row.alias = alias;
      }));
    if (peer.notes)
      changes.push_back(peer_change(payload.key_id, [notes = std::move(peer.notes)](PeerMetadataRow& row) {
        row.notes = notes;
      }));
    seeds.push_back({std::move(payload), std::move(changes)});
  }
  std::vector<std::string> learned;
  for (const auto& seed : seeds) learned.push_back(seed.peer.key_id);
  auto parts = parts_;
  auto added = co_await parts->rows->add_peers(std::move(seeds));
  if (added)
    for (const auto& key_id : learned) parts->tell_key_learned(key_id);
  co_return added;
}

DirectoryService::Task<directory::PeerMetadataRow> DirectoryService::update_peer_alias(
    std::string key_id, std::optional<std::string> alias) const {
  auto change = peer_change(key_id, [alias = std::move(alias)](PeerMetadataRow& row) { row.alias = alias; });
  return change_peer(parts_, std::move(key_id), std::move(change));
}

DirectoryService::Task<directory::PeerMetadataRow> DirectoryService::update_peer_notes(
    std::string key_id, std::optional<std::string> notes) const {
  auto change = peer_change(key_id, [notes = std::move(notes)](PeerMetadataRow& row) { row.notes = notes; });
  return change_peer(parts_, std::move(key_id), std::move(change));
}

DirectoryService::Task<directory::PeerMetadataRow> DirectoryService::update_peer_trust(
    std::string key_id, directory::TrustClass trust) const {
  auto change = peer_change(key_id, [trust](PeerMetadataRow& row) { row.trust = trust; });
  return change_peer(parts_, std::move(key_id), std::move(change));
}

DirectoryService::Task<directory::PeerMetadataRow> DirectoryService::update_peer_policy(
    std::string key_id, common::json::Value policy) const {
  auto change = peer_change(key_id, [policy = std::move(policy)](PeerMetadataRow& row) { row.policy_blob = policy; });
  return change_peer(parts_, std::move(key_id), std::move(change));
}

DirectoryService::Task<void> DirectoryService::remove_peer_record(std::string key_id, bool hard) const {
  auto parts = parts_;
  auto check = removal_check(key_id);
  co_return co_await parts->rows->remove_peer_record(std::move(key_id), hard, std::move(check));
}

DirectoryService::Task<void> DirectoryService::grant_trust(directory::TrustGrant grant) const {
  if (auto refusal = texts_refused(grant)) co_return rule_refused<void>(std::move(*refusal));
  if (auto valid = grant.validate(); !valid) co_return rule_refused<void>(std::move(valid).error());
  auto parts = parts_;
  std::string key = grant.key;
  auto held = co_await parts->rows->grant_trust(std::move(grant));
  if (!held) co_return rule_refused<void>(std::move(held).error());
  // Trust is granted to a key the directory knows, never ahead of it.
  if (!*held)
    co_return rule_refused<void>(
        rule_invalid_argument(fmt::format("federation_keys row {} does not exist — call put_public_key first", key)));
  parts->tell_key_learned(key);
  co_return DirectoryService::Result<void>{};
}

DirectoryService::Task<void> DirectoryService::revoke_trust(std::string key, std::string revoked_by) const {
  if (key.empty()) co_return rule_refused<void>(rule_invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) co_return rule_refused<void>(rule_invalid_argument("revoked_by must be non-empty"));
  if (auto refusal = revocation_texts_refused(key, revoked_by)) co_return rule_refused<void>(std::move(*refusal));
  auto parts = parts_;
  co_return co_await parts->rows->revoke_trust(std::move(key));
}

DirectoryService::Task<std::optional<directory::TrustRow>> DirectoryService::lookup_trust(std::string key) const {
  auto parts = parts_;
  co_return co_await parts->rows->lookup_trust(std::move(key));
}

DirectoryService::Task<void> DirectoryService::put_goal(groups::Goal goal) const {
  if (auto refusal = texts_refused(goal)) co_return rule_refused<void>(std::move(*refusal));
  auto parts = parts_;
  const common::Uuid goal_id = goal.goal_id;
  auto stored = co_await parts->rows->put_goal(std::move(goal));
  if (!stored) co_return rule_refused<void>(std::move(stored).error());
  // A goal is declared once: the same declaration again is no change, a
  // different one under its id would rewrite what others already read.
  if (*stored == store::federation::StoredGoal::different)
    co_return rule_refused<void>(FederationError(FederationError::Conflict{
        fmt::format("goal_id {} already exists with different content", common::to_string(goal_id))}));
  co_return DirectoryService::Result<void>{};
}

DirectoryService::Task<void> DirectoryService::retire_goal(common::Uuid goal_id, common::UtcTime retired_at) const {
  auto parts = parts_;
  store::federation::GoalRetirement decide = [goal_id](const std::optional<groups::Goal>& stored) {
    return retire_once(stored, goal_id);
  };
  co_return co_await parts->rows->retire_goal(goal_id, retired_at, std::move(decide));
}

// The cohort scope an envelope claims, against what the sender's metadata
// records (the rule: cohort_admission.hpp).
common::Task<CohortAdmission> DirectoryService::admit_cohort_scope(std::string sender_key_id,
                                                                   std::optional<trace::CohortScope> claimed,
                                                                   CohortEnforcement enforcement) const {
  if (claims_no_cohort_scope(claimed)) co_return judge_cohort_scope(claimed, std::nullopt, enforcement);
  auto row = co_await peer_metadata_for(std::move(sender_key_id));
  if (!row) {
    CohortAdmission judged = judge_cohort_scope(claimed, std::nullopt, enforcement);
    judged.lookup_failure = row.error().message();
    co_return judged;
  }
  co_return judge_cohort_scope(claimed, recorded_cohort_scope(*row).scope, enforcement);
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
