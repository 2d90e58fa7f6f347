#pragma once
// The one way an entry from Python waits for the runtime:
//
//   auto rows = pyffi::wait_on(engine.runtime, backend->count_rows(filter));
//
// `wait_on` keeps a reference to the runtime for the whole wait, releases the
// interpreter lock, runs the task to completion on the runtime's workers
// (Runtime::block_on) and takes the lock back before it returns the task's
// result or rethrows its exception, on every path. Other Python threads run
// meanwhile, and runtime tasks that call into Python (a scrubber callback on a
// worker) can take the lock. Runtime::block_on itself refuses to wait on a
// thread that holds the lock, so no entry can wait with it held by mistake.
//
// Called without the lock (a native thread), it waits without touching it.
// Like block_on, it must not be called on one of the runtime's own threads.

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/runtime.hpp"
#include "pyffi/gil.hpp"

namespace pyffi {

template <class T>
T wait_on(std::shared_ptr<common::Runtime> runtime, common::Task<T> task) {
  if (!runtime) throw std::logic_error("wait_on: no runtime");
  if (!holds_interpreter_lock()) return runtime->block_on(std::move(task));
  AllowThreads released;
  return runtime->block_on(std::move(task));
}

}  // namespace pyffi
