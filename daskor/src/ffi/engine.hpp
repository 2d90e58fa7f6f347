#pragma once
// The `Engine` class of the `daskor` module.

#include <optional>
#include <string>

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

// What one Python `Engine` object holds.
struct EngineHandle {};

using EngineClass = pyffi::NativeClass<EngineHandle>;

// The class object, built once per process.
pyffi::PyResult<PyTypeObject*> engine_type();

}  // namespace daskor::ffi::python
