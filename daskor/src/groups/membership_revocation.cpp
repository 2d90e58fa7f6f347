/*
 * Computes the row hashes of three kinds of revocation: identity occurrence, family membership and
 * community membership. Each record becomes a JSON value first, so a change to its JSON form
 * changes its hash.
 */
#include "daskor/groups/membership_revocation.hpp"

#include "daskor/groups/row_hash.hpp"

namespace daskor::federation {

std::string row_hash_identity_occurrence_revocation(const IdentityOccurrenceRevocation& revocation) {
  return row_hash_of_value(common::json::to_value(revocation));
}

std::string row_hash_family_membership_revocation(const FamilyMembershipRevocation& revocation) {
  return row_hash_of_value(common::json::to_value(revocation));
}

std::string row_hash_community_membership_revocation(const CommunityMembershipRevocation& revocation) {
  return row_hash_of_value(common::json::to_value(revocation));
}

}  // namespace daskor::federation
