#include "daskor/executor.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace daskor {
namespace {

constexpr std::string_view kLogTarget = "daskor::ffi::executor_capsule";

class Task;

// Per runtime: where tasks are posted, and the tasks not finished yet. Tasks
// keep it alive, so a late wake finds out the runtime is gone instead of
// touching a destroyed io_context.
struct TaskCore {
  std::mutex mutex;
  boost::asio::io_context* io = nullptr;  // null once the runtime shut down
  std::unordered_set<Task*> live;         // each entry holds one reference
};

// One spawned future and its scheduling state.
//
//   Idle --wake--> Scheduled --worker--> Running --pending--> Idle
//                                          |  \--wake--> Notified --> Scheduled
//                                          \--ready / throws--> Done
//
// A wake while Scheduled or Notified changes nothing: one poll will follow.
class Task {
 public:
  enum State : std::uint8_t { Idle, Scheduled, Running, Notified, Done };

  Task(TaskOpaque future, std::shared_ptr<TaskCore> core)
      : future_(future), core_(std::move(core)) {}
  ~Task() { destroy_future(); }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Registers the task (the first reference becomes the registry's) and
  // posts its first poll. False when the runtime has shut down.
  bool start() {
    std::lock_guard lock(core_->mutex);
    if (core_->io == nullptr) return false;
    core_->live.insert(this);
    state_.store(Scheduled, std::memory_order_release);
    post_locked();
    return true;
  }

  void wake_by_ref() noexcept {
    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == Idle) {
        if (state_.compare_exchange_weak(s, Scheduled, std::memory_order_acq_rel)) {
          post();
          return;
        }
      } else if (s == Running) {
        if (state_.compare_exchange_weak(s, Notified, std::memory_order_acq_rel)) return;
      } else {
        return;
      }
    }
  }

  // On a worker.
  void run() noexcept {
    auto expected = Scheduled;
    if (!state_.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) return;
    const AsyncWaker waker{this, &kWakerTable};
    AsyncPoll result = ASYNC_POLL_READY;
    try {
      result = future_.vtable->poll(future_.state, &waker);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLogTarget, {{"panic", e.what()}}, "spawned future failed; its task ends");
    } catch (...) {
      VLOG_ERROR(kLogTarget, {{"panic", "(opaque panic payload)"}},
                 "spawned future failed; its task ends");
    }
    if (result == ASYNC_POLL_READY) {
      finish();
      return;
    }
    expected = Running;
    if (state_.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel)) return;
    // Woken while it ran: poll again from the queue, behind other work.
    state_.store(Scheduled, std::memory_order_release);
    post();
  }

  // The runtime is going away: drop the future unpolled. Called once no worker runs.
  void cancel() noexcept {
    if (state_.exchange(Done, std::memory_order_acq_rel) != Done) destroy_future();
  }

  static const AsyncWakerVTable kWakerTable;

 private:
  // Holds a reference for as long as the poll is queued; the queue may be
  // destroyed without running it.
  struct PollHandler {
    Task* task;
    explicit PollHandler(Task* t) : task(t) { task->retain(); }
    PollHandler(PollHandler&& other) noexcept : task(std::exchange(other.task, nullptr)) {}
    PollHandler(const PollHandler&) = delete;
    PollHandler& operator=(const PollHandler&) = delete;
    PollHandler& operator=(PollHandler&&) = delete;
    ~PollHandler() {
      if (task) task->release();
    }
    void operator()() { task->run(); }
  };

  void post() noexcept {
    std::lock_guard lock(core_->mutex);
    if (core_->io == nullptr) return;  // shutting down; cancel() drops the future
    post_locked();
  }
  void post_locked() noexcept {
    try {
      boost::asio::post(*core_->io, PollHandler(this));
    } catch (...) {
      // Out of memory: the task stays registered and is dropped at shutdown.
    }
  }

  void finish() noexcept {
    state_.store(Done, std::memory_order_release);
    destroy_future();
    bool registered = false;
    {
      std::lock_guard lock(core_->mutex);
      registered = core_->live.erase(this) != 0;
    }
    if (registered) release();  // the caller's handler still holds one
  }

  void destroy_future() noexcept {
    if (future_.state == nullptr) return;
    try {
      future_.vtable->destroy(future_.state);
    } catch (...) {
      VLOG_ERROR(kLogTarget, "destroying a spawned future failed");
    }
    std::free(future_.state);
    future_.state = nullptr;
  }

  std::atomic<std::size_t> refs_{1};
  std::atomic<State> state_{Idle};
  TaskOpaque future_;
  std::shared_ptr<TaskCore> core_;
};

Task* task_of(const void* data) { return static_cast<Task*>(const_cast<void*>(data)); }

const AsyncWakerVTable Task::kWakerTable = {
    [](const void* data) -> AsyncWaker {
      task_of(data)->retain();
      return AsyncWaker{data, &Task::kWakerTable};
    },
    [](const void* data) {
      Task* task = task_of(data);
      task->wake_by_ref();
      task->release();
    },
    [](const void* data) { task_of(data)->wake_by_ref(); },
    [](const void* data) { task_of(data)->release(); },
};

// Lives inside the runtime's io_context; its shutdown runs when the
// io_context is destroyed, after the workers have stopped.
class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& context)
      : service(context), core_(std::make_shared<TaskCore>()) {
    core_->io = static_cast<boost::asio::io_context*>(&context);
  }

  const std::shared_ptr<TaskCore>& core() const { return core_; }

  std::size_t live_count() {
    std::lock_guard lock(core_->mutex);
    return core_->live.size();
  }

 private:
  void shutdown() override {
    std::vector<Task*> remaining;
    {
      std::lock_guard lock(core_->mutex);
      core_->io = nullptr;
      remaining.assign(core_->live.begin(), core_->live.end());
      core_->live.clear();
    }
    // Outside the lock: dropping a future may drop wakers, which release tasks.
    for (Task* task : remaining) {
      task->cancel();
      task->release();
    }
  }

  std::shared_ptr<TaskCore> core_;
};

boost::asio::execution_context::id TaskRegistry::id;

TaskRegistry& registry_of(common::Runtime& runtime) {
  return boost::asio::use_service<TaskRegistry>(
      static_cast<boost::asio::execution_context&>(runtime.io()));
}

void drop_unstarted(const TaskOpaque& future) noexcept {
  try {
    future.vtable->destroy(future.state);
  } catch (...) {
  }
  std::free(future.state);
}

using RuntimeRef = std::shared_ptr<common::Runtime>;

void executor_spawn(void* data, TaskOpaque* task) {
  if (task == nullptr) return;
  // A reference of our own, so that the runtime cannot go away during the call.
  RuntimeRef runtime = data ? *static_cast<RuntimeRef*>(data) : RuntimeRef();
  const TaskOpaque future = *task;
  std::free(task);
  if (!runtime) {
    drop_unstarted(future);
    return;
  }
  Task* spawned = nullptr;
  try {
    auto core = registry_of(*runtime).core();
    spawned = new Task(future, std::move(core));
  } catch (...) {
    drop_unstarted(future);
    return;
  }
  if (!spawned->start()) spawned->release();  // drops the future unpolled
  // If this was the last reference the runtime shuts down here; off its own
  // threads, as the runtime's deleter arranges.
  runtime.reset();
}

void executor_drop(void* data) { delete static_cast<RuntimeRef*>(data); }

constexpr AsyncExecutorVTable kExecutorTable = {
    kAsyncExecutorAbiVersion,
    0,
    [](void* data, TaskOpaque* task) noexcept { executor_spawn(data, task); },
    [](void* data) noexcept { executor_drop(data); },
};

}  // namespace

const AsyncExecutorVTable* async_executor_vtable() noexcept { return &kExecutorTable; }

AsyncExecutor* async_executor_create(std::shared_ptr<common::Runtime> runtime) noexcept {
  if (!runtime) return nullptr;
  auto* record = static_cast<AsyncExecutor*>(std::malloc(sizeof(AsyncExecutor)));
  if (record == nullptr) return nullptr;
  RuntimeRef* reference = new (std::nothrow) RuntimeRef(std::move(runtime));
  if (reference == nullptr) {
    std::free(record);
    return nullptr;
  }
  record->data = reference;
  record->vtable = &kExecutorTable;
  return record;
}

void async_executor_release(AsyncExecutor* executor) noexcept {
  if (executor == nullptr) return;
  if (executor->data != nullptr) executor->vtable->drop(executor->data);
  std::free(executor);
}

std::shared_ptr<common::Runtime> async_executor_runtime(const AsyncExecutor* executor) noexcept {
  if (executor == nullptr || executor->data == nullptr) return nullptr;
  return *static_cast<const RuntimeRef*>(executor->data);
}

std::size_t async_executor_live_tasks(common::Runtime& runtime) noexcept {
  try {
    return registry_of(runtime).live_count();
  } catch (...) {
    return 0;
  }
}

}  // namespace daskor
