/*
 * Writes an occurrence as JSON text through the caller's string, and hashes it from a JSON value
 * built separately from that text.
 */
#include "daskor/groups/identity_occurrence.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {

void IdentityOccurrence::to_row_value(std::string& out) const { common::json::append_text(out, *this); }

std::string row_hash_identity_occurrence(const IdentityOccurrence& occurrence) {
  return directory::row_hash_of_value(common::json::to_value(occurrence));
}

}  // namespace daskor::groups
