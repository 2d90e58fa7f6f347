#include "frame.hpp"

#include <unistd.h>

namespace daskor::ffi::python {

pyffi::PyResult<void> ensure_usable(const engine::EngineCell& cell) {
  if (cell.closed()) return engine_closed().raise("engine has been closed — construct a new Engine(...)");
  const pid_t current = ::getpid();
  if (current != cell.pid())
    return engine_used_across_fork().raise(fmt::format(
        "engine was constructed in pid {} but used in pid {} — the engine's asynchronous runtime (its worker "
        "threads and open connections) does not survive fork(); construct the Engine after all forking is done, or "
        "set the process multiprocessing start method to 'spawn'",
        cell.pid(), current));
  return {};
}

}  // namespace daskor::ffi::python
