// The precision at which the store writes instants, the same on both
// dialects.
#pragma once

#include <chrono>

#include "common/time.hpp"

namespace daskor::store {

// Instants go to both databases in whole milliseconds (SQLite's one writer
// form holds no more), so a row hash computed over an instant before it is
// written matches the row read back, on either backend.
inline common::UtcTime to_stored_millis(const common::UtcTime& t) {
  return common::UtcTime::from_unix_millis(t.unix_millis());
}

// The smallest whole millisecond at or after `t`: compared against instants
// stored in milliseconds, "stored < t" and "stored < ceil_to_millis(t)" agree.
inline common::UtcTime ceil_to_millis(const common::UtcTime& t) {
  const common::UtcTime floor = to_stored_millis(t);
  if (floor == t) return floor;
  return floor.plus(std::chrono::milliseconds(1)).value_or(floor);
}

}  // namespace daskor::store
