#pragma once
// Which runtime, and which lane, the calling thread belongs to (null for
// threads of neither). Workers and lane threads set it when they start.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace common {
class BlockingLane;
class Runtime;

namespace detail {

void set_current_thread_owner(const Runtime* runtime, const BlockingLane* lane) noexcept;
const Runtime* current_thread_runtime() noexcept;
const BlockingLane* current_thread_lane() noexcept;
// Called as a lane of `lane_owner` queues a job next in line, which it
// expects back within `awake_wait` (zero: not soon enough to wait for awake):
// on a worker of that runtime, the worker waits up to that long, awake, for
// the job's task once its step returns.
void note_lane_job_submitted(const Runtime* lane_owner, std::chrono::nanoseconds awake_wait) noexcept;
// On a lane thread, after its job: true when the job's task went straight to
// a worker waiting for it (a short job), whose next job may follow at once.
bool take_handed_to_waiting_worker() noexcept;

// One turn of a thread's short wait, awake, for another's work: tells the
// processor that this thread spins.
inline void pause_while_spinning() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One thread's record of its waits awake that ran out before what they
// waited for came. On a loaded machine the thread that was to come is often
// not running, and a wait awake then only burns the CPU the others need: a
// warm key look-up one at a time beside a busy loop a core cost 97 µs of CPU
// where it costs 33 µs on a quiet machine. After a miss the thread begins
// none of its next 2^n - 1 waits of that kind (n the misses in a row, at most
// 6: 63 waits) and sleeps instead; after a wait that was met, each again.
// Not thread-safe: each thread keeps its own.
class AwakeWaitMisses {
 public:
  // Whether to begin this wait awake; false uses up one of the waits to skip.
  bool may_wait() noexcept {
    if (skips_ == 0) return true;
    --skips_;
    return false;
  }
  // What became of a wait begun: `met` when what it waited for came.
  void note(bool met) noexcept { met ? this->met() : missed(); }
  void met() noexcept { in_a_row_ = 0; }
  void missed() noexcept {
    in_a_row_ = in_a_row_ < kMostInARow ? in_a_row_ + 1 : kMostInARow;
    skips_ = (1u << in_a_row_) - 1;
  }

 private:
  static constexpr unsigned kMostInARow = 6;
  unsigned in_a_row_ = 0;
  unsigned skips_ = 0;
};

// True when `executor` is the strand of a task started by `runtime`.
bool runs_tasks_of(const boost::asio::any_io_executor& executor, const Runtime* runtime) noexcept;

}  // namespace detail
}  // namespace common
