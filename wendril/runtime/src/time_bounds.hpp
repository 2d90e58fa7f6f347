#pragma once
// Instants moved by whole seconds without overflow, for the windows of
// inbound dispatch (the replay window, the ledger's expiry of handled texts).
#include <algorithm>
#include <cstdint>

#include "common/time.hpp"

namespace wendril::runtime {

// `t` moved by whole seconds, held at the ends of the representable years
// (no duration arithmetic that a far instant or a long window could overflow).
inline common::UtcTime shifted(const common::UtcTime& t, std::int64_t seconds) {
  constexpr std::int64_t kLast = 8'210'298'412'799;    // the end of year 262143
  constexpr std::int64_t kFirst = -8'334'632'851'200;  // the start of year -262144
  common::UtcTime out = t;
  out.seconds = seconds >= 0 ? (t.seconds > kLast - seconds ? kLast : t.seconds + seconds)
                             : (t.seconds < kFirst - seconds ? kFirst : t.seconds + seconds);
  return out;
}

// A configured skew as seconds an instant may be moved by.
inline std::int64_t skew_limit(std::uint64_t seconds) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 8'000'000'000'000ULL));
}

}  // namespace wendril::runtime
