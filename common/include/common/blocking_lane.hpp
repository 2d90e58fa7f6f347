#pragma once
// A blocking lane: a few threads of its own and a bounded queue, for calls
// that block on one kind of resource (the SQLite connection, the connections
// of the PostgreSQL pool, the TPM, the file system). Each kind gets its own
// lane, so a saturated lane never holds up the runtime's workers or another
// lane. A lane of one thread runs its jobs one at a time in submission order:
// it is the strand of a resource that must not be used concurrently.
//
//   auto sqlite = runtime->make_lane("sqlite", {.threads = 1, .queue_capacity = 64});
//   int rows = co_await sqlite->run([conn] { return conn->execute(sql); });
//
// `run` moves the callable to a lane thread, calls it there and resumes the
// awaiting task on its own executor with the result (or the exception the
// callable threw). What the callable logs carries the spans the task had open
// when it submitted the job (common/log.hpp). The awaiting task resumes on a
// worker after every job (or on the thread of the block_on caller waiting for
// it, common/runtime.hpp), never on the lane thread that ran it: no task's
// step (a signature check, a parse, an answer) runs on a lane's thread, so
// the resource's threads do only its jobs, and a job queued behind another
// waits for that job alone. (A step resumed on the lane thread saved a
// worker's wake-up a job, but put that CPU work on the resource's thread
// and held every job meanwhile behind it.) A thread waits awake only for what
// the lane recently did sooner than a sleep and a wake-up would cost (the
// submitting worker for its job's task, the lane thread for a task's next
// job; a block_on caller, as a worker, for its own task's), bounded by the
// lane's own recent figures (blocking_lane.cpp);
// otherwise a lane thread that runs out of jobs sleeps on the lane's
// condition variable at once and a submitter waits asleep, so an idle lane,
// or one of longer jobs, costs no CPU waiting. When
// `queue_capacity` jobs are already waiting for a thread, a further caller
// waits for room without holding a thread
// (LaneFullPolicy::wait, the default), or fails at once with LaneFull
// (LaneFullPolicy::fail, for work that is better dropped than delayed).
//
// What wakes each wait: a lane thread sleeps on the lane's condition
// variable only while no job is queued; each queued job wakes one (its
// submission, or a cancellation that moves a job waiting for room into the
// queue), and close() wakes them all. After a job whose task a waiting worker
// took, the thread waits awake 50 µs at most for that task's next job (none
// for a while after such waits ran out, as any wait awake). The
// awaiting task resumes once its job has run (the lane thread posts its
// resumption, or hands it to the block_on caller or worker waiting for it) or has failed without
// running (refused, cancelled, the lane closing). A caller waiting for room
// is moved into the queue as a thread takes the job before it (the queue
// stays full while callers wait, so no thread sleeps meanwhile), or as a
// queued job is cancelled.
//
// Ownership: lanes are made by Runtime::make_lane and shared; whoever uses the
// resource keeps the lane. A job in progress keeps its lane alive. The runtime
// closes its lanes when it shuts down: queued and waiting jobs then fail with
// RuntimeShutDown without running, running jobs finish and deliver their
// results, later submissions fail with RuntimeShutDown.
//
// Thread-safety: every member may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/export.hpp"
#include "common/task.hpp"

namespace common {

class Runtime;
namespace log {
class SpanSnapshot;
}

enum class LaneFullPolicy : std::uint8_t {
  wait,  // the caller waits (asynchronously) until a queued job has started
  fail,  // the caller gets LaneFull at once
};

struct LaneOptions {
  std::size_t threads = 1;          // at least 1
  std::size_t queue_capacity = 64;  // jobs waiting for a thread; at least 1
  LaneFullPolicy when_full = LaneFullPolicy::wait;
};

// A job refused because its lane's queue was full (LaneFullPolicy::fail).
class LaneFull : public std::runtime_error {
 public:
  LaneFull(const std::string& lane, std::size_t capacity);
};

namespace detail {

// One job of a lane. Exactly one of execute() and fail() is called, once.
class LaneJob {
 public:
  virtual ~LaneJob() = default;
  // On a lane thread: runs the callable and hands its outcome to the awaiter.
  virtual void execute() noexcept = 0;
  // Hands `error` to the awaiter; the callable never runs.
  virtual void fail(std::exception_ptr error) noexcept = 0;

  // The spans open in the submitting task, which the lane thread shows while
  // it runs the job (null when none was open).
  std::shared_ptr<log::SpanSnapshot> spans;
  // When the job was queued next in line (steady clock, nanoseconds; zero
  // when it queued behind others), and whether a lane thread was then waiting
  // awake for a job: the delay to its start tells the lane how long a
  // sleeping thread takes to wake for a job.
  std::int64_t queued_at_ns = 0;
  bool found_thread_awake = false;
  // When the callable returned or threw (steady clock, nanoseconds), set by
  // execute() before it hands the outcome over: the job's own run time ends
  // there. The hand-over is not the job's: where it wakes a sleeping worker,
  // that wake-up (a futex call, some 10 µs here) counted in made a short job
  // look long whenever its task went to a sleeping worker, and so every
  // later one's too.
  std::int64_t body_ended_ns = 0;
};

// What a job's callable returns, as its awaiter receives it.
template <class R>
using LaneValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R, class F, class Handler>
class LaneJobFor final : public LaneJob {
 public:
  LaneJobFor(F body, Handler handler) : body_(std::move(body)), handler_(std::move(handler)) {}

  void execute() noexcept override {
    std::optional<LaneValue<R>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        body_();
        value.emplace();
      } else {
        value.emplace(body_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    body_ended_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    complete(std::move(error), std::move(value));
  }

  void fail(std::exception_ptr error) noexcept override { complete(std::move(error), std::nullopt); }

 private:
  // Posted, whoever completes the job (the lane thread that ran it, or a
  // refusal inside the submitting step, a cancellation, shutdown): the
  // awaiter resumes on its own executor's workers, never inside the caller.
  void complete(std::exception_ptr error, std::optional<LaneValue<R>> value) noexcept {
    auto executor = boost::asio::get_associated_executor(handler_);
    auto resume = [handler = std::move(handler_), error = std::move(error), value = std::move(value)]() mutable {
      std::move(handler)(std::move(error), std::move(value));
    };
    boost::asio::post(executor, std::move(resume));
  }

  F body_;
  Handler handler_;
};

}  // namespace detail

// Not exported: no module runs a lane job of its own (the engine's
// operations do, inside libvistrel).
class BlockingLane : public std::enable_shared_from_this<BlockingLane> {
 public:
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `fn()` on a lane thread; the awaiting task resumes on its own
  // executor. Throws what `fn` throws, LaneFull, RuntimeShutDown, or
  // operation_aborted when the awaiting task is cancelled before `fn` started.
  template <class F>
  Task<std::invoke_result_t<F&>> run(F fn);

  const std::string& name() const noexcept { return name_; }
  std::size_t thread_count() const noexcept { return thread_count_; }
  std::size_t queue_capacity() const noexcept { return options_.queue_capacity; }
  LaneFullPolicy when_full() const noexcept { return options_.when_full; }
  // Jobs waiting for a thread, and callers waiting for room in the queue.
  std::size_t queued() const;
  std::size_t waiting_for_room() const;
  bool closed() const;
  // True on one of this lane's threads.
  bool on_lane_thread() const noexcept;
  // A job's recent run time on this lane (its callable's, smoothed over the
  // last few jobs): what its waits awake are judged by.
  std::chrono::nanoseconds recent_job_run_time() const noexcept;

  // Stops taking jobs, fails the queued and waiting ones with RuntimeShutDown
  // and waits for the running ones, unless called from one of the lane's own
  // threads. Safe to call more than once.
  void close();

 private:
  friend class Runtime;
  struct Private {};

 public:
  // Made by Runtime::make_lane only.
  BlockingLane(Private, std::string name, LaneOptions options, const Runtime* owner);

 private:
  using JobPtr = std::shared_ptr<detail::LaneJob>;

  // Cancels a job that has not started; a started job runs to its end.
  class CancelJob {
   public:
    CancelJob(std::weak_ptr<BlockingLane> lane, std::weak_ptr<detail::LaneJob> job)
        : lane_(std::move(lane)), job_(std::move(job)) {}
    void operator()(boost::asio::cancellation_type_t type);

   private:
    std::weak_ptr<BlockingLane> lane_;
    std::weak_ptr<detail::LaneJob> job_;
  };

  // What the lane's threads share with it; a thread that had to detach
  // (the lane closed from its own job) keeps this alive, not the lane.
  struct Core {
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<JobPtr> queue;    // admitted, waiting for a thread
    std::deque<JobPtr> waiting;  // waiting for room in `queue`
    bool closed = false;
    // What the waits awake are bounded by (blocking_lane.cpp, runtime.cpp),
    // read and written without the mutex: a job's recent run time (its own,
    // from its start on a lane thread to the end of its callable, the
    // hand-over of its outcome left out), the recent delay from the
    // queue to a job's start when no lane thread was waiting awake for it
    // (a sleeping thread's wake-up), the recent gap between the end of a job
    // whose task a waiting worker took and the next job's arrival, each
    // smoothed over the last few jobs, in nanoseconds; when the last job
    // ended and whether a waiting worker took its task; and the lane threads
    // waiting awake for a job just now.
    std::atomic<std::int64_t> recent_run_ns{0};
    std::atomic<std::int64_t> recent_wakeup_ns{0};
    std::atomic<std::int64_t> recent_gap_ns{0};
    std::atomic<std::int64_t> last_end_ns{0};
    std::atomic<bool> last_job_handed{false};
    std::atomic<std::size_t> threads_awake{0};
  };

  void start_threads();
  // close() in two steps, so that the runtime can cancel its tasks between them.
  void refuse_jobs();
  void join_threads();
  void submit(JobPtr job);
  void cancel(const JobPtr& job);
  static void thread_main(std::shared_ptr<Core> core, const Runtime* owner, const BlockingLane* lane);

  const std::string name_;
  const LaneOptions options_;
  const std::size_t thread_count_;
  const Runtime* const owner_;
  const std::shared_ptr<Core> core_;

  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
};

template <class F>
Task<std::invoke_result_t<F&>> BlockingLane::run(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "a lane job returns a value, not a reference");
  using Value = detail::LaneValue<R>;
  auto self = shared_from_this();
  auto submit_job = [self](auto handler, F body) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto job = std::make_shared<detail::LaneJobFor<R, F, Handler>>(std::move(body), std::move(handler));
    // Connected before the job is queued, so that a cancellation never
    // races the job's completion for the slot.
    if (slot.is_connected()) slot.template emplace<CancelJob>(self, job);
    self->submit(std::move(job));
  };
  std::optional<Value> value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                    void(std::exception_ptr, std::optional<Value>)>(
      std::move(submit_job), boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace common
