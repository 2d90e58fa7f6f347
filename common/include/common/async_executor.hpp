// The executor operation table: a small C interface through which modules
// built separately run work on the engine's runtime. A consumer receives an
// AsyncExecutor record (inside the engine's executor capsule), checks
// abi_version, and hands type-erased futures to spawn(); each becomes a task of
// the runtime (Runtime::spawn) and is polled on its workers. The layouts below
// are shared with other binaries and must not change without raising
// DASKOR_ASYNC_EXECUTOR_ABI_VERSION.
//
// Futures are polled: poll(state, waker) answers READY (the future is done and
// will not be polled again) or PENDING (it has kept a clone of the waker and
// will call wake once it can make progress; it is then polled again on a
// worker). A future passes its result back by its own means (a channel whose
// sending end the state owns). Polls of one future never overlap.
//
// A future lives until it is READY, its poll throws (logged by the runtime), or
// the runtime shuts down: spawned futures count as background work and are
// dropped at the start of shutdown, as is a future spawned after it began.
// Wakers may outlive the runtime; waking then does nothing.
//
// Memory: the task record and the future's state live on the C heap (malloc /
// aligned_alloc); the engine frees the task record inside spawn, and the state
// once the future is done or dropped (destroy first, then free).
//
// Thread-safety: spawn, drop and every waker entry may be called from any
// thread, with or without the interpreter lock; none of them blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "common/export.hpp"

#ifdef __cplusplus
extern "C" {
#endif

#define DASKOR_ASYNC_EXECUTOR_ABI_VERSION 1u
#define DASKOR_EXECUTOR_CAPSULE_NAME "daskor::executor_capsule_v1"

typedef enum AsyncPoll { ASYNC_POLL_READY = 0, ASYNC_POLL_PENDING = 1 } AsyncPoll;

typedef struct AsyncWakerVTable AsyncWakerVTable;

// A handle that reschedules one task. Copies are made with clone; every
// clone is given up by exactly one call of wake or drop.
typedef struct AsyncWaker {
  const void* data;
  const AsyncWakerVTable* vtable;
} AsyncWaker;

struct AsyncWakerVTable {
  AsyncWaker (*clone)(const void* data);
  void (*wake)(const void* data);         // reschedules and gives the handle up
  void (*wake_by_ref)(const void* data);  // reschedules, keeps the handle
  void (*drop)(const void* data);         // gives the handle up
};

// The future's table of operations, in this slot order.
typedef struct AsyncFutureVTable {
  void (*destroy)(void* state);  // ends the state in place; does not free its memory
  size_t size;                   // bytes of the state
  size_t align;                  // alignment of the state
  // `waker` is borrowed for the call; clone it to keep it.
  AsyncPoll (*poll)(void* state, const AsyncWaker* waker);
} AsyncFutureVTable;

// What spawn takes: a 16-byte record on the C heap.
typedef struct TaskOpaque {
  void* state;
  const AsyncFutureVTable* vtable;
} TaskOpaque;

typedef struct AsyncExecutorVTable {
  uint32_t abi_version;  // DASKOR_ASYNC_EXECUTOR_ABI_VERSION
  uint32_t padding;      // zero
  // Takes ownership of `task` and its future; runs it detached. Never fails
  // back into the caller.
  void (*spawn)(void* data, TaskOpaque* task);
  // Releases the runtime reference that `data` carries (the capsule's destructor).
  void (*drop)(void* data);
} AsyncExecutorVTable;

typedef struct AsyncExecutor {
  void* data;  // designates the runtime; holds one counted reference to it
  const AsyncExecutorVTable* vtable;
} AsyncExecutor;

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace common {

class Runtime;

inline constexpr std::uint32_t kAsyncExecutorAbiVersion = DASKOR_ASYNC_EXECUTOR_ABI_VERSION;

static_assert(sizeof(void*) == 8, "the executor table is laid out for 64-bit targets");
static_assert(std::is_standard_layout_v<AsyncExecutorVTable>);
static_assert(sizeof(AsyncExecutorVTable) == 24 && alignof(AsyncExecutorVTable) == 8);
static_assert(offsetof(AsyncExecutorVTable, abi_version) == 0);
static_assert(offsetof(AsyncExecutorVTable, spawn) == 8);
static_assert(offsetof(AsyncExecutorVTable, drop) == 16);
static_assert(sizeof(AsyncExecutor) == 16 && alignof(AsyncExecutor) == 8);
static_assert(offsetof(AsyncExecutor, data) == 0 && offsetof(AsyncExecutor, vtable) == 8);
static_assert(sizeof(TaskOpaque) == 16 && offsetof(TaskOpaque, vtable) == 8);
static_assert(sizeof(AsyncFutureVTable) == 32);
static_assert(offsetof(AsyncFutureVTable, destroy) == 0 && offsetof(AsyncFutureVTable, size) == 8 &&
              offsetof(AsyncFutureVTable, align) == 16 && offsetof(AsyncFutureVTable, poll) == 24);
static_assert(sizeof(AsyncWaker) == 16 && sizeof(AsyncWakerVTable) == 32);
static_assert(sizeof(AsyncPoll) == 4);

// A consumer's check before it calls any entry: the table's version must be
// the one it was built for; the padding takes no part.
inline bool async_executor_abi_matches(const AsyncExecutor& executor) noexcept {
  return executor.vtable != nullptr && executor.vtable->abi_version == kAsyncExecutorAbiVersion;
}

// A task record for spawn from a C++ callable `AsyncPoll(const AsyncWaker*)`:
// the callable becomes the future's state, destroyed when the future ends.
// Both live on the C heap as spawn expects; nullptr when memory runs out.
template <class Poll>
TaskOpaque* make_executor_task(Poll poll) {
  struct State {
    Poll poll;
  };
  static const AsyncFutureVTable table = {
      [](void* state) { static_cast<State*>(state)->~State(); },
      sizeof(State),
      alignof(State),
      [](void* state, const AsyncWaker* waker) -> AsyncPoll { return static_cast<State*>(state)->poll(waker); },
  };
  constexpr std::size_t align = alignof(State) < sizeof(void*) ? sizeof(void*) : alignof(State);
  constexpr std::size_t size = (sizeof(State) + align - 1) / align * align;
  void* memory = std::aligned_alloc(align, size);
  auto* task = static_cast<TaskOpaque*>(std::malloc(sizeof(TaskOpaque)));
  if (memory == nullptr || task == nullptr) {
    std::free(memory);
    std::free(task);
    return nullptr;
  }
  try {
    task->state = new (memory) State{std::move(poll)};
  } catch (...) {
    std::free(memory);
    std::free(task);
    throw;
  }
  task->vtable = &table;
  return task;
}

// The one static table of this library.
const AsyncExecutorVTable* async_executor_vtable() noexcept;

// A new AsyncExecutor record (C heap) whose data holds one more reference to
// `runtime`. nullptr when memory runs out.
VISTREL_EXPORT AsyncExecutor* async_executor_create(std::shared_ptr<common::Runtime> runtime) noexcept;

// Calls the table's drop with data and frees the record; nullptr is ignored.
VISTREL_EXPORT void async_executor_release(AsyncExecutor* executor) noexcept;

// The runtime an executor's data designates (for the engine's own checks).
std::shared_ptr<common::Runtime> async_executor_runtime(const AsyncExecutor* executor) noexcept;

// How many futures spawned on `runtime` are neither finished nor dropped.
std::size_t async_executor_live_tasks(common::Runtime& runtime) noexcept;

}  // namespace common

#endif  // __cplusplus
