#pragma once

// The two clocks a mesh node runs on, read by its driver.
//
// MonotonicClock gives the `now` of every node entry point: milliseconds of
// the system's steady clock, from an arbitrary start. It never steps, so the
// node's timers (paths, links, resources, requests) are not moved when the
// system time is set.
//
// SystemWallClock is the node's WallClock: telvane_std::SystemClock's
// milliseconds since 1970, read only for what the protocol carries (announce
// emission times, request times, ratchet ages).
//
// Stateless; safe from any thread.

#include <cstdint>

#include "telvane_core/types.hpp"

namespace telvane_std::node {

class MonotonicClock {
 public:
  std::uint64_t now_ms() const;
};

class SystemWallClock final : public telvane_core::WallClock {
 public:
  std::uint64_t now_ms() const override;
};

}  // namespace telvane_std::node
