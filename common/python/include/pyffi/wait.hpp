#pragma once
// The one way an entry from Python waits for the runtime:
//
//   auto rows = pyffi::wait_on(engine.runtime, backend->count_rows(filter));
//
// `wait_on` keeps a reference to the runtime for the whole wait, releases the
// interpreter lock, runs the task to completion on the runtime's workers and
// takes the lock back before it returns the task's result or rethrows its
// exception, on every path. Other Python threads run meanwhile, and runtime
// tasks that call into Python (a scrubber callback on a worker) can take the
// lock. Runtime::block_on itself refuses to wait on a thread that holds the
// lock, so no entry can wait with it held by mistake.
//
// The wait is cut into steps of kSignalPollInterval; between two steps it
// takes the lock and runs the interpreter's signal handlers
// (PyErr_CheckSignals), so Ctrl-C ends a long wait within that interval. A
// handler that raises (KeyboardInterrupt) ends the wait with `Interrupted`,
// its Python exception set; the task itself is left to finish or fail on its
// own (a write commits or rolls back whole), and its result is dropped. Every
// entry's guard (pyffi/fault.hpp) turns `Interrupted` back into the pending
// Python exception.
//
// Called without the lock (a native thread), it waits without touching it.
// Like block_on, it must not be called on one of the runtime's own threads.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/runtime.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

// How long a wait from Python goes without looking at the signals.
inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

template <class T>
T wait_on(std::shared_ptr<common::Runtime> runtime, common::Task<T> task) {
  if (!runtime) throw std::logic_error("wait_on: no runtime");
  if (!holds_interpreter_lock()) return runtime->block_on(std::move(task));
  auto waiter = runtime->start_waited(std::move(task));
  for (;;) {
    bool done = false;
    {
      AllowThreads released;
      done = waiter->wait_for(kSignalPollInterval);
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) throw Interrupted{};
  }
  // Completed: the result (or the task's exception) is there, no wait left.
  return waiter->get();
}

}  // namespace pyffi
