/*
 * Supplies two millisecond clocks, one from the steady clock and one from SystemClock.
 */
#include "telvane_std/node/clocks.hpp"

#include <chrono>

#include "telvane_std/system_clock.hpp"

namespace telvane_std::node {

std::uint64_t MonotonicClock::now_ms() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // A negative count would turn into a huge unsigned number.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::uint64_t SystemWallClock::now_ms() const { return SystemClock().now_ms(); }

}  // namespace telvane_std::node
