/*
 * A key record's row value is its plain JSON conversion, with nothing added.
 */
#include "daskor/directory/key_record.hpp"

namespace daskor::federation {

common::json::Value KeyRecord::to_row_value() const { return common::json::to_value(*this); }

}  // namespace daskor::federation
