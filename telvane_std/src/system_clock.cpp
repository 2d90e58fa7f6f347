/*
 * Reads the system clock in whole milliseconds; a time before its epoch gives 0 instead of
 * wrapping to a huge value.
 */
#include "telvane_std/system_clock.hpp"

#include <chrono>

namespace telvane_std {

std::uint64_t SystemClock::now_ms() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace telvane_std
