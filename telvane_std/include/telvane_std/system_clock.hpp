#pragma once

// The mesh node's clock: wall-clock milliseconds since 1970-01-01 UTC (0
// before it). The driver reads it and hands the time to every node entry
// point. Announces carry their emission time from it, and peers refuse an
// announce older than the one they hold, so the clock must not restart with
// the process (a monotonic clock starting near zero would silence a
// restarted node until its peers' paths expired). A wall clock that steps
// back only makes ages read as zero for a while: every age is taken with a
// saturating subtraction.
//
// Stateless; safe from any thread.

#include <cstdint>

namespace telvane_std {

class SystemClock {
 public:
  std::uint64_t now_ms() const;
};

}  // namespace telvane_std
