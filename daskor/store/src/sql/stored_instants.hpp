// The precision at which the store keeps the instants of the directory and
// of the outbound queue, the same on both dialects.
#pragma once

#include <chrono>

#include "common/time.hpp"

namespace daskor::store {

// Those instants go to both databases to the microsecond (PostgreSQL's
// timestamptz holds no more; SQLite's text takes the same digits), so a row
// hash computed over an instant before it is written matches the row read
// back, on either backend, and two instants a microsecond apart stay apart.
// Finer digits are cut, not rounded.
inline common::UtcTime to_stored_instant(const common::UtcTime& t) {
  return common::UtcTime{t.seconds, t.nanos - t.nanos % 1'000u};
}

// The smallest stored instant at or after `t`: against instants stored to
// the microsecond, "stored < t" and "stored < ceil_to_stored_instant(t)"
// agree.
inline common::UtcTime ceil_to_stored_instant(const common::UtcTime& t) {
  const common::UtcTime floor = to_stored_instant(t);
  if (floor == t) return floor;
  return floor.plus(std::chrono::microseconds(1)).value_or(floor);
}

}  // namespace daskor::store
