#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/directory/caller_scope.hpp"

namespace directory_caller_scope_test {

using daskor::directory::AuthenticatedCaller;
using Ids = std::set<std::string>;

std::vector<daskor::groups::Family> families(const std::vector<std::string>& ids) {
  std::vector<daskor::groups::Family> out;
  for (const auto& id : ids) out.push_back({.family_key_id = id});
  return out;
}

std::vector<daskor::groups::Community> communities(const std::vector<std::string>& ids) {
  std::vector<daskor::groups::Community> out;
  for (const auto& id : ids) out.push_back({.community_key_id = id});
  return out;
}

TEST(CallerScopeFromMemberships, SetsInByteOrderEachIdOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    Ids expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"listed out of order", {"b", "a", "c"}, {"a", "b", "c"}},
      {"listed twice", {"fam", "fam"}, {"fam"}},
      {"letter case tells ids apart", {"fam", "Fam"}, {"Fam", "fam"}},
  };
  for (const auto& c : cases) {
    const auto scope = AuthenticatedCaller::from_memberships("occ", "id", families(c.listed), communities(c.listed));
    EXPECT_EQ(scope.family_ids, c.expected) << c.name;
    EXPECT_EQ(scope.community_ids, c.expected) << c.name;
  }
  const auto scope = AuthenticatedCaller::from_memberships("occ", "id", families({"f"}), {});
  EXPECT_EQ(scope, (AuthenticatedCaller{"occ", "id", {"f"}, {}}));
}

}  // namespace directory_caller_scope_test
