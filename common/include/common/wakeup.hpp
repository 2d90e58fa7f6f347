#pragma once
// A wake-up call for one waiting task: wake() from anywhere, `co_await
// wait()` in the task. A wake that comes while nobody waits is kept (one, not
// counted), so a check-then-wait never misses it, also after a wait that
// was cancelled. The building block of the
// tree's signals and broadcasts (common/watch.hpp, common/broadcast.hpp).
//
// wait() may be cancelled (it ends with operation_aborted).
// Thread-safety: wake() from any thread; one task waits at a time.
//
// Ownership: a Wakeup owns its state and can be neither copied nor moved; it
// must outlive every wake() and the wait() in progress, so its users share it
// by shared_ptr (watch.hpp, broadcast.hpp).
#include "common/export.hpp"
#include "common/task.hpp"

#include <memory>

namespace common {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void wake();
  Task<void> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace common
