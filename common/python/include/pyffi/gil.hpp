#pragma once
// The interpreter lock: released around blocking native work so that other
// Python threads keep running, and re-taken on every exit path.
//
// Engine methods wait for the runtime through pyffi::wait_on
// (pyffi/wait.hpp), which releases the lock for the wait. `without_gil` is for
// other native work that blocks without the runtime.
//
// The layer keeps, per thread, whether the thread holds the lock: it does
// inside every entry from Python and every destructor the interpreter calls
// (both marked by detail::LockHeld) and inside a GilGuard, and it does not
// inside AllowThreads. The runtime consults that record before a thread blocks
// on it (common::set_host_lock_probe, installed when this library loads).
//
// Ownership: each guard is a scope object that neither copies nor moves and
// restores what it changed on every exit path. Thread-safety: the lock record
// is per thread (each thread sees only its own); holds_interpreter_lock may be
// called from any thread.

#include <Python.h>

#include <type_traits>
#include <utility>

namespace pyffi {

// True when the calling thread holds the interpreter lock (see above).
bool holds_interpreter_lock() noexcept;

// True when the calling thread is the one on which the interpreter runs its
// signal handlers: the main thread (threading.main_thread(), or, before the
// threading module is loaded, the process's first thread). On any other
// thread PyErr_CheckSignals runs none, so a wait there need not wake to call
// it. The caller holds the lock.
bool runs_signal_handlers();

namespace detail {

// Sets the calling thread's record and returns the previous one.
bool exchange_lock_held(bool held) noexcept;

// Records, for its scope, that the interpreter called in with the lock held.
class LockHeld {
 public:
  LockHeld() noexcept : previous_(exchange_lock_held(true)) {}
  ~LockHeld() { exchange_lock_held(previous_); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  bool previous_;
};

}  // namespace detail

// Releases the interpreter lock for the lifetime of the object (unless
// `release` is false: for a thread that does not hold it). The calling
// thread must hold it on construction and must not touch Python objects until
// the scope ends.
//
// Taking the lock back is where the interpreter ends a daemon thread that
// comes back while it finalizes (the process's exit): it unwinds the thread
// (a forced unwinding), which must pass through every frame up to the
// interpreter's, or the process aborts. So the destructor may throw, and the
// entry guards (pyffi/fault.hpp) let that unwinding through.
class AllowThreads {
 public:
  explicit AllowThreads(bool release = true) noexcept
      : state_(release ? PyEval_SaveThread() : nullptr),
        was_held_(release ? detail::exchange_lock_held(false) : holds_interpreter_lock()) {}
  ~AllowThreads() noexcept(false) {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    detail::exchange_lock_held(was_held_);
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
  bool was_held_;
};

// Takes the interpreter lock on a thread that may not hold it (native worker
// threads calling back into Python).
class GilGuard {
 public:
  GilGuard() noexcept : state_(PyGILState_Ensure()), was_held_(detail::exchange_lock_held(true)) {}
  ~GilGuard() {
    detail::exchange_lock_held(was_held_);
    PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
  bool was_held_;
};

// Runs `work` with the lock released and returns its result once the lock is
// held again (also when `work` throws).
template <class F>
std::invoke_result_t<F> without_gil(F&& work) {
  AllowThreads released;
  return std::forward<F>(work)();
}

}  // namespace pyffi
