// The write-path admission of one ingest batch, over the three directory
// reads a backend provides: the identity an occurrence key speaks for, and
// the families and communities whose rosters list an identity.
//
// "self" rows get the writer's identity (or the writer key when it is bound
// to none) as their target, looked up once per batch; "family" and "community" rows
// are admitted only when their target is among the writer's groups, which are
// resolved once per batch; every other label passes untouched (the table's
// own check refuses what is outside the closed set).
//
// Thread-safety: none; one admission serves one batch on one task.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/task.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/ingest_backend.hpp"
#include "daskor/rules/vocabularies.hpp"

namespace daskor::store::detail {

class CohortAdmission : public ingest::WriteScopeAdmission {
 public:
  template <class T>
  using Lookup = common::Task<tl::expected<T, std::string>>;  // the database's text on failure

  explicit CohortAdmission(std::string writer_key) : writer_key_(std::move(writer_key)) {}

  common::Task<tl::expected<std::optional<ScopeRefusalReason>, StoreError>> admit(trace::TraceEventRow& row) final {
    using Out = tl::expected<std::optional<ScopeRefusalReason>, StoreError>;
    const std::string& scope = row.cohort_scope;
    if (scope == "self") {
      auto identity = co_await writer_identity();
      if (!identity) co_return Out(tl::unexpect, std::move(identity.error()));
      row.cohort_target_id = std::move(*identity);
      co_return Out(std::nullopt);
    }
    if (scope != "family" && scope != "community") co_return Out(std::nullopt);
    if (!groups_) {
      auto identity = co_await writer_identity();
      if (!identity) co_return Out(tl::unexpect, std::move(identity.error()));
      auto families = co_await families_of(*identity);
      if (!families) co_return Out(tl::unexpect, backend_error("admission_family_key_ids", families.error()));
      auto communities = co_await communities_of(*identity);
      if (!communities) co_return Out(tl::unexpect, backend_error("admission_community_key_ids", communities.error()));
      rules::WriterScope groups;
      groups.family_key_ids.insert(families->begin(), families->end());
      groups.community_key_ids.insert(communities->begin(), communities->end());
      groups_ = std::move(groups);
    }
    auto admitted = rules::cohort_scope_admits(*groups_, scope, row.cohort_target_id);
    if (!admitted) co_return Out(std::optional<ScopeRefusalReason>(std::move(admitted.error())));
    co_return Out(std::nullopt);
  }

 protected:
  // The identity_key_id of the first occurrence row of `occurrence_key_id`.
  virtual Lookup<std::optional<std::string>> identity_of(std::string occurrence_key_id) = 0;
  virtual Lookup<std::vector<std::string>> families_of(std::string identity_key_id) = 0;
  virtual Lookup<std::vector<std::string>> communities_of(std::string identity_key_id) = 0;

 private:
  static StoreError backend_error(std::string_view step, std::string_view text) {
    return StoreError(StoreError::Backend{fmt::format("{}: {}", step, text)});
  }

  // Every row of a batch has the same writer, so one lookup serves them all
  // (each lookup is a trip to the database's own thread).
  common::Task<tl::expected<std::string, StoreError>> writer_identity() {
    if (!identity_) {
      auto found = co_await identity_of(writer_key_);
      if (!found)
        co_return tl::expected<std::string, StoreError>(
            tl::unexpect, backend_error("resolve_identity_for_occurrence", found.error()));
      identity_ = found->value_or(writer_key_);
    }
    co_return *identity_;
  }

  const std::string writer_key_;
  std::optional<std::string> identity_;       // resolved at the first row that needs it
  std::optional<rules::WriterScope> groups_;  // resolved at the first group-scoped row
};

}  // namespace daskor::store::detail
