#pragma once
// The `Engine` class of the `daskor` module: a handle on the process's engine
// cell (daskor/engine/engine_cell.hpp). Every handle of one engine shares the
// cell: its closed flag, registries, runtime and backend.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/engine_handle.hpp"
#include "pyffi/pyffi.hpp"

namespace daskor::ffi::python {

// The constructor's arguments, converted.
struct EngineConfig {
  std::string dsn;
  std::string signing_key_id;
  pyffi::Ref scrubber;  // None when the host gives no scrubber
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
};

// What one Python `Engine` object holds (daskor/engine/engine_handle.hpp, so
// that the process's other modules can read it). The last handle to go lets
// go of the cell with the interpreter lock released, so that the cell's
// runtime can finish tasks that need the lock before it is torn down.
using engine::EngineHandle;

using EngineClass = pyffi::NativeClass<EngineHandle>;

// Lets go of a reference to a cell; when it may be the last one and the
// caller holds the interpreter lock, the lock is released for the teardown.
void release_cell(std::shared_ptr<engine::EngineCell> cell) noexcept;

// The class object, built once per process. `extra_methods` (a terminated
// table living for the process, or empty) joins the engine's own methods; the
// module passes none.
pyffi::PyResult<PyTypeObject*> engine_type(std::span<const PyMethodDef> extra_methods = {});

// A new Python handle on `cell`.
pyffi::PyResult<pyffi::Ref> wrap_engine(std::shared_ptr<engine::EngineCell> cell);

// The module function `reset_engine()`.
pyffi::PyResult<pyffi::Ref> reset_engine(PyObject* module, const pyffi::Args& args);
inline constexpr pyffi::Signature kResetEngine{"", "reset_engine", {}};

}  // namespace daskor::ffi::python
