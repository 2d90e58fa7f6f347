/*
 * Writes a partner record as JSON text through the caller's string, and hashes it from a
 * separately built JSON value.
 */
#include "daskor/groups/partner_record.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::groups {

void PartnerRecord::to_row_value(std::string& out) const { common::json::append_text(out, *this); }

std::string row_hash_partner_record(const PartnerRecord& record) {
  return directory::row_hash_of_value(common::json::to_value(record));
}

}  // namespace daskor::groups
