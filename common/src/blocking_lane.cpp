#include "common/blocking_lane.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "runtime_thread.hpp"

namespace common {

namespace {

using Nanos = std::int64_t;

Nanos steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A wait awake pays where what it waits for comes sooner than a sleep and a
// wake-up would cost the waiting thread and its waker (a futex each way and
// the scheduler's switches, some 10-20 microseconds of CPU here, and as much
// again of latency); anything longer is cheaper asleep. So a thread waits
// awake only for what this lane recently did within that:
// - a submitter for a job whose own run time was short, twice as long as
//   such a job recently took to start and run (its run time, and a sleeping
//   thread's recent wake-up where no lane thread waits awake for it, only
//   where the lane thread then stays awake for the task's next job) and a
//   little slack. The wake-up is left out of what makes a job short: it is
//   the lane's, not the job's, and counted in, a lane that once slept would
//   never again look short (every job then paying two wake-ups, one of the
//   lane thread and one of the worker). So is the hand-over of the job's
//   outcome: a run time that ran on through it counted a sleeping worker's
//   wake-up in, and a job of 10-15 µs whose task went to a sleeping worker
//   measured 20-25 µs, was judged long, and its next submitter slept too,
//   so that the next job's task again went to a sleeping worker.
// - a lane thread, after a short job whose task a waiting worker took, for
//   that task's next job where it recently followed within the cap below.
// What outlasts a wait is waited for asleep, and a wait longer than its cap
// is not begun: a lane of longer jobs (a SQLite write, a PostgreSQL round
// trip) costs its submitters no CPU waiting.
constexpr Nanos kWorthWaitingAwake = 20'000;
constexpr Nanos kWaitSlack = 5'000;
// The caps: a submitter's wait for its job's task, a lane thread's for the
// next job of a task whose short job it has just handed to a waiting worker.
constexpr Nanos kMaxResultWait = 200'000;
constexpr Nanos kMaxNextJobWait = 50'000;
// One sample's weight: a long job or an idle spell counts as at most this.
constexpr Nanos kLongestSample = 1'000'000;

// The smoothed figure after `sample`: a quarter of the way to it. Written by
// whichever thread saw the sample, without a lock: a lost update only delays
// the figure by a sample.
void note_sample(std::atomic<Nanos>& recent, Nanos sample) noexcept {
  sample = std::clamp<Nanos>(sample, 0, kLongestSample);
  const Nanos was = recent.load(std::memory_order_relaxed);
  recent.store(was + (sample - was) / 4, std::memory_order_relaxed);
}

// How long a submitter waits awake for a job next in line: zero when a
// sleep is cheaper, or when the wait would pass its cap. A sleeping lane
// thread's wake-up is waited through only where the lane thread then stays
// awake for the task's next job (its recent gaps within the lane thread's
// cap): otherwise the wake-up comes again at every job, and the submitter's
// wait through it costs more CPU than its own sleep.
Nanos result_wait_for(Nanos recent_run, Nanos recent_wakeup, Nanos recent_gap, bool thread_awake) noexcept {
  if (recent_run > kWorthWaitingAwake) return 0;
  if (!thread_awake && recent_gap > kMaxNextJobWait) return 0;
  const Nanos wait = 2 * (recent_run + (thread_awake ? 0 : recent_wakeup)) + kWaitSlack;
  return wait <= kMaxResultWait ? wait : 0;
}

// How long a lane thread waits awake for a task's next job after recent
// gaps of `recent_gap`: the cap where they were within it, else zero. Not
// twice the figure: the gaps of one task's run come in two kinds (its next
// job submitted at once, or after a hand-over to another thread and back),
// whose mean lies below the slower kind, and a wait ends as its job arrives,
// so the cap costs more than the gap only where no next job comes.
Nanos next_job_wait_for(Nanos recent_gap) noexcept { return recent_gap <= kMaxNextJobWait ? kMaxNextJobWait : 0; }

}  // namespace

LaneFull::LaneFull(const std::string& lane, std::size_t capacity)
    : std::runtime_error(fmt::format("lane {} is full: {} jobs queued", lane, capacity)) {}

BlockingLane::BlockingLane(Private, std::string name, LaneOptions options, const Runtime* owner)
    : name_(std::move(name)),
      options_(options),
      thread_count_(options.threads),
      owner_(owner),
      core_(std::make_shared<Core>()) {
  if (options.threads == 0) throw std::invalid_argument("lane " + name_ + ": threads must be at least 1");
  if (options.queue_capacity == 0) throw std::invalid_argument("lane " + name_ + ": queue_capacity must be at least 1");
}

void BlockingLane::start_threads() {
  std::lock_guard join(join_mutex_);
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    owner_->lane_threads_.started();
    try {
      threads_.emplace_back(&BlockingLane::thread_main, core_, owner_, this);
    } catch (const std::system_error& e) {
      // Counted as started, it never ran: the runtime must not wait for it.
      // The lane's threads that did start end when the lane closes.
      owner_->lane_threads_.ended();
      throw std::system_error(e.code(), fmt::format("starting thread {} of {} of lane {}", i + 1, thread_count_, name_));
    }
    name_thread(threads_.back(), lane_thread_role(name_, i, thread_count_));
  }
}

BlockingLane::~BlockingLane() { close(); }

std::size_t BlockingLane::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

std::size_t BlockingLane::waiting_for_room() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size();
}

bool BlockingLane::closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

bool BlockingLane::on_lane_thread() const noexcept { return detail::current_thread_lane() == this; }

std::chrono::nanoseconds BlockingLane::recent_job_run_time() const noexcept {
  return std::chrono::nanoseconds(core_->recent_run_ns.load(std::memory_order_relaxed));
}

void BlockingLane::submit(JobPtr job) {
  job->spans = log::SpanSnapshot::of_calling_task();
  std::exception_ptr refusal;
  {
    Core& core = *core_;
    std::unique_lock lock(core.mutex);
    if (core.closed) {
      refusal = std::make_exception_ptr(RuntimeShutDown());
    } else if (core.queue.size() < options_.queue_capacity && core.waiting.empty()) {
      // A job queued behind others waits for them: its submitter does not
      // wait for it awake, and its turnaround says nothing of the lane's.
      const bool next_in_line = core.queue.empty();
      const bool thread_awake = core.threads_awake.load(std::memory_order_relaxed) > 0;
      if (next_in_line) {
        const Nanos now = steady_now_ns();
        job->queued_at_ns = now;
        job->found_thread_awake = thread_awake;
        // The gap a lane thread's wait would span: after a job handed to a
        // waiting worker, or after one whose task a sleeping worker woke for,
        // less that wake-up (a thread's recent one). Counted as at most twice
        // the cap, so that an idle spell does not keep the figure above it
        // for long.
        if (const Nanos ended = core.last_end_ns.load(std::memory_order_relaxed); ended != 0) {
          const Nanos woken =
              core.last_job_handed.load(std::memory_order_relaxed) ? 0 : core.recent_wakeup_ns.load(std::memory_order_relaxed);
          note_sample(core.recent_gap_ns, std::min(now - ended - woken, 2 * kMaxNextJobWait));
        }
      }
      core.queue.push_back(std::move(job));
      // Notified unlocked, so that the woken thread does not block on the mutex.
      lock.unlock();
      core.work_ready.notify_one();
      if (next_in_line) {
        const auto wait = result_wait_for(core.recent_run_ns.load(std::memory_order_relaxed),
                                          core.recent_wakeup_ns.load(std::memory_order_relaxed),
                                          core.recent_gap_ns.load(std::memory_order_relaxed), thread_awake);
        detail::note_lane_job_submitted(owner_, std::chrono::nanoseconds(wait));
      }
      return;
    } else if (options_.when_full == LaneFullPolicy::fail) {
      refusal = std::make_exception_ptr(LaneFull(name_, options_.queue_capacity));
    } else {
      core.waiting.push_back(std::move(job));
      return;
    }
  }
  job->fail(std::move(refusal));
}

void BlockingLane::CancelJob::operator()(boost::asio::cancellation_type_t) {
  auto lane = lane_.lock();
  auto job = job_.lock();
  if (lane && job) lane->cancel(job);
}

void BlockingLane::cancel(const JobPtr& job) {
  {
    Core& core = *core_;
    std::lock_guard lock(core.mutex);
    auto take = [&](std::deque<JobPtr>& jobs) {
      auto it = std::find(jobs.begin(), jobs.end(), job);
      if (it == jobs.end()) return false;
      jobs.erase(it);
      return true;
    };
    if (!take(core.queue) && !take(core.waiting)) return;  // running or done: it finishes
    if (!core.waiting.empty() && core.queue.size() < options_.queue_capacity) {
      core.queue.push_back(std::move(core.waiting.front()));
      core.waiting.pop_front();
      core.work_ready.notify_one();
    }
  }
  job->fail(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
}

void BlockingLane::thread_main(std::shared_ptr<Core> core, const Runtime* owner, const BlockingLane* lane) {
  detail::set_current_thread_owner(owner, lane);
  detail::AwakeWaitMisses next_job_waits;
  for (;;) {
    JobPtr job;
    {
      std::unique_lock lock(core->mutex);
      core->work_ready.wait(lock, [&] { return core->closed || !core->queue.empty(); });
      if (core->queue.empty()) break;  // closed, and what was queued has been failed
      job = std::move(core->queue.front());
      core->queue.pop_front();
      if (!core->waiting.empty()) {
        core->queue.push_back(std::move(core->waiting.front()));
        core->waiting.pop_front();
      }
    }
    const Nanos started = steady_now_ns();
    if (job->queued_at_ns != 0 && !job->found_thread_awake)
      note_sample(core->recent_wakeup_ns, started - job->queued_at_ns);
    {
      log::detail::ShowSpans shown(job->spans ? job->spans->context() : nullptr);
      job->execute();
    }
    const Nanos ended = steady_now_ns();
    note_sample(core->recent_run_ns, (job->body_ended_ns != 0 ? job->body_ended_ns : ended) - started);
    // A job whose task a waiting worker took was short, and where a task's
    // next job recently followed at once, waiting for it awake a moment
    // spares this thread a sleep and the task the wake-up that ends it.
    const bool handed = detail::take_handed_to_waiting_worker();
    core->last_job_handed.store(handed, std::memory_order_relaxed);
    core->last_end_ns.store(ended, std::memory_order_relaxed);
    job.reset();
    const Nanos next_wait = handed ? next_job_wait_for(core->recent_gap_ns.load(std::memory_order_relaxed)) : 0;
    if (next_wait > 0 && next_job_waits.may_wait()) {
      bool came = false;
      core->threads_awake.fetch_add(1, std::memory_order_relaxed);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(next_wait);
      for (unsigned turn = 1;; ++turn) {
        if (turn % 8 == 0) {
          if (core->mutex.try_lock()) {
            came = core->closed || !core->queue.empty();
            core->mutex.unlock();
            if (came) break;
          }
          if (std::chrono::steady_clock::now() >= deadline) break;
        }
        detail::pause_while_spinning();
      }
      core->threads_awake.fetch_sub(1, std::memory_order_relaxed);
      next_job_waits.note(came);
    }
  }
  detail::set_current_thread_owner(nullptr, nullptr);
  core.reset();
  owner->lane_threads_.ended();  // the last touch of the runtime
}

void BlockingLane::close() {
  refuse_jobs();
  join_threads();
}

void BlockingLane::refuse_jobs() {
  std::deque<JobPtr> refused;
  {
    Core& core = *core_;
    std::lock_guard lock(core.mutex);
    if (core.closed) return;
    core.closed = true;
    refused = std::move(core.queue);
    core.queue.clear();
    for (auto& job : core.waiting) refused.push_back(std::move(job));
    core.waiting.clear();
  }
  core_->work_ready.notify_all();
  for (auto& job : refused) job->fail(std::make_exception_ptr(RuntimeShutDown()));
}

void BlockingLane::join_threads() {
  std::lock_guard join(join_mutex_);
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // closed from its own job: the thread ends once that job returns
    } else {
      thread.join();
    }
  }
}

}  // namespace common
