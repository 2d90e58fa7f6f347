#include "daskor/store/federation/federation_directory.hpp"

#include "common/task.hpp"

#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "daskor/rules/dimension_policy.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "daskor/store/federation/writer_scope.hpp"

namespace daskor::store::federation {
namespace {

template <class T>
DirectoryResult<T> failed(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

constexpr std::string_view kContentRatingPrefix = "content_rating:";

// The one warning of a refused write scope, and the error the write returns.
// Kept out of the coroutine: g++ 12 mis-pairs the frame's delete with the
// logging call's temporaries there.
FederationError refuse_write_scope(const std::string& write_path, const std::string& cohort_scope,
                                   const std::optional<std::string>& target, ScopeRefusalReason reason) {
  const std::string target_debug =
      target ? fmt::format("Some({})", common::debug_quoted(*target)) : std::string("None");
  VLOG_WARN(kWriteScopeLogTarget,
            {{"metric", kWriteScopeRefusedMetric},
             {"write_path", write_path},
             {"scope", cohort_scope},
             {"reason", reason.code()},
             {"target", target_debug}},
            "{}", kWriteScopeRefusedMessage);
  return FederationError(FederationError::WriteScopeRefused{std::move(reason)});
}

}  // namespace

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_content_rating_of(const directory::Attestation& attestation, std::string_view sha256) {
  if (attestation.attestation_type != "scores") return false;
  const auto& envelope = attestation.attestation_envelope;
  const auto dimension = rules::envelope_dimension(envelope);
  if (!dimension || !dimension->starts_with(kContentRatingPrefix)) return false;
  const auto* refs = envelope.as_object().find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  for (const auto& ref : refs->as_array())
    if (ref.is_string() && ref.as_string() == sha256) return true;
  return false;
}

DirectoryTask<std::vector<std::string>> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = co_await attestation_upsert_local(std::move(input));
    if (!id) co_return failed<std::vector<std::string>>(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

DirectoryTask<std::vector<std::string>> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = co_await attestation_insert_local(std::move(input));
    if (!id) co_return failed<std::vector<std::string>>(std::move(id).error());
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

DirectoryTask<std::vector<directory::Attestation>> FederationDirectory::list_content_ratings_for(std::string sha256) {
  using List = std::vector<Attestation>;
  if (!is_sha256_hex(sha256)) co_return List{};
  auto keys = co_await list_keys_by_identity_type(std::string("trusted_publisher"));
  if (!keys) co_return failed<List>(std::move(keys).error());
  List ratings;
  for (const auto& key : *keys) {
    auto by_key = co_await list_attestations_by(key.key_id);
    if (!by_key) co_return failed<List>(std::move(by_key).error());
    for (auto& attestation : *by_key)
      if (is_content_rating_of(attestation, sha256)) ratings.push_back(std::move(attestation));
  }
  co_return ratings;
}

DirectoryTask<std::vector<groups::IdentityOccurrence>> FederationDirectory::list_active_identity_occurrences_for(
    std::string identity_key_id) {
  using List = std::vector<IdentityOccurrence>;
  auto revocations = co_await list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) co_return failed<List>(std::move(revocations).error());
  const auto now = common::utc_now();
  std::set<std::string> revoked;
  for (const auto& r : *revocations)
    if (r.effective_at <= now) revoked.insert(r.occurrence_key_id);
  auto occurrences = co_await list_identity_occurrences_for(std::move(identity_key_id));
  if (!occurrences) co_return failed<List>(std::move(occurrences).error());
  List active;
  for (auto& o : *occurrences)
    if (!revoked.contains(o.occurrence_key_id)) active.push_back(std::move(o));
  co_return active;
}

namespace {

// The member's groups without those whose removal of the member has taken
// effect. `key` names the group's own key id, which its removals list under.
template <class Group, class Removal>
DirectoryTask<std::vector<Group>> groups_in_force(
    FederationDirectory& directory, std::string member_identity_key_id,
    DirectoryTask<std::vector<Group>> (FederationDirectory::*groups_of_member)(std::string),
    DirectoryTask<std::vector<Removal>> (FederationDirectory::*removals_of_group)(std::string),
    std::string Group::*key) {
  using List = std::vector<Group>;
  const auto now = common::utc_now();
  auto groups = co_await (directory.*groups_of_member)(member_identity_key_id);
  if (!groups) co_return failed<List>(std::move(groups).error());
  List active;
  for (auto& group : *groups) {
    auto removals = co_await (directory.*removals_of_group)(group.*key);
    if (!removals) co_return failed<List>(std::move(removals).error());
    bool removed = false;
    for (const auto& r : *removals)
      removed = removed || (r.removed_identity_key_id == member_identity_key_id && r.effective_at <= now);
    if (!removed) active.push_back(std::move(group));
  }
  co_return active;
}

}  // namespace

DirectoryTask<std::vector<groups::Family>> FederationDirectory::list_active_families_for_member(
    std::string member_identity_key_id) {
  return groups_in_force(*this, std::move(member_identity_key_id), &FederationDirectory::list_families_for_member,
                         &FederationDirectory::list_family_membership_revocations_for, &Family::family_key_id);
}

DirectoryTask<std::vector<groups::Community>> FederationDirectory::list_active_communities_for_member(
    std::string member_identity_key_id) {
  return groups_in_force(*this, std::move(member_identity_key_id), &FederationDirectory::list_communities_for_member,
                         &FederationDirectory::list_community_membership_revocations_for, &Community::community_key_id);
}

VISTREL_FRAME_DELETE_WARNING_OFF
DirectoryTask<void> FederationDirectory::check_write_scope(std::string writer_key_id, std::string write_path,
                                                           std::string cohort_scope,
                                                           std::optional<std::string> cohort_target_id) {
  rules::WriterScope writer;
  if (cohort_scope == "family" || cohort_scope == "community") {
    auto identity = co_await writer_identity(*this, std::move(writer_key_id));
    if (!identity) co_return failed<void>(std::move(identity).error());
    auto groups = co_await writer_groups(*this, std::move(*identity));
    if (!groups) co_return failed<void>(std::move(groups).error());
    writer = std::move(*groups);
  }
  auto admitted = rules::cohort_scope_admits(writer, cohort_scope, cohort_target_id);
  if (admitted) co_return DirectoryResult<void>{};
  co_return failed<void>(refuse_write_scope(write_path, cohort_scope, cohort_target_id, std::move(admitted).error()));
}
VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::store::federation
