/*
 * Decides whether a writer may write under a cohort scope. build_writer_scope gathers the ids of
 * the writer's families and communities, and cohort_scope_admits checks a scope and its target
 * against them, returning no value when the write is admitted and the reason when it is refused.
 */
#include "daskor/directory/cohort_scope.hpp"

#include <algorithm>
#include <utility>

namespace daskor::directory {

WriterScope build_writer_scope(std::string writer_key_id, std::string identity_key_id,
                               const std::vector<groups::Family>& families,
                               const std::vector<groups::Community>& communities) {
  WriterScope scope{std::move(writer_key_id), std::move(identity_key_id), {}, {}};
  for (const auto& f : families) scope.family_ids.insert(f.family_key_id);
  for (const auto& c : communities) scope.community_ids.insert(c.community_key_id);
  return scope;
}

std::optional<ScopeRefusalReason> cohort_scope_admits(const WriterScope& writer, std::string_view cohort_scope,
                                                      const std::optional<std::string>& target) {
  // These scopes need no membership, so the target is not looked at.
  if (cohort_scope == "self" ||
      std::find(kOpenCohortAxes.begin(), kOpenCohortAxes.end(), cohort_scope) != kOpenCohortAxes.end())
    return std::nullopt;
  if (cohort_scope == "family") {
    // A missing target is refused with the same reason as a family the writer does not belong to.
    if (target && writer.family_ids.contains(*target)) return std::nullopt;
    return ScopeRefusalReason(ScopeRefusalReason::Kind::NoFamilyMembership);
  }
  if (cohort_scope == "community") {
    if (target && writer.community_ids.contains(*target)) return std::nullopt;
    return ScopeRefusalReason(ScopeRefusalReason::Kind::NoCommunityMembership);
  }
  return ScopeRefusalReason::invalid_cohort_scope(std::string(cohort_scope));
}

}  // namespace daskor::directory
