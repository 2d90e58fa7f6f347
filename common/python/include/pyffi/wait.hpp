#pragma once
// The one way an entry from Python waits for the runtime:
//
//   auto rows = pyffi::wait_on(engine.runtime, backend->count_rows(filter));
//
// `wait_on` keeps a reference to the runtime for the whole wait, releases the
// interpreter lock, starts the task and runs it to completion on the
// runtime's workers, and takes the lock back before it returns the task's
// result or rethrows its exception, on every path. The task is started with
// the lock released: starting it takes the runtime's own locks, which its
// workers take all the time, and a thread that waited for one of them holding
// the interpreter lock held every other Python thread with it. Other Python
// threads run meanwhile, and runtime tasks that call into Python (a scrubber
// callback on a worker) can take the lock. Runtime::block_on itself refuses
// to wait on a thread that holds the lock, so no entry can wait with it held
// by mistake.
//
// On the main thread, the one on which the interpreter runs its signal
// handlers, the wait is cut into steps of kSignalPollInterval; between two
// steps it takes the lock and runs them (PyErr_CheckSignals), so Ctrl-C ends
// a long wait within that interval. A handler that raises
// (KeyboardInterrupt) ends the wait with `Interrupted`, its Python exception
// set; the task itself is left to finish or fail on its own (a write commits
// or rolls back whole), and its result is dropped. Every entry's guard
// (pyffi/fault.hpp) turns `Interrupted` back into the pending Python
// exception. Any other thread runs no signal handler, so its wait sleeps
// without the lock until the task completes (or a watch's look is due): a
// wait takes the lock back once, at its end, and thousands of threads waiting
// at once cost neither a core nor the lock.
//
// A wait that ends takes the lock back in its turn (detail::ReturnTurn): at
// most one ended wait at a time waits for the lock, the others in the order
// they ended, each woken alone by the one before it once that one holds the
// lock. Thousands of waits ending together (a bound they share, the engine's
// close) would otherwise all contend for the lock, whose hand-offs favour no
// one: a thread that wants it meanwhile (a ticker, the program's own loop)
// could wait for most of them, seconds on end, while the contenders' timed
// waits for the lock kept cores busy. The main thread takes it back at once,
// so that Ctrl-C is answered on time.
//
// Called without the lock (a native thread), it waits without touching it.
// Like block_on, it must not be called on one of the runtime's own threads.
//
// A caller that wants to look at a long wait while it goes on (a stall
// warning) passes a watch: an object with `due()`, the steady-clock time at
// which it next wants to look (time_point::max(): never), and `look(now)`,
// called once that time has come, without the lock; `look` moves `due` on.
// The wait wakes at `due`, so a look comes on time whatever the signal
// interval, and the watch costs the wait nothing else: no task, timer or
// thread of its own, which a send from Python would pay for on every call.
// A watch may also have `started(waiter)`, called (without the lock) once the
// task has started, with its common::detail::TaskWaiter: whoever may end the
// wait early keeps it (fail() ends the wait with that error at once,
// cancel_task() stops the task), until `ended()`, called (without the lock
// too) once the wait is over.
//
// `at_shutdown` is the task's (common::AtShutdown): a task that only waits
// (for a peer's answer, for a row to change) is cancelled as the runtime's
// shutdown begins, and the wait ends with RuntimeShutDown then.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/runtime.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/result.hpp"

namespace pyffi {

// How long a wait from Python goes without looking at the signals.
inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

namespace detail {

// The watch of a wait nobody looks at.
struct NoWatch {
  static std::chrono::steady_clock::time_point due() { return std::chrono::steady_clock::time_point::max(); }
  void look(std::chrono::steady_clock::time_point) {}
};

// The next step of a wait: to the watch's next look, at most the signal
// interval and at least a millisecond (a watch that failed to move on would
// otherwise be looked at in a spin).
inline std::chrono::milliseconds step_until(std::chrono::steady_clock::time_point due) {
  const auto now = std::chrono::steady_clock::now();
  if (due <= now) return std::chrono::milliseconds(1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  return std::clamp(left, std::chrono::milliseconds(1), kSignalPollInterval);
}

// A thread's turn to take the interpreter lock back as its wait ends (see
// above). Made without the lock, once the wait is over; let go of once the
// lock is held again, which lets the next thread in line go. Thread-safety:
// any thread; the line is the process's (a forked child starts an empty one).
class ReturnTurn {
 public:
  ReturnTurn();
  ~ReturnTurn();
  ReturnTurn(const ReturnTurn&) = delete;
  ReturnTurn& operator=(const ReturnTurn&) = delete;
};

}  // namespace detail

template <class T, class Watch>
T wait_on(std::shared_ptr<common::Runtime> runtime, common::Task<T> task, Watch& watch,
          common::AtShutdown at_shutdown = common::AtShutdown::finish) {
  using Clock = std::chrono::steady_clock;
  if (!runtime) throw std::logic_error("wait_on: no runtime");
  const bool locked = holds_interpreter_lock();
  const bool signals = locked && runs_signal_handlers();
  std::shared_ptr<common::detail::BlockingWait<T>> waiter;
  std::optional<detail::ReturnTurn> turn;  // let go of once the lock is held again
  for (;;) {
    bool done = false;
    std::exception_ptr refused;  // the start's, thrown once the lock is held again
    {
      AllowThreads released(locked);
      if (!waiter) {
        try {
          waiter = runtime->start_waited(std::move(task), at_shutdown);
          if constexpr (requires { watch.started(waiter); }) watch.started(waiter);
        } catch (const std::exception&) {
          refused = std::current_exception();
        }
      }
      while (!refused) {
        // At least a millisecond: a watch that failed to move on would
        // otherwise be looked at in a spin.
        done = signals ? waiter->wait_for(detail::step_until(watch.due()))
                       : waiter->wait_until(std::max(watch.due(), Clock::now() + std::chrono::milliseconds(1)));
        if (done) break;
        const auto now = Clock::now();
        if (now >= watch.due()) watch.look(now);
        if (signals) break;
      }
      if constexpr (requires { watch.ended(); })
        if (done) watch.ended();
      if (done && locked && !signals) turn.emplace();
    }
    turn.reset();
    if (refused) std::rethrow_exception(refused);
    if (done) break;
    if (PyErr_CheckSignals() != 0) throw Interrupted{};
  }
  // Completed: the result (or the task's exception) is there, no wait left.
  return waiter->get();
}

template <class T>
T wait_on(std::shared_ptr<common::Runtime> runtime, common::Task<T> task,
          common::AtShutdown at_shutdown = common::AtShutdown::finish) {
  detail::NoWatch none;
  return wait_on(std::move(runtime), std::move(task), none, at_shutdown);
}

}  // namespace pyffi
