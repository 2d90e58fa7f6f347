#pragma once
// The interpreter lock: released around blocking native work so that other
// Python threads keep running, and re-taken on every exit path.

#include <Python.h>

#include <type_traits>
#include <utility>

namespace pyffi {

// Releases the interpreter lock for the lifetime of the object. The calling
// thread must hold it on construction and must not touch Python objects until
// the scope ends.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock on a thread that may not hold it (native worker
// threads calling back into Python).
class GilGuard {
 public:
  GilGuard() noexcept : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the lock released and returns its result once the lock is
// held again (also when `work` throws).
template <class F>
std::invoke_result_t<F> without_gil(F&& work) {
  AllowThreads released;
  return std::forward<F>(work)();
}

}  // namespace pyffi
