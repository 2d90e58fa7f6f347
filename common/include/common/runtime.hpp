#pragma once
// The process's asynchronous runtime. One Boost.Asio io_context is driven by a
// pool of worker threads on which tasks (common::Task, C++20 coroutines) run;
// work that blocks runs on blocking lanes (common/blocking_lane.hpp), each
// with threads of its own, so that it never stalls the workers or another
// kind of blocking work. The runtime has one general lane (`run_blocking`);
// owners of a resource that blocks make their own (`make_lane`).
//
// Entry points:
//   - `block_on` starts a task and waits for its result on the calling thread,
//     which must be neither a runtime thread nor a thread holding the host's
//     interpreter lock (the Python binding layer waits through
//     pyffi::wait_on, which lets go of that lock first);
//   - `spawn` starts a detached task: nobody awaits it, its failure is logged
//     (target "common::runtime");
//   - common/async_executor.hpp lets separately built modules spawn their own
//     poll-based futures here.
// Each task runs on a strand of its own (its steps never overlap) and starts
// on a later turn of it, never inside the call that started it; tasks run in
// parallel across the workers. A task started with spawn_beside shares the
// strand of its starter instead (loops that share its tables without a lock).
// Every step runs with the task's open log spans installed on its thread
// (common/log.hpp), so they go with the task whichever thread resumes it; a
// task starts with none of its starter's.
// Every step of a task runs on a worker, or on the thread of the caller that
// waits for the task (below): the step after a lane job too, which never runs
// on the lane thread that ran the job (common/blocking_lane.hpp), so no
// signature check, parse or answer runs on a database's or device's thread.
// Task code never blocks.
// A caller waiting in block_on on a thread of no runtime lends that thread to
// its task: a lane thread whose job that task awaits hands the task's next
// step to the waiting caller rather than to a worker, and where the caller's
// last task met a lane so (a step of it submitted a lane job or was handed
// back), the next task's first step runs there too, in the call. (A first
// step that starts I/O runs on a worker, where the I/O's completion goes on
// at once: posted from the caller's thread, it woke a worker that came late
// under load.) A task of short database
// jobs called one at a time (a key look-up) then needs no worker at all: each
// hand-off between two threads that were asleep cost a wake-up of some 15-20
// µs of CPU and as much latency here, more than the step itself. Steps that
// resume after I/O or a timer run on the workers as before. While it runs a
// step the caller's thread counts as one of the runtime's (on_runtime_thread,
// Runtime::current). A Python caller (pyffi::wait_on, start_waited) keeps its
// thread: the host's callbacks a step makes (a scrubber) run on a worker,
// and the interpreter's signals reach the caller's wait, not a callback.
// Idle workers but two (one waiting for I/O, one for a post) are parked, the
// most recently idle first to take new work, so a light load keeps to a few
// workers warm in the caches; the pool grows a worker for each step that
// finds none idle, up to every worker.
//
// What wakes each wait of the runtime's threads (none waits without one):
//   - a worker waiting in the io_context: a post to it (the io_context wakes
//     one such worker for each), an I/O completion or a timer;
//   - a parked worker: the last worker waiting in the io_context starting on
//     work (the most recently parked is then unparked to wait in its place),
//     or the workers stopping;
//   - a worker that has just submitted a lane job waits awake, 200 µs at
//     most, for the job's task handed to it, other ready work, or the end of
//     that time; it never sleeps there. A thread whose waits awake ran out
//     before what they waited for came begins fewer of them (none of its
//     next 2^n - 1 after n misses in a row, 63 at most) and sleeps instead;
//   - a lane thread, and a task waiting for a lane job: common/blocking_lane.hpp;
//   - a block_on caller: the task's result or exception, shutdown
//     abandoning the task (RuntimeShutDown), or a step of its task handed to
//     it, which it runs; after a step that submitted a short lane job it
//     waits awake for the job's hand-back as a worker would (below), at most
//     the lane's recent turnaround.
//
// Shutdown (`shutdown()`, or the last reference going away):
//   1. New tasks are refused: block_on throws RuntimeShutDown, spawn returns
//      false and logs the refusal; a task already running may still spawn
//      children that finish (at_shutdown = finish). Tasks started with
//      at_shutdown = cancel (background loops, foreign futures, a waited
//      task that only waits) are cancelled at once.
//   2. The other tasks get `shutdown_grace` to finish; lanes keep serving them.
//   3. The lanes refuse new jobs and fail their queued ones with
//      RuntimeShutDown. If tasks remain after the grace, they are cancelled
//      (their pending waits end with operation_aborted) and get
//      `shutdown_grace` again to unwind; running lane jobs finish first.
//   4. The workers stop. A task still pending then is abandoned: its block_on
//      caller gets RuntimeShutDown and the abandonment is logged.
// A waited task (block_on, start_waited) that shutdown cancelled ends for its
// caller with RuntimeShutDown, whatever its unwinding threw.
// So every block_on caller gets its result or an error, and no task ends
// without its result, a failure or a log event. shutdown() is idempotent;
// called from a runtime thread, or from a thread holding the host's lock (a
// task may need it to finish), it starts the sequence on a thread of its own
// and returns at once; called elsewhere it returns when the sequence is
// complete.
//
// Ownership: shared (`create` returns a shared_ptr); tasks do not keep the
// runtime alive, so whoever waits on it holds a reference for the wait
// (pyffi::wait_on does). The last reference may be dropped
// anywhere: on a runtime thread or a thread holding the host's lock,
// destruction moves to a thread of its own.
//
// Thread names: Linux keeps 15 bytes of a thread's name, so every thread the
// library starts is named "vis-" (for Vistrel) and a role of at most 11 bytes,
// which `ps -L`, `top -H` and a debugger show:
//   vis-w<N>           worker N of a runtime (from 0)
//   vis-<lane>         the thread of a lane of one thread (its name cut to 8 bytes)
//   vis-<lane>-<N>     thread N of a lane of several (the general lane is "blocking")
//   vis-shutdown       a runtime's shutdown sequence, begun from one of its threads
//   vis-teardown       a runtime destroyed from one of its threads
// A thread started elsewhere in the library names itself with
// name_this_thread (the SQLite checkpointer "vis-sqlite-wal", a Python
// inline-text drainer "vis-itd-<id>").
//
// Thread-safety: every member may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/blocking_lane.hpp"
#include "common/export.hpp"
#include "common/task.hpp"

namespace common {

struct RuntimeOptions {
  std::size_t worker_threads = 0;           // 0: one per core
  std::size_t blocking_threads = 0;         // general lane; 0: twice the workers, at least 4
  std::size_t blocking_queue_capacity = 0;  // general lane; 0: 64 per thread
  // How long shutdown lets running tasks finish, and then cancelled ones unwind.
  std::chrono::milliseconds shutdown_grace{5000};
};

enum class AtShutdown : std::uint8_t {
  finish,  // runs on through the grace period (an ingest, a write)
  cancel,  // cancelled as soon as shutdown begins (a background loop)
};

struct SpawnOptions {
  std::string name = "detached task";  // names the task in log events
  AtShutdown at_shutdown = AtShutdown::finish;
};

// Answers whether the calling thread holds a lock that the runtime's tasks may
// need to take (the Python interpreter lock). The binding layer installs one
// when it is loaded; block_on refuses to wait while it answers true, because a
// task needing that lock would then never finish.
using HostLockProbe = bool (*)() noexcept;
VISTREL_EXPORT void set_host_lock_probe(HostLockProbe probe) noexcept;

inline constexpr std::string_view kThreadNamePrefix = "vis-";
inline constexpr std::size_t kThreadNameBytes = 15;  // what the kernel keeps
// Names the calling thread (or `thread`) kThreadNamePrefix + `role`, cut to
// kThreadNameBytes; a failure to name it is ignored (the name only informs).
// The runtime names its workers and lane threads as it starts them, so they
// carry their names from the moment the runtime or lane is returned.
void name_this_thread(std::string_view role) noexcept;
void name_thread(std::thread& thread, std::string_view role) noexcept;
// The name of thread `index` of a lane of `threads` threads called `lane`.
std::string lane_thread_role(std::string_view lane, std::size_t index, std::size_t threads);

class Runtime;

namespace detail {

// A run of a task's strand that a lane thread hands to the thread waiting for
// it (a worker that submitted the task's lane job, or the task's waiting
// caller) instead of posting it to the workers' queue.
class HandedRun {
 public:
  virtual ~HandedRun() = default;
  virtual void run() = 0;
};

// Where a block_on caller waits. The first completion wins: the result, the
// task's exception, the runtime's shutdown, or an error its caller ends the
// wait with (fail(), by whoever stops waiting for the task: the close of a
// transport the call waited on). While it waits, a caller on a thread of no
// runtime runs the steps of its task handed to it (lend); otherwise it sleeps
// on the condition variable, awake only for a short lane job its own step
// just submitted (a spin for the whole result burnt as much CPU as the task
// took wall time, and slowed the task on a busy machine). The completing side
// notifies after letting go of the mutex, so that a woken waiter does not
// block again on it; the completer holds a reference to the waiter until it
// has notified.
class TaskWaiter {
 public:
  virtual ~TaskWaiter() = default;
  // Asks the task to stop: a terminal cancellation reaches its pending wait
  // on its strand, as shutdown's does (its waits end with
  // operation_aborted); nothing once it has ended, or before the runtime
  // started it. The task's outcome still completes the waiter unless
  // something came first: a caller that stops waiting fails the waiter
  // first. Any thread.
  void cancel_task() const;
  // Waits up to `timeout` for the completion; true once it has come (get()
  // then returns at once). Runs the task's steps handed to this thread
  // meanwhile (see above); a step handed as the wait ends goes to the
  // workers.
  VISTREL_EXPORT bool wait_for(std::chrono::milliseconds timeout);
  // The same up to `deadline`; time_point::max() waits for the completion
  // without an end.
  VISTREL_EXPORT bool wait_until(std::chrono::steady_clock::time_point deadline);
  void fail(std::exception_ptr error) {
    complete([&] { error_ = std::move(error); });
  }

  // On a lane thread of the task's runtime: hands `run`, the task strand's
  // next run, to the caller waiting here; true when it took it (`run` is
  // then empty). False when no caller waits here now, the task is done, or
  // the runtime no longer takes new tasks (its workers then see the task
  // through shutdown).
  bool lend(std::unique_ptr<HandedRun>& run);
  // True while a caller that runs handed steps waits here (read unlocked:
  // lend() decides under the mutex).
  bool lending() const noexcept { return lending_now_.load(std::memory_order_acquire); }

 protected:
  // Waits once; the waiting thread takes the error over, so that the
  // exception is never shared with the thread that ends the task.
  std::unique_lock<std::mutex> wait() {
    wait_until(std::chrono::steady_clock::time_point::max());
    std::unique_lock lock(mutex_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return lock;
  }
  // Stores the outcome with `store` unless one came first, and wakes the
  // waiter.
  template <class Store>
  void complete(Store&& store) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      store();
      done_ = true;
      woken_.store(true, std::memory_order_release);
    }
    done_cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mutex_
  std::exception_ptr error_;

 private:
  friend class ::common::Runtime;
  // The task's record, and how to cancel it: set by the runtime before the
  // waiter is handed out, never changed afterwards.
  std::weak_ptr<void> task_;
  void (*cancel_)(const std::shared_ptr<void>& task) = nullptr;

  // The runtime whose steps of this task a waiting caller may run: set by
  // the runtime before the waiter is handed out; null for none.
  Runtime* steps_on_ = nullptr;
  bool lending_ = false;                            // guarded by mutex_: a caller waits and runs steps
  std::vector<std::unique_ptr<HandedRun>> handed_;  // guarded by mutex_: steps handed to it, not yet run
  std::atomic<bool> lending_now_{false};            // lending_, read without the lock
  std::atomic<bool> woken_{false};                  // done_, or handed_ not empty: ends a wait awake
};

template <class T>
class BlockingWait final : public TaskWaiter {
 public:
  void succeed(T value) {
    complete([&] { value_.emplace(std::move(value)); });
  }
  T get() {
    auto lock = wait();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class BlockingWait<void> final : public TaskWaiter {
 public:
  void succeed() {
    complete([] {});
  }
  void get() { wait(); }
};

// Threads that may still touch their runtime; the runtime waits for none
// to be left before it frees what they touch.
class LiveThreadCount {
 public:
  void started();
  // The caller's last touch of what the count guards.
  void ended();
  void wait_for_none();

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  std::size_t live_ = 0;  // under mutex_
};
}  // namespace detail

// Marked member by member: what the modules' inline code calls (the start of a
// wait, the look at the calling thread); the rest stays inside libvistrel.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor, for I/O objects and timers. Start tasks with spawn
  // or block_on, so that shutdown knows of them.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }

  // True on one of this runtime's workers or lane threads.
  VISTREL_EXPORT bool on_runtime_thread() const;
  // True on one of this runtime's workers only: a lane thread may block, a
  // worker that blocks holds back the tasks queued behind it.
  bool on_worker_thread() const;
  // The runtime whose worker or lane thread calls (a task's own runtime);
  // null on any other thread, or once that runtime is being destroyed.
  static std::shared_ptr<Runtime> current();
  // False once shutdown has begun. Takes no lock (a caller holding the
  // interpreter lock asks before it sends).
  bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }
  // True in a task that shutdown cancelled as one of those left at the end
  // of its grace: `state` is the task's (`co_await
  // boost::asio::this_coro::cancellation_state`, which a cancelled task may
  // still await) and shows a cancellation, and the calling thread's runtime
  // is past its grace. False for any other cancellation (an awaiter's, a
  // background task's at the start of shutdown) and off the runtime's
  // threads. A task whose unfinished work is no fault when the runtime stops
  // (an answer its sender recovers from) may then end as the normal end it
  // is, logging that itself; one that ends in the cancellation is warned of.
  static bool cancelled_at_shutdown(const boost::asio::cancellation_state& state);
  // True once shutdown is complete: every worker and lane thread joined.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  // Tasks started by spawn or block_on (foreign futures included) that have not ended.
  std::size_t live_tasks() const;

  // Runs `task` on the workers and returns its result or rethrows its
  // exception. Refuses with std::logic_error on a runtime thread (it would
  // wait for itself) and while the calling thread holds the host's lock (see
  // HostLockProbe); throws RuntimeShutDown once shutdown has begun, or when
  // shutdown abandons the task.
  template <class T>
  T block_on(Task<T> task) {
    check_may_block();
    auto waiter = std::make_shared<detail::BlockingWait<T>>();
    if (!start(deliver<T>(std::move(task), waiter), "blocking wait", AtShutdown::finish, waiter, nullptr,
               CallerThread::lent))
      throw RuntimeShutDown();
    return waiter->get();
  }

  // Starts `task` for a caller that waits for it in steps (wait_for, then
  // get), doing something else between them: pyffi::wait_on checks for the
  // host's signals. A caller that stops waiting leaves the task to finish on
  // its own (its result is dropped), or stops it (cancel_task()). Refuses as
  // block_on does, except that the calling thread may hold the host's lock
  // (it waits without it). `at_shutdown` as for spawn: a task that only
  // waits (for a peer's answer, for a row to change) is cancelled as
  // shutdown begins, and its waiter gets RuntimeShutDown then. The caller's
  // thread is not lent to the task: a Python caller's would otherwise run
  // the host's callbacks (a scrubber), and take its signals there.
  template <class T>
  std::shared_ptr<detail::BlockingWait<T>> start_waited(Task<T> task, AtShutdown at_shutdown = AtShutdown::finish) {
    if (on_runtime_thread()) throw std::logic_error("block_on called from a runtime thread");
    auto waiter = std::make_shared<detail::BlockingWait<T>>();
    if (!start(deliver<T>(std::move(task), waiter), "blocking wait", at_shutdown, waiter)) throw RuntimeShutDown();
    return waiter;
  }

  // Starts `task` detached. Its exception is logged at error level; it ends
  // that task only. Returns false (and logs it) when shutdown refuses the task.
  bool spawn(Task<void> task, SpawnOptions options = {});
  // As spawn, on `strand`: the executor of a task this runtime started
  // (`co_await boost::asio::this_coro::executor` in it) or one of
  // task_strand(), whose other steps and the new task's then never run at
  // the same time. The new task is tracked, cancelled and logged as its own,
  // and shows that task's log spans while it runs. Throws
  // std::invalid_argument for any other executor.
  bool spawn_beside(const boost::asio::any_io_executor& strand, Task<void> task, SpawnOptions options = {});
  // Whether spawn_beside takes `executor`: the executor of a task this
  // runtime started, or one of its task_strand().
  bool runs_tasks_on(const boost::asio::any_io_executor& executor) const noexcept;
  // Runs `task` as spawn_beside does (on `strand`, tracked, cancelled at
  // shutdown and named `name` as a task of its own) and resumes the awaiting
  // task with its result, or rethrows its exception there instead of logging
  // it. Cancelling the awaiting task (a terminal cancellation reaching this
  // co_await: the awaiter was abandoned) cancels `task`; the awaiter resumes
  // once `task` has ended, with what it ended with (operation_aborted from
  // the wait it was cancelled in). Throws RuntimeShutDown in the awaiting
  // task when shutdown refuses the task, and std::invalid_argument there for
  // an executor spawn_beside refuses. The result travels in the awaiting
  // task's frame: the two tasks share no record of their own. (No aggregate
  // parameter, so that a call inside a co_await expression is safe from the
  // compiler hazard common/task.hpp describes.)
  template <class T>
  Task<T> await_beside(boost::asio::any_io_executor strand, Task<T> task, std::string name,
                       AtShutdown at_shutdown = AtShutdown::finish) {
    if constexpr (std::is_void_v<T>) {
      auto ended = start_awaited(std::move(strand), std::move(task), std::move(name), at_shutdown);
      co_await std::move(ended);
    } else {
      std::optional<T> result;
      auto ended = start_awaited(std::move(strand), keep_result(std::move(task), result), std::move(name), at_shutdown);
      co_await std::move(ended);
      co_return std::move(*result);
    }
  }
  // A new strand of this runtime that no task owns, for a group of tasks
  // (spawn_beside) and handlers (post) that share state without a lock; it
  // shows no log spans.
  boost::asio::any_io_executor task_strand();

  // Runs a callable that may block on the general lane and resumes the
  // awaiting task with its result.
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    return blocking_lane_->run(std::move(fn));
  }
  // The general lane (for work whose resource has no lane of its own).
  const std::shared_ptr<BlockingLane>& blocking_lane() const { return blocking_lane_; }

  // A new lane with threads of its own, closed when this runtime shuts down
  // (or when its last owner lets go of it). Throws RuntimeShutDown once
  // shutdown has begun, std::invalid_argument for zero threads or capacity.
  std::shared_ptr<BlockingLane> make_lane(std::string name, LaneOptions options);

  void shutdown();

 private:
  struct TrackedTask;
  class TaskDone;
  template <class Handler>
  class AwaitedDone;
  struct AwaitedStart;
  struct SpanSlots;
  enum class State : std::uint8_t { running, draining, cancelling, stopped };
  // Whether a waited task's caller lends its thread to the task while it
  // waits (block_on's does): the task's first step then runs in the call
  // that starts it, and its steps handed back by lane threads on that thread.
  enum class CallerThread : std::uint8_t { kept, lent };

  explicit Runtime(RuntimeOptions options);

  template <class T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<detail::BlockingWait<T>> waiter) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      waiter->succeed();
    } else {
      waiter->succeed(co_await std::move(task));
    }
  }

  template <class T>
  static Task<void> keep_result(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  // await_beside's start: completes when the task has ended, rethrowing its
  // exception, or RuntimeShutDown when shutdown refused it.
  Task<void> start_awaited(boost::asio::any_io_executor strand, Task<void> task, std::string name,
                           AtShutdown at_shutdown);

  // Queues a run handed to a waiting caller that stopped waiting before it
  // ran it: the workers run it.
  void post_handed(std::unique_ptr<detail::HandedRun> run);
  friend class detail::TaskWaiter;

  VISTREL_EXPORT void check_may_block() const;
  VISTREL_EXPORT bool start(Task<void> task, std::string name, AtShutdown at_shutdown,
                            std::shared_ptr<detail::TaskWaiter> waiter,
                            const boost::asio::any_io_executor* beside = nullptr,
                            CallerThread caller_thread = CallerThread::kept);
  // The record of a task about to start, counted among the live ones; null
  // when shutdown refuses it.
  std::shared_ptr<TrackedTask> track(std::string name, AtShutdown at_shutdown,
                                     std::shared_ptr<detail::TaskWaiter> waiter,
                                     const boost::asio::any_io_executor* beside);
  void task_finished(const std::shared_ptr<TrackedTask>& task, std::exception_ptr error);
  static void request_cancel(const std::shared_ptr<TrackedTask>& task);
  // TaskWaiter::cancel_task of a waited task (its TrackedTask).
  static void cancel_waited(const std::shared_ptr<void>& task);
  void begin_shutdown();
  void finish_shutdown();
  bool wait_for_tasks(std::chrono::steady_clock::time_point deadline);
  // Makes every lane refuse new jobs and fail its queued ones; returns them.
  std::vector<std::shared_ptr<BlockingLane>> refuse_lane_jobs();

  const std::chrono::milliseconds shutdown_grace_;
  // The tasks' log spans; outlives io_, whose handlers may still show them.
  std::unique_ptr<SpanSlots> span_slots_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::shared_ptr<BlockingLane> blocking_lane_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable tasks_changed_;
  State state_ = State::running;
  std::atomic<bool> accepting_{true};  // state_ == running, read without the lock
  std::uint64_t next_task_id_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<TrackedTask>> tasks_;
  std::vector<std::weak_ptr<BlockingLane>> lanes_;  // under tasks_mutex_

  std::mutex finish_mutex_;  // held by the thread running the shutdown sequence
  bool finished_ = false;    // under finish_mutex_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finisher_started_{false};
  std::mutex finisher_mutex_;
  std::thread finisher_;  // runs the sequence when shutdown() came from a runtime thread

  // A lane closed from one of its own jobs detaches that thread, which then
  // outlives the lane and may still post the job's result to this runtime's
  // executors: the runtime is not destroyed before the last such thread ends.
  friend class BlockingLane;
  mutable detail::LiveThreadCount lane_threads_;
};

}  // namespace common
