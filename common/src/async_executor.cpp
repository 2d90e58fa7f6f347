#include "common/async_executor.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace common {
namespace {

constexpr std::string_view kExecutorLogTarget = "common::async_executor";
constexpr std::string_view kTaskName = "foreign future";

// A consumer's future, owned: destroyed and freed exactly once.
class ForeignFuture {
 public:
  explicit ForeignFuture(TaskOpaque future) noexcept : future_(future) {}
  ForeignFuture(ForeignFuture&& other) noexcept : future_(std::exchange(other.future_, TaskOpaque{})) {}
  ForeignFuture(const ForeignFuture&) = delete;
  ForeignFuture& operator=(const ForeignFuture&) = delete;
  ForeignFuture& operator=(ForeignFuture&&) = delete;
  ~ForeignFuture() {
    if (future_.state == nullptr) return;
    try {
      future_.vtable->destroy(future_.state);
    } catch (...) {
      VLOG_ERROR(kExecutorLogTarget, "destroying a spawned future failed");
    }
    std::free(future_.state);
  }

  AsyncPoll poll(const AsyncWaker* waker) { return future_.vtable->poll(future_.state, waker); }

 private:
  TaskOpaque future_{};
};

// What a future's wakers point at: whether the future wants another poll, and
// the suspended task that is waiting for it. Counted by the wakers and by the
// task; a waker kept after the task ended finds `ended` and does nothing.
class WakeState {
 public:
  // The suspended task's continuation and the executor it resumes on.
  struct Resume {
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;
  };

  WakeState() = default;
  WakeState(const WakeState&) = delete;
  WakeState& operator=(const WakeState&) = delete;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Wakes coming in from now on ask for one more poll.
  void begin_poll() {
    std::lock_guard lock(mutex_);
    notified_ = false;
  }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  void wake() noexcept {
    std::optional<Resume> resume;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      if (!waiting_) {
        notified_ = true;  // the poll in progress, or the one already scheduled, is followed by another
        return;
      }
      resume = std::exchange(waiting_, std::nullopt);
    }
    complete(std::move(*resume), {});
  }

  // Completes when the future has been woken since its last poll began:
  // at once (behind the work already queued) when it has.
  auto woken() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          Resume resume{std::move(handler), std::move(executor)};
          std::unique_lock lock(mutex_);
          if (notified_) {
            notified_ = false;
            lock.unlock();
            complete(std::move(resume), {});
            return;
          }
          if (slot.is_connected()) slot.template emplace<CancelWait>(this);
          waiting_.emplace(std::move(resume));
        },
        boost::asio::use_awaitable);
  }

 private:
  // Ends the wait when the task is cancelled (the runtime's shutdown).
  class CancelWait {
   public:
    explicit CancelWait(WakeState* state) : state_(state) { state_->retain(); }
    CancelWait(const CancelWait&) = delete;
    CancelWait& operator=(const CancelWait&) = delete;
    ~CancelWait() { state_->release(); }
    void operator()(boost::asio::cancellation_type_t) {
      std::optional<Resume> resume;
      {
        std::lock_guard lock(state_->mutex_);
        resume = std::exchange(state_->waiting_, std::nullopt);
      }
      if (resume) complete(std::move(*resume), boost::asio::error::operation_aborted);
    }

   private:
    WakeState* state_;
  };

  static void complete(Resume resume, boost::system::error_code ec) {
    // Onto the awaiting task's own executor, never inline.
    boost::asio::post(resume.executor, [handler = std::move(resume.handler), ec]() mutable { std::move(handler)(ec); });
  }

  ~WakeState() = default;

  std::atomic<std::size_t> refs_{1};
  std::mutex mutex_;
  bool notified_ = false;
  bool ended_ = false;
  std::optional<Resume> waiting_;
};

WakeState* wake_state_of(const void* data) { return static_cast<WakeState*>(const_cast<void*>(data)); }

const AsyncWakerVTable kWakerTable = {
    [](const void* data) -> AsyncWaker {
      wake_state_of(data)->retain();
      return AsyncWaker{data, &kWakerTable};
    },
    [](const void* data) {
      WakeState* state = wake_state_of(data);
      state->wake();
      state->release();
    },
    [](const void* data) { wake_state_of(data)->wake(); },
    [](const void* data) { wake_state_of(data)->release(); },
};

// Futures of each runtime that have not ended, for async_executor_live_tasks.
class LiveFutures {
 public:
  static LiveFutures& instance() {
    static auto* live = new LiveFutures();  // usable from static destructors
    return *live;
  }
  void add(const Runtime* runtime) {
    std::lock_guard lock(mutex_);
    ++counts_[runtime];
  }
  void remove(const Runtime* runtime) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(runtime);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  std::size_t count(const Runtime* runtime) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(runtime);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const Runtime*, std::size_t> counts_;
};

// Holds the task's share of the wake state and its place in the live count.
class DriverHold {
 public:
  DriverHold(WakeState* wake, const Runtime* runtime) : wake_(wake), runtime_(runtime) {
    LiveFutures::instance().add(runtime_);
  }
  DriverHold(DriverHold&& other) noexcept : wake_(std::exchange(other.wake_, nullptr)), runtime_(other.runtime_) {}
  DriverHold(const DriverHold&) = delete;
  DriverHold& operator=(const DriverHold&) = delete;
  DriverHold& operator=(DriverHold&&) = delete;
  ~DriverHold() {
    if (wake_ == nullptr) return;
    wake_->end();
    wake_->release();
    LiveFutures::instance().remove(runtime_);
  }
  WakeState& wake() const { return *wake_; }

 private:
  WakeState* wake_;
  const Runtime* runtime_;
};

// The foreign future as a task of the runtime: poll, and when it is pending,
// sleep until one of its wakers is called.
Task<void> drive(DriverHold hold, ForeignFuture future) {
  const AsyncWaker waker{&hold.wake(), &kWakerTable};
  for (;;) {
    hold.wake().begin_poll();
    if (future.poll(&waker) == ASYNC_POLL_READY) co_return;
    co_await hold.wake().woken();
  }
}

using RuntimeRef = std::shared_ptr<Runtime>;

void executor_spawn(void* data, TaskOpaque* task) {
  if (task == nullptr) return;
  // A reference of our own, so that the runtime cannot go away during the call.
  RuntimeRef runtime = data ? *static_cast<RuntimeRef*>(data) : RuntimeRef();
  ForeignFuture future(*task);
  std::free(task);
  if (!runtime) return;  // the future is dropped unpolled
  try {
    auto* wake = new WakeState();
    runtime->spawn(drive(DriverHold(wake, runtime.get()), std::move(future)),
                   SpawnOptions{.name = std::string(kTaskName), .at_shutdown = AtShutdown::cancel});
  } catch (...) {
    // Out of memory: whatever was made of the task is dropped with it.
  }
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

AsyncExecutor* async_executor_create(std::shared_ptr<Runtime> runtime) noexcept {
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

std::shared_ptr<Runtime> async_executor_runtime(const AsyncExecutor* executor) noexcept {
  if (executor == nullptr || executor->data == nullptr) return nullptr;
  return *static_cast<const RuntimeRef*>(executor->data);
}

std::size_t async_executor_live_tasks(Runtime& runtime) noexcept {
  try {
    return LiveFutures::instance().count(&runtime);
  } catch (...) {
    return 0;
  }
}

}  // namespace common
