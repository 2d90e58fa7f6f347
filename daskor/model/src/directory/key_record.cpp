#include "daskor/directory/key_record.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

common::json::Value KeyRecord::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_key(const KeyRecord& record) { return row_hash_of_value(record.to_row_value()); }

std::optional<common::UtcTime> key_validity_start(bool bare_peer_row, bool signed_record,
                                                  const common::UtcTime& valid_from,
                                                  const common::UtcTime& scrub_timestamp) {
  if (bare_peer_row) return std::nullopt;
  if (signed_record && !(scrub_timestamp < valid_from)) return std::nullopt;
  return valid_from;
}

}  // namespace daskor::directory
