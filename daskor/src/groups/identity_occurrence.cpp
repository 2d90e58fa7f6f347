/*
 * Appends an identity occurrence to a text as JSON, and computes its row hash from the same type's
 * JSON value.
 */
#include "daskor/groups/identity_occurrence.hpp"

#include "daskor/groups/row_hash.hpp"

namespace daskor::federation {

void IdentityOccurrence::to_row_value(std::string& out) const { common::json::append_text(out, *this); }

std::string row_hash_identity_occurrence(const IdentityOccurrence& occurrence) {
  return row_hash_of_value(common::json::to_value(occurrence));
}

}  // namespace daskor::federation
