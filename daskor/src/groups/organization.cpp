/*
 * Computes the row hashes of organizations and their memberships, each from the record's JSON
 * value, through the shared row_hash_of_value.
 */
#include "daskor/groups/organization.hpp"

#include "daskor/groups/row_hash.hpp"

namespace daskor::federation {

std::string row_hash_organization(const Organization& org) {
  return row_hash_of_value(common::json::to_value(org));
}

std::string row_hash_org_membership(const OrgMembership& membership) {
  return row_hash_of_value(common::json::to_value(membership));
}

}  // namespace daskor::federation
