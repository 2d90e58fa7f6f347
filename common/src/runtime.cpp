#include "common/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <system_error>
#include <type_traits>

#include "common/log.hpp"
#include "common/spread_work.hpp"
#include "runtime_thread.hpp"

namespace common {
namespace {

constexpr std::string_view kRuntimeLogTarget = "common::runtime";

thread_local const Runtime* current_runtime = nullptr;
thread_local const BlockingLane* current_lane = nullptr;

std::atomic<HostLockProbe> host_lock_probe{nullptr};

// The calling thread holds the host's lock (the Python interpreter lock).
bool holds_host_lock() noexcept {
  HostLockProbe probe = host_lock_probe.load();
  return probe != nullptr && probe();
}

std::size_t default_workers() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(opaque panic payload)";
  }
}

bool is_runtime_shut_down(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeShutDown&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One task's log spans, in a slot of the runtime's: the slot outlives the
// task and serves later tasks, each under a generation of its own. A strand's
// executor names the slot and its task's generation; a handler that runs on
// the strand after the task has ended (an I/O object made on its executor can
// outlive it) finds another generation and shows no spans.
struct SpanSlot {
  log::SpanContext context;
  std::atomic<std::uint64_t> generation{0};
  // The waiter of the slot's task when its caller lends its thread to it
  // (block_on): a lane thread hands the task's next run to that caller. Set
  // as the task starts, reset as it ends.
  std::mutex lender_mutex;
  std::shared_ptr<detail::TaskWaiter> lender;  // guarded by lender_mutex
  std::atomic<bool> has_lender{false};         // lender is set, read without the lock
};

// Also what tells one strand's executor from another's: no two strands
// share a slot and generation (a strand no task owns has no slot and a
// number of its own instead).
class TaskSpans {
 public:
  TaskSpans(SpanSlot* slot, std::uint64_t generation) noexcept : slot_(slot), generation_(generation) {}
  // The task's spans while it runs; null once it has ended, and for a strand
  // no task owns (no slot).
  log::SpanContext* get() const noexcept {
    if (slot_ == nullptr) return nullptr;
    return slot_->generation.load(std::memory_order_relaxed) == generation_ ? &slot_->context : nullptr;
  }
  bool operator==(const TaskSpans&) const = default;
  // The waiter of the task while it runs and a caller waits for it; null
  // otherwise.
  std::shared_ptr<detail::TaskWaiter> lender() const {
    if (slot_ == nullptr || !slot_->has_lender.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(slot_->lender_mutex);
    if (slot_->generation.load(std::memory_order_relaxed) != generation_) return nullptr;
    return slot_->lender;
  }

 private:
  SpanSlot* slot_;
  std::uint64_t generation_;
};

// The strand (its executor's spans) whose handlers this thread is running
// now, if any.
thread_local const TaskSpans* running_strand = nullptr;
// Records of tasks whose coroutines ended in the strand handlers this worker
// runs now; each goes as the run it ended in returns (see TaskDone).
thread_local std::vector<std::shared_ptr<void>> ended_in_this_run;

// Marks, for its scope, the strand of `spans` as the one this thread runs,
// and lets go of the records of the tasks that ended meanwhile as it ends.
class RunningStrand {
 public:
  explicit RunningStrand(const TaskSpans& spans) noexcept
      : previous_(std::exchange(running_strand, &spans)), ended_from_(ended_in_this_run.size()) {}
  ~RunningStrand() {
    running_strand = previous_;
    if (ended_in_this_run.size() <= ended_from_) return;
    // Taken out before they go: what a record lets go of may end in a run
    // of its own on this thread.
    const auto from = ended_in_this_run.begin() + static_cast<std::ptrdiff_t>(ended_from_);
    std::vector<std::shared_ptr<void>> ended(std::make_move_iterator(from),
                                             std::make_move_iterator(ended_in_this_run.end()));
    ended_in_this_run.resize(ended_from_);
  }
  RunningStrand(const RunningStrand&) = delete;
  RunningStrand& operator=(const RunningStrand&) = delete;

 private:
  const TaskSpans* previous_;
  std::size_t ended_from_;
};

// The idle workers. Left to itself, the io_context wakes the worker that has
// waited in it longest, so under a light load (a text at a time) each step
// of a task ran on another of all the workers, cold in the caches and on a
// processor that had gone to sleep (on a virtual machine, a halted one that
// the host must wake): the wake-ups cost more than the steps. So at most
// two idle workers wait in the io_context (one for I/O, one for a post to
// it, which the io_context hands the other's place as it starts on work);
// the others are parked here, the most recently idle on top. When both
// waiting workers have started on work the top one is unparked to wait in
// their place, so the pool grows a worker each time a step finds none
// waiting (up to all of them under load), and a light load keeps to the
// two or three most recently busy workers, woken once a step as before. A
// worker that has run work runs what else is ready before it parks.
class IdleWorkers {
 public:
  // On a worker with nothing to run: returns once it is to wait in the
  // io_context, at once when none waits there, else when it is unparked;
  // true then, and it counts as waiting there until it starts on work.
  // Returns false once the workers stop.
  bool wait_turn() {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    if (waiting_ < kWaitingInContext) {
      ++waiting_;
      return true;
    }
    Parked self;
    parked_.push_back(&self);
    self.woken.wait(lock, [&] { return self.unparked || stopping_; });
    if (self.unparked) return true;  // the unparking worker counted it
    std::erase(parked_, &self);
    return false;
  }

  // On a waiting worker, as it starts on work: when none is left waiting,
  // the top parked worker takes its place.
  void started_work() {
    std::lock_guard lock(mutex_);
    --waiting_;
    if (waiting_ > 0 || parked_.empty()) return;
    Parked* top = parked_.back();
    parked_.pop_back();
    ++waiting_;
    top->unparked = true;
    top->woken.notify_one();
  }

  // The workers stop: every parked worker goes on to find that out.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Parked* parked : parked_) parked->woken.notify_one();
  }

 private:
  static constexpr std::size_t kWaitingInContext = 2;

  struct Parked {
    std::condition_variable woken;
    bool unparked = false;  // guarded by mutex_
  };

  std::mutex mutex_;
  std::size_t waiting_ = 0;       // workers in the io_context not yet on work
  std::vector<Parked*> parked_;   // the most recently parked last
  bool stopping_ = false;
};

// The runtime's idle workers, on a worker counted as waiting in its
// io_context until it starts on work.
thread_local IdleWorkers* waiting_in = nullptr;

// On a worker, as it starts running a handler.
inline void worker_starts_work() {
  if (IdleWorkers* idle = std::exchange(waiting_in, nullptr)) idle->started_work();
}

// Runs a task's handler with the task's spans installed on this thread, and
// what was installed before back after it.
template <class F>
class WithSpans {
 public:
  WithSpans(F f, TaskSpans spans) : f_(std::move(f)), spans_(spans) {}
  void operator()() {
    worker_starts_work();
    log::detail::ShowSpans shown(spans_.get());
    const RunningStrand running(spans_);
    f_();
  }

 private:
  F f_;
  TaskSpans spans_;
};

using detail::HandedRun;

template <class F>
class HandedRunFor final : public HandedRun {
 public:
  explicit HandedRunFor(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// The workers that wait, awake, for a lane job's task after submitting the
// job, and the runs lane threads handed to them. A lane thread whose job's
// task becomes runnable hands the strand's run to such a worker instead of
// posting it to the workers' queue, which would wake a sleeping worker (some
// 20 microseconds of latency here, and the CPU of a sleep and a wake-up), so
// the task still resumes on a worker, never on the lane thread. The wait only
// follows a submitted job whose lane recently ran such jobs in less time than
// a sleep would cost, and lasts as long as the lane says
// (blocking_lane.cpp): an idle runtime, or one whose lanes run longer jobs,
// spins nowhere.
class LaneResultWaits {
 public:
  // On a lane thread: true when a waiting worker took `run`.
  template <class F>
  bool offer(F& run) {
    if (waiting_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mutex_);
    if (waiters_ == 0) return false;
    runs_.push_back(std::make_unique<HandedRunFor<F>>(std::move(run)));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // On a worker that has just submitted a lane job: waits for a run handed
  // to it, other work of the workers' queue, or the end of `awake_wait`, and
  // runs what it took. False when the wait ran out with nothing to run.
  bool wait_briefly(boost::asio::io_context& io, std::chrono::nanoseconds awake_wait) {
    {
      std::lock_guard lock(mutex_);
      ++waiters_;
      waiting_.store(waiters_, std::memory_order_release);
    }
    const auto deadline = std::chrono::steady_clock::now() + awake_wait;
    bool met = false;
    for (unsigned turn = 1;; ++turn) {
      if (ready_.load(std::memory_order_acquire)) {
        met = true;
        break;
      }
      if (turn % 64 == 0) {
        // Work for any worker: this one is awake to take it.
        if (io.poll_one() > 0) {
          met = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
      detail::pause_while_spinning();
    }
    std::vector<std::unique_ptr<HandedRun>> taken;
    {
      std::lock_guard lock(mutex_);
      --waiters_;
      waiting_.store(waiters_, std::memory_order_release);
      // The last waiter takes every run left; one of several takes one, the
      // others the rest.
      if (waiters_ == 0) {
        taken = std::move(runs_);
        runs_.clear();
      } else if (!runs_.empty()) {
        taken.push_back(std::move(runs_.front()));
        runs_.erase(runs_.begin());
      }
      ready_.store(!runs_.empty(), std::memory_order_release);
    }
    for (auto& run : taken) run->run();
    return met || !taken.empty();
  }

 private:
  std::mutex mutex_;
  std::size_t waiters_ = 0;                      // guarded by mutex_
  std::vector<std::unique_ptr<HandedRun>> runs_;  // guarded by mutex_
  std::atomic<std::size_t> waiting_{0};          // waiters_, read without the lock
  std::atomic<bool> ready_{false};               // runs_ is not empty
};

// Set on a worker by a lane job it submits, to how long to wait awake for its
// task, taken once its step has returned.
thread_local std::chrono::nanoseconds submitted_lane_job{0};
// This thread's waits awake for a lane job's hand-back (a worker's, or a
// block_on caller's) that ran out.
thread_local detail::AwakeWaitMisses hand_back_waits;
// Set on a lane thread whose job's task a waiting worker took, taken once the
// job has returned.
thread_local bool handed_to_waiting_worker = false;
// Set by Runtime::start, for the post of a task's first run, where that run
// is to run on the calling thread: the run is kept here instead of queued.
thread_local std::unique_ptr<HandedRun>* first_run_kept = nullptr;
// On a block_on caller's thread: whether its last waited task met a lane (a
// step of it submitted a lane job, or a lane thread handed a step to it), and
// so whether its next task's first step runs here. A task whose first step
// starts I/O instead (a send) is better started on a worker: the I/O's
// immediate completion, posted from a thread of no runtime, then woke a
// worker to go on with the task, which under load came late, where a worker
// that starts it goes on at once.
thread_local bool first_step_here = true;
thread_local bool met_a_lane = false;

// Runs `run` on a caller's thread lent to its task: the thread counts as the
// runtime's (a worker's) while the step runs.
void run_on_lent_thread(const Runtime* runtime, HandedRun& run) {
  struct Owner {
    explicit Owner(const Runtime* r) noexcept { detail::set_current_thread_owner(r, nullptr); }
    ~Owner() { detail::set_current_thread_owner(nullptr, nullptr); }
  } owner(runtime);
  run.run();
}

// The executor under each task's strand: the workers' executor. Every run
// of the strand's handlers has the task's spans installed, so that they
// follow the task across its suspensions.
//
// A strand that was handed more work while it ran (a wake-up of its task
// from another, a task started beside it, its task's own end) schedules
// itself again as it finishes. On a worker that is the strand's own
// continuation: it goes to the back of the workers' queue from this thread
// without waking another worker, which would only take the strand's work
// over from this one, free a moment later, and cost both a sleep.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, const Runtime* runtime, TaskSpans spans, LaneResultWaits* waits) noexcept
      : inner_(std::move(inner)), runtime_(runtime), spans_(std::move(spans)), waits_(waits) {}

  const Runtime* runtime() const noexcept { return runtime_; }
  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto require(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), runtime_, spans_, waits_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), runtime_, spans_, waits_};
  }
  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class F>
  void execute(F&& f) const {
    const bool never_blocks =
        boost::asio::query(inner_, boost::asio::execution::blocking) == boost::asio::execution::blocking.never;
    // Asked never to block while this very strand runs on this worker: the
    // strand scheduling itself again as it finishes (a post to a strand that
    // runs only queues behind it).
    if (never_blocks && running_strand != nullptr && *running_strand == spans_ &&
        detail::current_thread_runtime() == runtime_ && detail::current_thread_lane() == nullptr) {
      boost::asio::prefer(inner_, boost::asio::execution::relationship.continuation)
          .execute(WithSpans<std::decay_t<F>>(std::forward<F>(f), spans_));
      return;
    }
    WithSpans<std::decay_t<F>> run(std::forward<F>(f), spans_);
    if (detail::current_thread_lane() != nullptr && detail::current_thread_runtime() == runtime_) {
      // From a lane thread of this runtime, whose job's task becomes
      // runnable: to the task's caller if it waits lending its thread, else
      // to a worker waiting for it, if one is.
      if (auto lender = spans_.lender(); lender && lender->lending()) {
        std::unique_ptr<HandedRun> handed = std::make_unique<HandedRunFor<decltype(run)>>(std::move(run));
        if (lender->lend(handed)) {
          handed_to_waiting_worker = true;
          return;
        }
        // The caller stopped waiting meanwhile.
        inner_.execute([handed = std::move(handed)] { handed->run(); });
        return;
      }
      if (waits_ != nullptr && waits_->offer(run)) {
        handed_to_waiting_worker = true;
        return;
      }
    } else if (first_run_kept != nullptr && detail::current_thread_runtime() == nullptr) {
      *std::exchange(first_run_kept, nullptr) = std::make_unique<HandedRunFor<decltype(run)>>(std::move(run));
      return;
    }
    inner_.execute(std::move(run));
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.runtime_ == b.runtime_ && a.spans_ == b.spans_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  const Runtime* runtime_;
  TaskSpans spans_;
  LaneResultWaits* waits_;
};

using TaskStrand = boost::asio::strand<TaskExecutor<boost::asio::io_context::executor_type>>;

}  // namespace

namespace detail {

bool runs_tasks_of(const boost::asio::any_io_executor& executor, const Runtime* runtime) noexcept {
  const auto* strand = executor.target<TaskStrand>();
  return strand != nullptr && strand->get_inner_executor().runtime() == runtime;
}

std::optional<TaskWorkers> task_workers(const boost::asio::any_io_executor& executor) noexcept {
  const auto* strand = executor.target<TaskStrand>();
  if (strand == nullptr) return std::nullopt;
  const auto& under = strand->get_inner_executor();
  return TaskWorkers{under.inner(), under.runtime()->worker_count()};
}

void set_current_thread_owner(const Runtime* runtime, const BlockingLane* lane) noexcept {
  current_runtime = runtime;
  current_lane = lane;
}
const Runtime* current_thread_runtime() noexcept { return current_runtime; }
const BlockingLane* current_thread_lane() noexcept { return current_lane; }
void note_lane_job_submitted(const Runtime* lane_owner, std::chrono::nanoseconds awake_wait) noexcept {
  if (current_runtime == lane_owner && current_lane == nullptr) {
    submitted_lane_job = awake_wait;
    met_a_lane = true;
  }
}

bool take_handed_to_waiting_worker() noexcept { return std::exchange(handed_to_waiting_worker, false); }

}  // namespace detail

void set_host_lock_probe(HostLockProbe probe) noexcept { host_lock_probe.store(probe); }

namespace {
void set_thread_name(pthread_t thread, std::string_view role) noexcept {
  char name[kThreadNameBytes + 1] = {};
  const std::size_t prefix = std::min(kThreadNamePrefix.size(), kThreadNameBytes);
  std::copy_n(kThreadNamePrefix.data(), prefix, name);
  std::copy_n(role.data(), std::min(role.size(), kThreadNameBytes - prefix), name + prefix);
  (void)pthread_setname_np(thread, name);
}
}  // namespace

void name_this_thread(std::string_view role) noexcept { set_thread_name(pthread_self(), role); }
void name_thread(std::thread& thread, std::string_view role) noexcept { set_thread_name(thread.native_handle(), role); }

std::string lane_thread_role(std::string_view lane, std::size_t index, std::size_t threads) {
  constexpr std::size_t kLaneNameBytes = 8;
  const std::string_view kept = lane.substr(0, kLaneNameBytes);
  return threads > 1 ? fmt::format("{}-{}", kept, index) : std::string(kept);
}

// The span slots of one runtime; a slot goes back to the free list once its
// task's record has gone (no step of the task runs any more).
struct Runtime::SpanSlots {
  // Kept here, with the other state the runtime's strands point to.
  LaneResultWaits lane_result_waits;
  IdleWorkers idle_workers;
  std::mutex mutex;
  std::deque<SpanSlot> slots;  // never moved
  std::vector<SpanSlot*> free;

  SpanSlot* take() {
    std::lock_guard lock(mutex);
    if (free.empty()) return &slots.emplace_back();
    SpanSlot* slot = free.back();
    free.pop_back();
    return slot;
  }
  void give_back(SpanSlot* slot) {
    // A span still open here was opened by a coroutine that outlived the
    // task on its strand; the slot is not used again.
    if (slot->context.innermost != nullptr) return;
    std::lock_guard lock(mutex);
    free.push_back(slot);
  }
};

// One started task. `finished` and `cancelled_by_shutdown` are touched only on
// the task's strand. The task's bottom frame keeps this record (and so the
// cancellation signal its frames are connected to) alive until it completes.
struct Runtime::TrackedTask {
  TrackedTask(std::uint64_t task_id, std::string task_name, AtShutdown policy,
              std::shared_ptr<detail::TaskWaiter> task_waiter, boost::asio::io_context& io, const Runtime* runtime,
              SpanSlots& span_slots, SpanSlot* span_slot)
      : id(task_id),
        name(std::move(task_name)),
        at_shutdown(policy),
        waiter(std::move(task_waiter)),
        slots(span_slots),
        spans(span_slot),
        strand(TaskExecutor(io.get_executor(), runtime,
                            TaskSpans(span_slot, span_slot->generation.load(std::memory_order_relaxed)),
                            &span_slots.lane_result_waits)) {}
  // A task on the strand of another.
  TrackedTask(std::uint64_t task_id, std::string task_name, AtShutdown policy, SpanSlots& span_slots,
              SpanSlot* span_slot, const TaskStrand& shared)
      : id(task_id),
        name(std::move(task_name)),
        at_shutdown(policy),
        slots(span_slots),
        spans(span_slot),
        strand(shared) {}
  ~TrackedTask() { slots.give_back(spans); }
  TrackedTask(const TrackedTask&) = delete;
  TrackedTask& operator=(const TrackedTask&) = delete;

  // On the task's strand, as the task ends: later runs of the strand show
  // none of its spans.
  void end_spans() noexcept {
    std::shared_ptr<detail::TaskWaiter> lender;  // let go of outside the lock
    {
      std::lock_guard lock(spans->lender_mutex);
      spans->generation.fetch_add(1, std::memory_order_relaxed);
      spans->has_lender.store(false, std::memory_order_relaxed);
      lender = std::move(spans->lender);
    }
  }

  const std::uint64_t id;
  const std::string name;
  const AtShutdown at_shutdown;
  const std::shared_ptr<detail::TaskWaiter> waiter;  // block_on's; null when detached
  SpanSlots& slots;
  SpanSlot* const spans;
  const TaskStrand strand;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  bool cancelled_by_shutdown = false;
};

// The completion handler of a started task.
class Runtime::TaskDone {
 public:
  TaskDone(Runtime* runtime, std::shared_ptr<TrackedTask> task) : runtime_(runtime), task_(std::move(task)) {}
  void operator()(std::exception_ptr error) { end(runtime_, std::move(task_), std::move(error)); }

  // On the task's strand, as it ends with `error` (null: it returned).
  static void end(Runtime* runtime, std::shared_ptr<TrackedTask> task, std::exception_ptr error) {
    task->finished = true;
    task->end_spans();
    runtime->task_finished(task, std::move(error));
    // The coroutine is still winding down on this strand; the record goes
    // once it has: when the run of the strand's handlers this ends in
    // returns, which spares the strand another turn through the workers'
    // queue, a turn that, while another worker was still on its way to the
    // reactor, woke yet another.
    if (running_strand != nullptr) {
      ended_in_this_run.push_back(std::move(task));
    } else {
      boost::asio::post(task->strand, [task] {});
    }
  }

 private:
  Runtime* runtime_;
  std::shared_ptr<TrackedTask> task_;
};

// The completion handler of an awaited task: the runtime's bookkeeping as
// for any task, then the awaiter resumes on its own executor with the
// task's exception (which is its to handle, not the log's).
template <class Handler>
class Runtime::AwaitedDone {
 public:
  AwaitedDone(Runtime* runtime, std::shared_ptr<TrackedTask> task, Handler awaiter)
      : runtime_(runtime), task_(std::move(task)), awaiter_(std::move(awaiter)) {}
  void operator()(std::exception_ptr error) {
    TaskDone::end(runtime_, std::move(task_), nullptr);
    resume(std::move(awaiter_), std::move(error));
  }

  // On the awaiter's executor: its cancellation slot lets go of the task
  // first, since a cancellation emitted from now on is no longer this
  // task's.
  static void resume(Handler awaiter, std::exception_ptr error) {
    auto executor = boost::asio::get_associated_executor(awaiter);
    boost::asio::dispatch(executor, [awaiter = std::move(awaiter), error = std::move(error)]() mutable {
      boost::asio::get_associated_cancellation_slot(awaiter).clear();
      std::move(awaiter)(std::move(error));
    });
  }

 private:
  Runtime* runtime_;
  std::shared_ptr<TrackedTask> task_;
  Handler awaiter_;
};

struct Runtime::AwaitedStart {
  AwaitedStart(Runtime* owner, boost::asio::any_io_executor on, std::string task_name, AtShutdown policy)
      : runtime(owner), strand(std::move(on)), name(std::move(task_name)), at_shutdown(policy) {}
  Runtime* runtime;
  boost::asio::any_io_executor strand;
  std::string name;
  AtShutdown at_shutdown;

  template <class Handler>
  void operator()(Handler awaiter, Task<void> task) {
    auto tracked = runtime->track(std::move(name), at_shutdown, nullptr, &strand);
    if (!tracked) {
      // Not from inside the initiation: the awaiter resumes once it is suspended.
      auto executor = boost::asio::get_associated_executor(awaiter);
      boost::asio::post(executor, [awaiter = std::move(awaiter)]() mutable {
        std::move(awaiter)(std::make_exception_ptr(RuntimeShutDown()));
      });
      return;
    }
    // The awaiter's cancellation is emitted on its own strand; the task's
    // signal only on the task's (as request_cancel emits it).
    auto slot = boost::asio::get_associated_cancellation_slot(awaiter);
    if (slot.is_connected())
      slot.assign([tracked](boost::asio::cancellation_type type) {
        boost::asio::post(tracked->strand, [tracked, type] {
          if (!tracked->finished) tracked->cancel.emit(type);
        });
      });
    auto cancel_slot = tracked->cancel.slot();
    auto strand_of_task = tracked->strand;
    boost::asio::co_spawn(
        strand_of_task, std::move(task),
        boost::asio::bind_cancellation_slot(cancel_slot, AwaitedDone<Handler>(runtime, tracked, std::move(awaiter))));
  }
};

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  // The last reference may be dropped inside one of the runtime's own tasks (a
  // runtime cannot join its own threads), or by a thread holding the host's
  // lock, which a task finishing during shutdown may need: destruction then
  // moves to a thread of its own.
  std::shared_ptr<Runtime> runtime(new Runtime(options), [](Runtime* doomed) {
    if (doomed->on_runtime_thread() || holds_host_lock()) {
      std::thread([doomed] {
        name_this_thread("teardown");
        delete doomed;
      }).detach();
    } else {
      delete doomed;
    }
  });
  runtime->blocking_lane_->start_threads();
  return runtime;
}

Runtime::Runtime(RuntimeOptions options)
    : shutdown_grace_(options.shutdown_grace),
      span_slots_(std::make_unique<SpanSlots>()),
      io_(),
      work_(boost::asio::make_work_guard(io_)) {
  const std::size_t workers = options.worker_threads ? options.worker_threads : default_workers();
  LaneOptions general;
  general.threads = options.blocking_threads ? options.blocking_threads : std::max<std::size_t>(4, 2 * workers);
  general.queue_capacity = options.blocking_queue_capacity ? options.blocking_queue_capacity : 64 * general.threads;
  blocking_lane_ = std::make_shared<BlockingLane>(BlockingLane::Private{}, "blocking", general, this);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      auto& worker = workers_.emplace_back([this] {
        detail::set_current_thread_owner(this, nullptr);
        // io_.run(), but with the idle workers parked but one (IdleWorkers),
        // and a step that submitted a lane job followed by a short wait,
        // awake, for the job's task (LaneResultWaits).
        IdleWorkers& idle = span_slots_->idle_workers;
        for (;;) {
          std::size_t ran = io_.poll_one();
          if (ran == 0) {
            if (io_.stopped()) break;
            if (!idle.wait_turn()) break;
            waiting_in = &idle;
            ran = io_.run_one();
            worker_starts_work();  // a handler that is no task's step leaves it to here
            if (ran == 0) break;
          }
          for (auto wait = std::exchange(submitted_lane_job, {}); wait.count() > 0 && hand_back_waits.may_wait();
               wait = std::exchange(submitted_lane_job, {})) {
            hand_back_waits.note(span_slots_->lane_result_waits.wait_briefly(io_, wait));
          }
        }
        idle.stop();
        detail::set_current_thread_owner(nullptr, nullptr);
      });
      name_thread(worker, fmt::format("w{}", i));
    } catch (const std::system_error& e) {
      // The process's limits (its threads, its address space for their
      // stacks) leave no room for this one: the workers that did start stop
      // before the error goes on, so that nothing is left waiting for them.
      work_.reset();
      io_.stop();
      for (auto& started : workers_) started.join();
      throw std::system_error(e.code(), fmt::format("starting worker {} of {} of the runtime", i + 1, workers));
    }
  }
}

Runtime::~Runtime() {
  begin_shutdown();
  finish_shutdown();
  {
    std::lock_guard lock(finisher_mutex_);
    if (finisher_.joinable()) {
      if (finisher_.get_id() == std::this_thread::get_id()) {
        finisher_.detach();  // the finisher let go of the last reference
      } else {
        finisher_.join();
      }
    }
  }
  // Never on a lane thread: the deleter moves a runtime thread's destruction
  // to a thread of its own.
  lane_threads_.wait_for_none();
}

namespace detail {

bool TaskWaiter::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool TaskWaiter::wait_until(std::chrono::steady_clock::time_point deadline) {
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(mutex_);
  const bool lends = steps_on_ != nullptr && current_runtime == nullptr && current_lane == nullptr;
  if (!lends) {
    if (forever) {
      done_cv_.wait(lock, [&] { return done_; });
      return true;
    }
    return done_cv_.wait_until(lock, deadline, [&] { return done_; });
  }
  lending_ = true;
  lending_now_.store(true, std::memory_order_release);
  Runtime* runtime = steps_on_;
  for (;;) {
    if (done_) break;
    if (!handed_.empty()) {
      std::vector<std::unique_ptr<HandedRun>> runs = std::move(handed_);
      handed_.clear();
      woken_.store(false, std::memory_order_relaxed);
      lock.unlock();
      met_a_lane = true;
      for (auto& run : runs) run_on_lent_thread(runtime, *run);
      lock.lock();
      continue;
    }
    // A step just run submitted a short lane job: its hand-back comes
    // sooner than a sleep and a wake-up would cost (the lane's own
    // judgement, as for a worker).
    if (const auto awake = std::exchange(submitted_lane_job, {}); awake.count() > 0 && hand_back_waits.may_wait()) {
      lock.unlock();
      const auto until = std::min(std::chrono::steady_clock::now() + awake, deadline);
      bool met = false;
      for (unsigned turn = 1;; ++turn) {
        if (woken_.load(std::memory_order_acquire)) {
          met = true;
          break;
        }
        if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        detail::pause_while_spinning();
      }
      hand_back_waits.note(met);
      lock.lock();
      continue;
    }
    const auto ready = [&] { return done_ || !handed_.empty(); };
    if (forever) {
      done_cv_.wait(lock, ready);
    } else if (!done_cv_.wait_until(lock, deadline, ready)) {
      break;
    }
  }
  lending_ = false;
  lending_now_.store(false, std::memory_order_release);
  submitted_lane_job = {};
  if (done_) first_step_here = met_a_lane;
  // Handed as the wait ended (the task done, or the caller stopping for a
  // while): the workers run them.
  std::vector<std::unique_ptr<HandedRun>> left = std::move(handed_);
  handed_.clear();
  woken_.store(done_, std::memory_order_relaxed);
  const bool done = done_;
  lock.unlock();
  for (auto& run : left) runtime->post_handed(std::move(run));
  return done;
}

bool TaskWaiter::lend(std::unique_ptr<HandedRun>& run) {
  {
    std::lock_guard lock(mutex_);
    if (!lending_ || done_ || steps_on_ == nullptr || !steps_on_->accepting()) return false;
    handed_.push_back(std::move(run));
    woken_.store(true, std::memory_order_release);
  }
  done_cv_.notify_all();
  return true;
}

void TaskWaiter::cancel_task() const {
  if (cancel_ == nullptr) return;
  if (auto task = task_.lock()) cancel_(task);
}

void LiveThreadCount::started() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void LiveThreadCount::ended() {
  // Notified under the lock: once it is released the waiter may free what
  // the count guards, and this thread touches it no more.
  std::lock_guard lock(mutex_);
  --live_;
  none_left_.notify_all();
}

void LiveThreadCount::wait_for_none() {
  std::unique_lock lock(mutex_);
  none_left_.wait(lock, [this] { return live_ == 0; });
}

}  // namespace detail

bool Runtime::on_runtime_thread() const { return current_runtime == this; }

bool Runtime::on_worker_thread() const { return current_runtime == this && current_lane == nullptr; }

std::shared_ptr<Runtime> Runtime::current() {
  if (current_runtime == nullptr) return nullptr;
  return const_cast<Runtime*>(current_runtime)->weak_from_this().lock();
}

std::size_t current_runtime_workers() noexcept {
  return current_runtime != nullptr && current_lane == nullptr ? current_runtime->worker_count() : 0;
}

bool Runtime::cancelled_at_shutdown(const boost::asio::cancellation_state& state) {
  if (state.cancelled() == boost::asio::cancellation_type::none || current_runtime == nullptr) return false;
  // The runtime outlives its threads, this one among them.
  std::lock_guard lock(current_runtime->tasks_mutex_);
  return current_runtime->state_ == State::cancelling || current_runtime->state_ == State::stopped;
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

void Runtime::post_handed(std::unique_ptr<detail::HandedRun> run) {
  boost::asio::post(io_, [run = std::move(run)] { run->run(); });
}

void Runtime::check_may_block() const {
  if (on_runtime_thread()) throw std::logic_error("block_on called from a runtime thread");
  if (holds_host_lock())
    throw std::logic_error(
        "block_on called while holding the interpreter lock; wait through pyffi::wait_on, which releases it");
}

std::shared_ptr<BlockingLane> Runtime::make_lane(std::string name, LaneOptions options) {
  auto lane = std::make_shared<BlockingLane>(BlockingLane::Private{}, std::move(name), options, this);
  {
    std::lock_guard lock(tasks_mutex_);
    if (state_ != State::running) throw RuntimeShutDown();
    std::erase_if(lanes_, [](const std::weak_ptr<BlockingLane>& l) { return l.expired(); });
    lanes_.push_back(lane);
  }
  lane->start_threads();
  return lane;
}

bool Runtime::spawn(Task<void> task, SpawnOptions options) {
  std::string name = options.name;
  if (start(std::move(task), std::move(options.name), options.at_shutdown, nullptr)) return true;
  VLOG_WARN(kRuntimeLogTarget, {{"task", name}}, "task refused: the runtime is shutting down");
  return false;
}

bool Runtime::runs_tasks_on(const boost::asio::any_io_executor& executor) const noexcept {
  return detail::runs_tasks_of(executor, this);
}

bool Runtime::spawn_beside(const boost::asio::any_io_executor& strand, Task<void> task, SpawnOptions options) {
  if (!runs_tasks_on(strand))
    throw std::invalid_argument("spawn_beside needs the executor of a task of this runtime");
  std::string name = options.name;
  if (start(std::move(task), std::move(options.name), options.at_shutdown, nullptr, &strand)) return true;
  VLOG_WARN(kRuntimeLogTarget, {{"task", name}}, "task refused: the runtime is shutting down");
  return false;
}

boost::asio::any_io_executor Runtime::task_strand() {
  // A number of its own, so that its executor tells it from every other strand's.
  static std::atomic<std::uint64_t> unowned_strands{0};
  return TaskStrand(TaskExecutor(io_.get_executor(), this, TaskSpans(nullptr, ++unowned_strands),
                                 &span_slots_->lane_result_waits));
}

Task<void> Runtime::start_awaited(boost::asio::any_io_executor strand, Task<void> task, std::string name,
                                  AtShutdown at_shutdown) {
  if (!detail::runs_tasks_of(strand, this))
    throw std::invalid_argument("await_beside needs the executor of a task of this runtime");
  AwaitedStart start(this, std::move(strand), std::move(name), at_shutdown);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(start), boost::asio::use_awaitable, std::move(task));
}

std::shared_ptr<Runtime::TrackedTask> Runtime::track(std::string name, AtShutdown at_shutdown,
                                                     std::shared_ptr<detail::TaskWaiter> waiter,
                                                     const boost::asio::any_io_executor* beside) {
  std::shared_ptr<TrackedTask> tracked;
  std::lock_guard lock(tasks_mutex_);
  // While draining, a running task may still start detached children that
  // it needs to finish.
  const bool admitted = state_ == State::running || (state_ == State::draining && on_runtime_thread() && !waiter &&
                                                     at_shutdown == AtShutdown::finish);
  if (!admitted) return nullptr;
  const std::uint64_t id = next_task_id_++;
  if (beside != nullptr) {
    tracked = std::make_shared<TrackedTask>(id, std::move(name), at_shutdown, *span_slots_, span_slots_->take(),
                                            *beside->target<TaskStrand>());
  } else {
    tracked = std::make_shared<TrackedTask>(id, std::move(name), at_shutdown, std::move(waiter), io_, this,
                                            *span_slots_, span_slots_->take());
  }
  tasks_.emplace(id, tracked);
  return tracked;
}

bool Runtime::start(Task<void> task, std::string name, AtShutdown at_shutdown,
                    std::shared_ptr<detail::TaskWaiter> waiter, const boost::asio::any_io_executor* beside,
                    CallerThread caller_thread) {
  detail::TaskWaiter* waited = waiter.get();
  auto tracked = track(std::move(name), at_shutdown, std::move(waiter), beside);
  if (!tracked) return false;
  // Only a thread of no runtime lends itself to its task: a thread of another
  // runtime keeps to its own.
  const bool lent = caller_thread == CallerThread::lent && waited != nullptr && beside == nullptr &&
                    current_runtime == nullptr && current_lane == nullptr && !holds_host_lock();
  if (waited != nullptr) {
    waited->task_ = tracked;
    waited->cancel_ = &Runtime::cancel_waited;
    if (lent) {
      waited->steps_on_ = this;
      std::lock_guard lend(tracked->spans->lender_mutex);
      tracked->spans->lender = tracked->waiter;
      tracked->spans->has_lender.store(true, std::memory_order_release);
    }
  }
  // The task's first step runs on a later turn of its strand, never inside
  // the caller's: co_spawn alone would run it at once on a worker that
  // spawns, so children that compute before their first wait would run one
  // after another there while the other workers idle. Being first on the
  // strand, the start also comes before any cancellation posted to it. A
  // caller that waits at once on a thread of its own runs it here instead:
  // its thread would only sleep meanwhile, and the post woke a worker.
  std::unique_ptr<HandedRun> first_run;
  if (lent) met_a_lane = false;
  if (lent && first_step_here) first_run_kept = &first_run;
  const auto strand = tracked->strand;
  boost::asio::post(strand, [this, tracked = std::move(tracked), task = std::move(task)]() mutable {
    auto slot = tracked->cancel.slot();
    auto on = tracked->strand;
    boost::asio::co_spawn(std::move(on), std::move(task),
                          boost::asio::bind_cancellation_slot(slot, TaskDone(this, std::move(tracked))));
  });
  first_run_kept = nullptr;
  if (first_run) run_on_lent_thread(this, *first_run);
  return true;
}

void Runtime::task_finished(const std::shared_ptr<TrackedTask>& task, std::exception_ptr error) {
  if (task->waiter) {
    if (error) {
      // Whatever a task that shutdown cancelled ends with (its wait's
      // operation_aborted, a race of two waits both aborted: Asio's
      // multiple_exceptions, a failure its unwinding met) is the shutdown's
      // doing: its waiter hears that the runtime shut down.
      if (task->cancelled_by_shutdown && !is_runtime_shut_down(error)) {
        VLOG_DEBUG(kRuntimeLogTarget, {{"task", task->name}, {"error", describe(error)}},
                   "waited task cancelled at shutdown");
        error = std::make_exception_ptr(RuntimeShutDown());
      }
      task->waiter->fail(std::move(error));
    }
  } else if (error) {
    if (!task->cancelled_by_shutdown) {
      VLOG_ERROR(kRuntimeLogTarget, {{"task", task->name}, {"error", describe(error)}}, "detached task failed");
    } else if (task->at_shutdown == AtShutdown::finish) {
      VLOG_WARN(kRuntimeLogTarget, {{"task", task->name}, {"error", describe(error)}},
                "detached task cancelled at shutdown before it finished");
    } else {
      VLOG_DEBUG(kRuntimeLogTarget, {{"task", task->name}}, "background task cancelled at shutdown");
    }
  }
  std::lock_guard lock(tasks_mutex_);
  tasks_.erase(task->id);
  tasks_changed_.notify_all();
}

void Runtime::cancel_waited(const std::shared_ptr<void>& record) {
  auto task = std::static_pointer_cast<TrackedTask>(record);
  boost::asio::post(task->strand, [task] {
    if (!task->finished) task->cancel.emit(boost::asio::cancellation_type::terminal);
  });
}

void Runtime::request_cancel(const std::shared_ptr<TrackedTask>& task) {
  // The signal is not thread-safe: it is emitted on the task's strand.
  boost::asio::post(task->strand, [task] {
    if (task->finished) return;
    task->cancelled_by_shutdown = true;
    task->cancel.emit(boost::asio::cancellation_type::terminal);
  });
}

void Runtime::begin_shutdown() {
  std::vector<std::shared_ptr<TrackedTask>> background;
  {
    std::lock_guard lock(tasks_mutex_);
    if (state_ != State::running) return;
    state_ = State::draining;
    accepting_.store(false, std::memory_order_release);
    for (const auto& [id, task] : tasks_)
      if (task->at_shutdown == AtShutdown::cancel) background.push_back(task);
  }
  for (const auto& task : background) request_cancel(task);
}

void Runtime::shutdown() {
  begin_shutdown();
  if (on_runtime_thread() || holds_host_lock()) {
    // A runtime thread cannot wait for the tasks and threads it is part of,
    // nor a thread holding a lock that those tasks may need.
    if (finisher_started_.exchange(true)) return;
    auto self = weak_from_this().lock();
    if (!self) return;  // the destructor is on its way and finishes the sequence
    std::lock_guard lock(finisher_mutex_);
    finisher_ = std::thread([self] {
      name_this_thread("shutdown");
      self->finish_shutdown();
    });
    return;
  }
  finish_shutdown();
}

bool Runtime::wait_for_tasks(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(tasks_mutex_);
  return tasks_changed_.wait_until(lock, deadline, [&] { return tasks_.empty(); });
}

std::vector<std::shared_ptr<BlockingLane>> Runtime::refuse_lane_jobs() {
  std::vector<std::shared_ptr<BlockingLane>> lanes;
  {
    std::lock_guard lock(tasks_mutex_);
    for (const auto& weak : lanes_)
      if (auto lane = weak.lock()) lanes.push_back(std::move(lane));
    lanes_.clear();
  }
  lanes.push_back(blocking_lane_);
  for (const auto& lane : lanes) lane->refuse_jobs();
  return lanes;
}

void Runtime::finish_shutdown() {
  std::lock_guard finishing(finish_mutex_);
  if (finished_) return;
  finisher_started_ = true;  // a later shutdown() from a runtime thread has nothing to start

  // Running tasks finish, with the lanes still serving them.
  const bool drained = wait_for_tasks(std::chrono::steady_clock::now() + shutdown_grace_);
  std::vector<std::shared_ptr<TrackedTask>> remaining;
  {
    std::lock_guard lock(tasks_mutex_);
    state_ = State::cancelling;
    for (const auto& [id, task] : tasks_) remaining.push_back(task);
  }
  // Jobs that have not started fail; then the tasks left are cancelled while
  // the lanes' running jobs finish.
  auto lanes = refuse_lane_jobs();
  if (!drained) {
    VLOG_INFO(kRuntimeLogTarget, {{"tasks", remaining.size()}}, "shutdown grace over; cancelling the tasks left");
    for (const auto& task : remaining) request_cancel(task);
  }
  for (const auto& lane : lanes) lane->join_threads();
  lanes.clear();
  if (!drained) wait_for_tasks(std::chrono::steady_clock::now() + shutdown_grace_);

  std::vector<std::shared_ptr<TrackedTask>> abandoned;
  {
    std::lock_guard lock(tasks_mutex_);
    state_ = State::stopped;
    for (auto& [id, task] : tasks_) abandoned.push_back(std::move(task));
    tasks_.clear();
  }
  work_.reset();
  io_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();

  // Their frames stay with the stopped io_context until the runtime is destroyed.
  for (const auto& task : abandoned) {
    VLOG_ERROR(kRuntimeLogTarget, {{"task", task->name}}, "task still pending when the runtime stopped; abandoned");
    if (task->waiter) task->waiter->fail(std::make_exception_ptr(RuntimeShutDown()));
  }
  finished_ = true;
  stopped_.store(true, std::memory_order_release);
}

}  // namespace common
