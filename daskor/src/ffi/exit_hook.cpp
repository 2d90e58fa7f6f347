#include "exit_hook.hpp"

#include <atomic>

#include "daskor/engine/engine_slot.hpp"
#include "engine.hpp"
#include "pyffi/pyffi.hpp"

namespace daskor::ffi::python {

namespace {

std::atomic<bool> exiting{false};

constexpr pyffi::Signature kShutdown{"", "_daskor_shutdown_at_exit", {}};

pyffi::PyResult<pyffi::Ref> shutdown_at_exit(PyObject*, const pyffi::Args&) {
  if (!exiting.load()) {
    pyffi::without_gil([] {
      // The live engine leaves the slot first, so nothing attaches to a
      // runtime that is going away; then every runtime still held anywhere
      // (handles, capsules) is drained.
      release_cell(engine::EngineSlot::process().reset());
      engine::shut_down_engine_runtimes();
    });
    exiting.store(true);
  }
  return pyffi::Ref::none();
}

}  // namespace

bool interpreter_exiting() noexcept { return exiting.load(); }

pyffi::PyResult<void> register_exit_hook() {
  static PyMethodDef def = pyffi::function_def<kShutdown, shutdown_at_exit>(
      "Shuts down the engine runtimes of this process before the interpreter finalises.");
  auto function = pyffi::check(PyCFunction_New(&def, nullptr));
  if (!function) return pyffi::error_set();
  auto atexit = pyffi::check(PyImport_ImportModule("atexit"));
  if (!atexit) return pyffi::error_set();
  auto registered = pyffi::check(PyObject_CallMethod(atexit->get(), "register", "O", function->get()));
  if (!registered) return pyffi::error_set();
  return {};
}

}  // namespace daskor::ffi::python
