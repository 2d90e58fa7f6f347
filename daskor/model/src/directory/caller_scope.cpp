/*
 * Builds an authenticated caller from its two key ids and its memberships, reducing families and
 * communities to sets of their ids with one shared template.
 */
#include "daskor/directory/caller_scope.hpp"

#include <algorithm>
#include <utility>

namespace daskor::directory {

namespace caller_scope {

// The ids of `groups` as a set, built in one pass over the sorted ids.
template <class G>
std::set<std::string> group_ids(std::vector<G>& groups, std::string G::*id) {
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  // The ids are moved out, which leaves the groups without usable ids; from_memberships can allow
  // this because it takes both vectors by value.
  for (auto& group : groups) ids.push_back(std::move(group.*id));
  std::stable_sort(ids.begin(), ids.end());
  std::set<std::string> set;
  // With sorted ids each one belongs at the end, so the hint makes the insertion constant time. A
  // repeated id is dropped by the set.
  for (auto& i : ids) set.emplace_hint(set.end(), std::move(i));
  return set;
}

}  // namespace caller_scope

AuthenticatedCaller AuthenticatedCaller::from_memberships(std::string occurrence_key_id, std::string identity_key_id,
                                                          std::vector<groups::Family> families,
                                                          std::vector<groups::Community> communities) {
  return AuthenticatedCaller{std::move(occurrence_key_id), std::move(identity_key_id),
                             caller_scope::group_ids(families, &groups::Family::family_key_id),
                             caller_scope::group_ids(communities, &groups::Community::community_key_id)};
}

}  // namespace daskor::directory
