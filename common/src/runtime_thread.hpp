#pragma once
// Which runtime, and which lane, the calling thread belongs to (null for
// threads of neither). Workers and lane threads set it when they start.
//
// Also the hand-over between a lane thread and the runtime's task strands: a
// lane thread that has just run a job, with nothing queued behind it, may
// resume the job's awaiting task itself (grant, then the strand's executor
// takes the grant once), instead of waking a worker to do it.

#include <boost/asio/any_io_executor.hpp>

namespace common {
class BlockingLane;
class Runtime;

namespace detail {

void set_current_thread_owner(const Runtime* runtime, const BlockingLane* lane) noexcept;
const Runtime* current_thread_runtime() noexcept;
const BlockingLane* current_thread_lane() noexcept;

// True when `executor` is the strand of a task started by `runtime`.
bool runs_tasks_of(const boost::asio::any_io_executor& executor, const Runtime* runtime) noexcept;
// The grant is per thread and lasts until taken or revoked.
void grant_resume_here(const Runtime* runtime) noexcept;
void revoke_resume_here() noexcept;
bool take_resume_here(const Runtime* runtime) noexcept;
// Lets go of the records of tasks that ended during the job just run on this
// lane thread; called once that job has returned.
void release_kept_task_records() noexcept;

}  // namespace detail
}  // namespace common
