#pragma once
// A pause inside a task: `co_await common::sleep_for(delay)` resumes the
// awaiting task on its own executor once `delay` has passed, holding no thread
// meanwhile (an Asio timer on the runtime's workers).
//
// Compiled in libvistrel, so that code built outside it (a Python module's
// test hooks, for one) can pause without instantiating Asio's timer service:
// a copy of that service's state in another binary would register a second
// reactor with the runtime.
//
// The pause ends early with boost::system::system_error (operation_aborted)
// when the runtime cancels the task at shutdown. Thread-safety: each call owns
// its timer; any number may run at once.

#include <chrono>

#include "common/export.hpp"
#include "common/task.hpp"

namespace common {

VISTREL_EXPORT Task<void> sleep_for(std::chrono::milliseconds delay);

}  // namespace common
