#pragma once
// Which runtime, and which lane, the calling thread belongs to (null for
// threads of neither). Workers and lane threads set it when they start.

#include <boost/asio/any_io_executor.hpp>

namespace common {
class BlockingLane;
class Runtime;

namespace detail {

void set_current_thread_owner(const Runtime* runtime, const BlockingLane* lane) noexcept;
const Runtime* current_thread_runtime() noexcept;
const BlockingLane* current_thread_lane() noexcept;
// Called as a lane of `lane_owner` queues a job: on a worker of that runtime,
// the worker waits a moment, awake, for the job's task once its step returns.
void note_lane_job_submitted(const Runtime* lane_owner) noexcept;

// True when `executor` is the strand of a task started by `runtime`.
bool runs_tasks_of(const boost::asio::any_io_executor& executor, const Runtime* runtime) noexcept;

}  // namespace detail
}  // namespace common
