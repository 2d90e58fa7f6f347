/*
 * Hashes organizations and their memberships from their JSON values, so a change to either JSON
 * form can change the hash.
 */
#include "daskor/groups/organization.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {

std::string row_hash_organization(const Organization& org) {
  return directory::row_hash_of_value(common::json::to_value(org));
}

std::string row_hash_org_membership(const OrgMembership& membership) {
  return directory::row_hash_of_value(common::json::to_value(membership));
}

}  // namespace daskor::groups
