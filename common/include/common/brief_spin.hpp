#pragma once
// A bounded busy wait for a thread about to sleep on a condition variable,
// used where the awaited event (a lane's next job, a task's result) usually
// comes within microseconds. Parking and waking a thread costs a pair of
// futex calls and a scheduler pass on each side (tens of microseconds on a
// virtual machine), more than the wait itself; a thread still spinning when
// the event comes is never parked, and its notifier finds no sleeper to wake.
//
// The spin only shortens the wait: the caller then checks its condition again
// under its mutex and sleeps on its condition variable as before, so a missed
// or late event costs at most `limit` of one core, never a lost wake-up.
//
// Thread-safety: a free function; `ready` is called on the spinning thread
// only, and must read shared state through atomics.

#include <chrono>

namespace common::detail {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spins until `ready()` answers true (returns true) or `limit` has passed
// (returns false).
template <class Ready>
bool spin_briefly(Ready&& ready, std::chrono::nanoseconds limit) noexcept {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The clock is read once every few checks: the check is a load, the
    // clock a (virtualised) counter read.
    for (int i = 0; i < 16; ++i) {
      cpu_relax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace common::detail
