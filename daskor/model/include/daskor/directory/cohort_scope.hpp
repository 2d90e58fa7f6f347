// Who writes or reads a row as the cohort-scope rules see them, and the rule
// that decides whether a writer may write into a cohort scope.
//
//   WriterScope w = build_writer_scope("occ-1", "id-1", families, communities);
//   if (auto refused = cohort_scope_admits(w, "family", family_id)) { ... *refused ... }
//
// Labels are the closed set "self", "family", "community", "affiliations",
// "species", "biosphere", "federation", compared exactly; the last four are
// open to everyone.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daskor/errors.hpp"
#include "daskor/groups/family.hpp"

namespace daskor::directory {

// The axes every caller sees, in the order the scope clause lists them.
inline constexpr std::array<std::string_view, 4> kOpenCohortAxes{"affiliations", "species", "biosphere", "federation"};

// The writer of a record: its key, the identity that key speaks for (the key
// itself when it is no registered occurrence) and the groups of that identity.
struct WriterScope {
  std::string writer_key_id;
  std::string identity_key_id;
  std::set<std::string> family_ids;
  std::set<std::string> community_ids;
  friend bool operator==(const WriterScope&, const WriterScope&) = default;
};

// The ids of the groups, sorted, duplicates merged. No storage access.
WriterScope build_writer_scope(std::string writer_key_id, std::string identity_key_id,
                               const std::vector<groups::Family>& families,
                               const std::vector<groups::Community>& communities);

// The caller of a scoped read: unauthenticated (no value) or authenticated.
struct AuthenticatedCaller {
  std::string occurrence_key_id;
  std::string identity_key_id;
  std::set<std::string> family_ids;
  std::set<std::string> community_ids;
  friend bool operator==(const AuthenticatedCaller&, const AuthenticatedCaller&) = default;
};
using CallerScope = std::optional<AuthenticatedCaller>;

// Admitted (no value) or why not: "self" and the four open axes admit every
// writer; "family" (respectively "community") admits only when `target` is
// given and is one of the writer's family (community) ids, else
// NoFamilyMembership (NoCommunityMembership); any other label, the empty one
// included, is InvalidCohortScope carrying it.
std::optional<ScopeRefusalReason> cohort_scope_admits(const WriterScope& writer, std::string_view cohort_scope,
                                                      const std::optional<std::string>& target);

}  // namespace daskor::directory
