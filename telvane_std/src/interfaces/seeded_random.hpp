#pragma once
// A cheap stream of random numbers for what needs no secrecy (send jitter,
// the builder's test corruption): seeded once from the operating system,
// then a xorshift generator, so that a busy interface makes no system call
// per packet. One per interface task; not thread-safe.

#include <sys/random.h>

#include <chrono>
#include <cstdint>

namespace telvane_std::interfaces::detail {

class SeededRandom {
 public:
  SeededRandom() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    state_ = seed | 1;  // never the generator's one fixed point, zero
  }
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_ = 1;
};

}  // namespace telvane_std::interfaces::detail
