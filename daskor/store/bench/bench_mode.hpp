// Whether the benchmarks run in their short mode (scripts/bench.sh --short,
// which sets VISTREL_BENCH_SHORT=1): each case a small share of its work,
// enough to show that every one runs to its end, none for its figures.
#pragma once

#include <cstdlib>
#include <string_view>

namespace bench_support {

inline bool short_mode() {
  const char* value = std::getenv("VISTREL_BENCH_SHORT");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace bench_support
