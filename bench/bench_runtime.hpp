// The runtime and small helpers the storage benchmarks share: one process-wide
// runtime that awaits the store's tasks, a wall clock in seconds, and a set-up
// failure that ends the run (a benchmark that cannot set up has nothing to
// measure). Not for use from more than one thread at a time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "common/task.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline std::shared_ptr<common::Runtime> runtime() {
  static auto rt = common::Runtime::create({.worker_threads = 4, .blocking_threads = 4});
  return rt;
}

template <class T>
T run(common::Task<T> task) {
  return runtime()->block_on(std::move(task));
}

[[noreturn]] inline void fail(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", what, why);
  std::exit(1);
}

// The row count a benchmark runs at: VISTREL_BENCH_ROWS when it is a
// positive number, else `fallback`.
inline long bench_rows(long fallback) {
  const char* v = std::getenv("VISTREL_BENCH_ROWS");
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : fallback;
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench_support
