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

// True when `executor` is the strand of a task started by `runtime`.
bool runs_tasks_of(const boost::asio::any_io_executor& executor, const Runtime* runtime) noexcept;

}  // namespace detail
}  // namespace common
