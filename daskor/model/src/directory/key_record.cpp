/*
 * Gives a key record's JSON row value and the row hash taken over that value.
 */
#include "daskor/directory/key_record.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

common::json::Value KeyRecord::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_key(const KeyRecord& record) { return row_hash_of_value(record.to_row_value()); }

}  // namespace daskor::directory
