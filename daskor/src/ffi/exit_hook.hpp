#pragma once
// The host's exit. Before the interpreter finalises, every runtime that an
// engine of this process built is shut down with the interpreter lock
// released: tasks that need the lock (a scrubber callback on a worker) can
// still take it and finish, and none is left to take it once the interpreter
// is gone. After that, Python references that native code still holds are
// left alone rather than released without an interpreter.

#include "pyffi/result.hpp"

namespace daskor::ffi::python {

// Registers the hook with the interpreter's atexit module (once per module
// object that calls it; the hook itself runs its work once).
pyffi::PyResult<void> register_exit_hook();

// True once the exit hook has run: the interpreter is finalising or gone.
bool interpreter_exiting() noexcept;

}  // namespace daskor::ffi::python
