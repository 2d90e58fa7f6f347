#pragma once

// The system's wall clock: milliseconds since 1970-01-01 UTC (0 before
// it). The mesh node reads wall time through it (node::SystemWallClock) only
// for what the protocol carries: announce emission times, request times and
// ratchet ages, which must survive a restart (peers refuse an announce older
// than the one they hold). The node's timers do not run on it: the driver
// hands every entry point the monotonic clock's time (node::MonotonicClock),
// so setting the system time moves no timer. A wall clock that steps back
// only makes ratchet ages read as zero for a while: every age is taken with
// a saturating subtraction. The ratchet files store these same instants.
//
// Stateless; safe from any thread.

#include <cstdint>

namespace telvane_std {

class SystemClock {
 public:
  std::uint64_t now_ms() const;
};

}  // namespace telvane_std
