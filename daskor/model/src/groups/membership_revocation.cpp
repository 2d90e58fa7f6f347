/*
 * Hashes the three kinds of membership revocation, each from the JSON value its own codec builds,
 * so what a codec writes decides what the hash covers; changing a record's JSON form can change
 * its hash.
 */
#include "daskor/groups/membership_revocation.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {

std::string row_hash_identity_occurrence_revocation(const IdentityOccurrenceRevocation& revocation) {
  return directory::row_hash_of_value(common::json::to_value(revocation));
}

std::string row_hash_family_membership_revocation(const FamilyMembershipRevocation& revocation) {
  return directory::row_hash_of_value(common::json::to_value(revocation));
}

std::string row_hash_community_membership_revocation(const CommunityMembershipRevocation& revocation) {
  return directory::row_hash_of_value(common::json::to_value(revocation));
}

}  // namespace daskor::groups
