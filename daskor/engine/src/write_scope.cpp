/*
 * Decides whether a key may write into a cohort scope. The key is turned into an identity, the
 * identity into its families and communities in force, and their key ids into a rules::WriterScope
 * that rules::cohort_scope_admits judges. check_write_scope walks that path for a single write;
 * the admission that begin_batch hands out walks it once for a batch and keeps what it found. A
 * directory failure ends either path as an error and is not taken for an empty membership.
 */
#include "write_scope.hpp"

#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/display_text.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/store/federation/federation_directory.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

using directory::DirectoryResult;
using directory::DirectoryTask;
using store::federation::FederationDirectory;

namespace {

// Carries an error from one result type to another, as when a failed
// DirectoryResult<rules::WriterScope> ends a check that returns DirectoryResult<void>.
template <class T>
DirectoryResult<T> write_scope_failure(FederationError e) {
  return DirectoryResult<T>(common::make_unexpected(std::move(e)));
}

// The one warning of a refused write scope, and the error the write returns.
// Kept out of the coroutine: g++ 12 mis-pairs the frame's delete with the
// logging call's temporaries there.
FederationError refuse_write_scope(const std::string& write_path, const std::string& cohort_scope,
                                   const std::optional<std::string>& target, ScopeRefusalReason reason) {
  // An absent target is logged as None and a present one as Some(...), so a missing target and an
  // empty one stay apart in the log.
  const std::string target_debug =
      target ? fmt::format("Some({})", common::debug_quoted(*target)) : std::string("None");
  VLOG_WARN(kWriteScopeLogTarget,
            {{"metric", kWriteScopeRefusedMetric},
             {"write_path", write_path},
             {"scope", cohort_scope},
             {"reason", reason.code()},
             {"target", target_debug}},
            "{}", kWriteScopeRefusedMessage);
  // The reason is moved only now, since the log call above still reads its code.
  return FederationError(FederationError::WriteScopeRefused{std::move(reason)});
}

// The member's groups without those whose removal of the member has taken
// effect. `key` names the group's own key id, which its removals list under.
template <class Group, class Removal>
DirectoryTask<std::vector<Group>> groups_in_force(
    FederationDirectory& directory, std::string member_identity_key_id,
    DirectoryTask<std::vector<Group>> (FederationDirectory::*groups_of_member)(std::string),
    DirectoryTask<std::vector<Removal>> (FederationDirectory::*removals_of_group)(std::string),
    std::string Group::*key) {
  using List = std::vector<Group>;
  // Read once, before the first await, so that every group is judged at the same instant however
  // long the reads take.
  const auto now = common::utc_now();
  auto groups = co_await (directory.*groups_of_member)(member_identity_key_id);
  if (!groups) co_return write_scope_failure<List>(std::move(groups).error());
  List active;
  for (auto& group : *groups) {
    // One read per group, after the one for the list: a member of three groups costs four
    // directory calls. A failure in any of them fails the whole answer, not just that group.
    auto removals = co_await (directory.*removals_of_group)(group.*key);
    if (!removals) co_return write_scope_failure<List>(std::move(removals).error());
    bool removed = false;
    // One removal in effect is enough, whatever the group's other removals say. With now at 12:00,
    // a removal effective at 12:00 counts, and one effective at 12:01 leaves the member in.
    for (const auto& r : *removals)
      removed = removed || (r.removed_identity_key_id == member_identity_key_id && r.effective_at <= now);
    if (!removed) active.push_back(std::move(group));
  }
  co_return active;
}

}  // namespace

DirectoryTask<std::string> writer_identity(FederationDirectory& directory, std::string writer_key_id) {
  auto occurrence = co_await directory.lookup_identity_for_occurrence(writer_key_id);
  if (!occurrence) co_return write_scope_failure<std::string>(std::move(occurrence).error());
  // The look-up was given a copy of the key id, so it is still whole here and can be returned as
  // the identity.
  if (!*occurrence) co_return std::move(writer_key_id);
  co_return std::move((*occurrence)->identity_key_id);
}

DirectoryTask<std::vector<groups::Family>> families_in_force(FederationDirectory& directory,
                                                             std::string member_identity_key_id) {
  // Not a coroutine itself: it returns the task of groups_in_force, which owns the identity but
  // only refers to the directory.
  return groups_in_force(directory, std::move(member_identity_key_id), &FederationDirectory::list_families_for_member,
                         &FederationDirectory::list_family_membership_revocations_for, &groups::Family::family_key_id);
}

DirectoryTask<std::vector<groups::Community>> communities_in_force(FederationDirectory& directory,
                                                                   std::string member_identity_key_id) {
  return groups_in_force(
      directory, std::move(member_identity_key_id), &FederationDirectory::list_communities_for_member,
      &FederationDirectory::list_community_membership_revocations_for, &groups::Community::community_key_id);
}

DirectoryTask<rules::WriterScope> writer_groups(FederationDirectory& directory, std::string identity_key_id) {
  using Out = DirectoryResult<rules::WriterScope>;
  // The identity is copied for this call because the communities' look-up below still needs it;
  // that one, the last use, may move it.
  auto families = co_await families_in_force(directory, identity_key_id);
  if (!families) co_return Out(common::make_unexpected(std::move(families).error()));
  auto communities = co_await communities_in_force(directory, std::move(identity_key_id));
  if (!communities) co_return Out(common::make_unexpected(std::move(communities).error()));
  rules::WriterScope groups;
  for (auto& family : *families) groups.family_key_ids.insert(std::move(family.family_key_id));
  for (auto& community : *communities) groups.community_key_ids.insert(std::move(community.community_key_id));
  co_return groups;
}

namespace {

bool group_scoped(std::string_view cohort_scope) { return cohort_scope == "family" || cohort_scope == "community"; }

}  // namespace

bool write_scope_admits_at_once(std::string_view cohort_scope) {
  // Asked with no groups and no target, the rule can say yes only on the strength of the scope's
  // name.
  return static_cast<bool>(rules::cohort_scope_admits(rules::WriterScope{}, cohort_scope, std::nullopt));
}

DirectoryTask<void> check_write_scope(FederationDirectory& directory, std::string writer_key_id, std::string write_path,
                                      std::string cohort_scope, std::optional<std::string> cohort_target_id) {
  // Stays empty for a scope that is not a group's. Such a write, "self" for example, costs no
  // look-up but is still judged by the rule below.
  rules::WriterScope writer;
  if (group_scoped(cohort_scope)) {
    auto identity = co_await writer_identity(directory, std::move(writer_key_id));
    if (!identity) co_return write_scope_failure<void>(std::move(identity).error());
    auto groups = co_await writer_groups(directory, std::move(*identity));
    if (!groups) co_return write_scope_failure<void>(std::move(groups).error());
    writer = std::move(*groups);
  }
  auto admitted = rules::cohort_scope_admits(writer, cohort_scope, cohort_target_id);
  if (admitted) co_return DirectoryResult<void>{};
  co_return write_scope_failure<void>(
      refuse_write_scope(write_path, cohort_scope, cohort_target_id, std::move(admitted).error()));
}

namespace {

// The admission of one batch. It fills identity_ and groups_ as rows come to need them and has no
// lock, so its calls must follow one another.
class DirectoryWriteAdmission final : public ingest::WriteScopeAdmission {
 public:
  DirectoryWriteAdmission(std::shared_ptr<FederationDirectory> directory, std::string writer_key_id)
      : directory_(std::move(directory)), writer_key_id_(std::move(writer_key_id)) {}

  // There are three outcomes: nullopt admits the row, a reason refuses that row, and a StoreError
  // means the look-up itself failed. A refusal is returned as a value and, unlike in
  // check_write_scope, not logged here.
  common::Task<tl::expected<std::optional<ScopeRefusalReason>, StoreError>> admit(trace::TraceEventRow& row) override {
    using Out = tl::expected<std::optional<ScopeRefusalReason>, StoreError>;
    const std::string& scope = row.cohort_scope;
    if (scope != "self" && !group_scoped(scope)) co_return Out(std::nullopt);
    // Only a successful look-up is kept, so after a failure the next row that needs the identity
    // asks again.
    if (!identity_) {
      auto identity = co_await writer_identity(*directory_, writer_key_id_);
      if (!identity) co_return Out(tl::unexpect, lookup_failed(identity.error()));
      identity_ = std::move(*identity);
    }
    if (!group_scoped(scope)) {
      // Replaces whatever target the row came with: a "self" row of a key bound to "person-1"
      // leaves with "person-1".
      row.cohort_target_id = *identity_;
      co_return Out(std::nullopt);
    }
    // The groups found at the first group row hold for the rest of the batch; a removal that takes
    // effect between two rows counts from the next batch on.
    if (!groups_) {
      auto groups = co_await writer_groups(*directory_, *identity_);
      if (!groups) co_return Out(tl::unexpect, lookup_failed(groups.error()));
      groups_ = std::move(*groups);
    }
    auto admitted = rules::cohort_scope_admits(*groups_, scope, row.cohort_target_id);
    if (!admitted) co_return Out(std::optional<ScopeRefusalReason>(std::move(admitted).error()));
    co_return Out(std::nullopt);
  }

 private:
  static StoreError lookup_failed(const FederationError& error) {
    return StoreError(StoreError::Backend{fmt::format("resolve_writer_scope: {}", error.message())});
  }

  const std::shared_ptr<FederationDirectory> directory_;
  const std::string writer_key_id_;
  std::optional<std::string> identity_;       // resolved at the first row that needs it
  std::optional<rules::WriterScope> groups_;  // resolved at the first group-scoped row
};

// Holds nothing but the directory. Each batch gets a new admission with nothing resolved yet, so
// no identity or group list passes from one batch or writer to another.
class DirectoryWriteAdmitter final : public ingest::WriteScopeAdmitter {
 public:
  explicit DirectoryWriteAdmitter(std::shared_ptr<FederationDirectory> directory) : directory_(std::move(directory)) {}

  std::unique_ptr<ingest::WriteScopeAdmission> begin_batch(std::string writer_key) const override {
    return std::make_unique<DirectoryWriteAdmission>(directory_, std::move(writer_key));
  }

 private:
  const std::shared_ptr<FederationDirectory> directory_;
};

}  // namespace

std::shared_ptr<const ingest::WriteScopeAdmitter> write_scope_admitter(std::shared_ptr<FederationDirectory> directory) {
  return std::make_shared<const DirectoryWriteAdmitter>(std::move(directory));
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
