/*
 * Resolves a writer's key to an identity, and that identity to its families and communities, to
 * decide whether a row's cohort scope may be stored. begin_write_admission hands out an object
 * bound to one writer key; its admit is awaited with a row and fills two caches on demand, the
 * identity first because the group lookup takes it as input. A refused scope comes back as a value
 * holding the reason, while a failed directory lookup comes back as a StoreError.
 */
#include "daskor/store/federation/writer_scope.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/task.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::store::federation {

DirectoryTask<std::string> writer_identity(FederationDirectory& directory, std::string writer_key_id) {
  auto occurrence = co_await directory.lookup_identity_for_occurrence(writer_key_id);
  if (!occurrence) co_return DirectoryResult<std::string>(common::make_unexpected(std::move(occurrence).error()));
  // A key with no occurrence stands for itself: its own id is returned as the identity.
  if (!*occurrence) co_return std::move(writer_key_id);
  co_return std::move((*occurrence)->identity_key_id);
}

DirectoryTask<rules::WriterScope> writer_groups(FederationDirectory& directory, std::string identity_key_id) {
  using Out = DirectoryResult<rules::WriterScope>;
  auto families = co_await directory.list_active_families_for_member(identity_key_id);
  if (!families) co_return Out(common::make_unexpected(std::move(families).error()));
  // The id is moved only here, at its last use; the family lookup above still needed it intact.
  auto communities = co_await directory.list_active_communities_for_member(std::move(identity_key_id));
  if (!communities) co_return Out(common::make_unexpected(std::move(communities).error()));
  rules::WriterScope groups;
  for (auto& family : *families) groups.family_key_ids.insert(std::move(family.family_key_id));
  for (auto& community : *communities) groups.community_key_ids.insert(std::move(community.community_key_id));
  co_return groups;
}

namespace {

class DirectoryWriteAdmission final : public ingest::WriteScopeAdmission {
 public:
  DirectoryWriteAdmission(std::shared_ptr<FederationDirectory> directory, std::string writer_key_id)
      : directory_(std::move(directory)), writer_key_id_(std::move(writer_key_id)) {}

  common::Task<tl::expected<std::optional<ScopeRefusalReason>, StoreError>> admit(trace::TraceEventRow& row) override {
    using Out = tl::expected<std::optional<ScopeRefusalReason>, StoreError>;
    // This refers into the row and is read again after the awaits below, so the row must outlive
    // the task and keep its scope unchanged meanwhile.
    const std::string& scope = row.cohort_scope;
    const bool group_scoped = scope == "family" || scope == "community";
    // Any other scope is admitted without a directory lookup. An empty optional means admitted.
    if (scope != "self" && !group_scoped) co_return Out(std::nullopt);
    if (!identity_) {
      auto identity = co_await writer_identity(*directory_, writer_key_id_);
      if (!identity) co_return Out(tl::unexpect, lookup_failed(identity.error()));
      // Stored only on success, so after a failed lookup the next row that needs the identity asks
      // again.
      identity_ = std::move(*identity);
    }
    if (!group_scoped) {
      // A self row gets the resolved identity as its target, replacing whatever the row carried.
      row.cohort_target_id = *identity_;
      co_return Out(std::nullopt);
    }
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

}  // namespace

std::unique_ptr<ingest::WriteScopeAdmission> begin_write_admission(std::shared_ptr<FederationDirectory> directory,
                                                                   std::string writer_key_id) {
  return std::make_unique<DirectoryWriteAdmission>(std::move(directory), std::move(writer_key_id));
}

}  // namespace daskor::store::federation

VISTREL_FRAME_DELETE_WARNING_ON
