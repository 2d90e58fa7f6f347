// Who reads a scoped listing, as the cohort-scope rules see the caller:
//
//   CallerScope anonymous;                                        // no value
//   CallerScope member = AuthenticatedCaller{"occ-1", "id-1", {"fam-1"}, {}};
//
// An unauthenticated caller sees the open axes only; an authenticated one
// also sees its own "self" rows and the "family" and "community" rows of the
// groups listed here (ids sorted, duplicates merged by the sets).
//
// Plain values; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daskor/groups/family.hpp"

namespace daskor::directory {

struct AuthenticatedCaller {
  std::string occurrence_key_id;
  std::string identity_key_id;
  std::set<std::string> family_ids;
  std::set<std::string> community_ids;

  // The scope of a writer or reader acting with `occurrence_key_id` for
  // `identity_key_id` (the same key when it stands for nobody else): the ids
  // of the families and communities it was found in, each once, in byte
  // order whatever the listings' order.
  static AuthenticatedCaller from_memberships(std::string occurrence_key_id, std::string identity_key_id,
                                              std::vector<groups::Family> families,
                                              std::vector<groups::Community> communities);
  friend bool operator==(const AuthenticatedCaller&, const AuthenticatedCaller&) = default;
};
using CallerScope = std::optional<AuthenticatedCaller>;

}  // namespace daskor::directory
