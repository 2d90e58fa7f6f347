// The precision at which the store keeps the instants of the directory and
// of the outbound queue, the same on both dialects.
//
// A pure function of a value; nothing owned, safe from any thread.
#pragma once

#include <chrono>

#include "common/time.hpp"

namespace daskor::db {

// Those instants go to both databases to the microsecond (PostgreSQL's
// timestamptz holds no more; SQLite's text takes the same digits), so a row
// hash computed over an instant before it is written matches the row read
// back, on either backend, and two instants a microsecond apart stay apart.
// Finer digits are cut, not rounded.
inline common::UtcTime to_stored_instant(const common::UtcTime& t) {
  return common::UtcTime{t.seconds, t.nanos - t.nanos % 1'000u};
}

}  // namespace daskor::db
