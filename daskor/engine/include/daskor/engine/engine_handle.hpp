// What one Python `daskor.Engine` object holds: a share of the process's
// engine cell (engine_cell.hpp). The `daskor` module makes and owns these
// handles; the process's other native modules, which live in the same
// library, read the cell of an Engine object they are given through it
// (after checking the object is one), instead of asking the engine for
// handles one by one.
//
//   if (auto* handle = pyffi::NativeClass<EngineHandle>::value_if(object, engine_type)) use(handle->cell);
//
// Ownership: the handle shares the cell; the `daskor` module defines its
// destructor, which lets go of the cell with the interpreter lock released
// when it may be the last share. A reader takes a share of its own and never
// destroys a handle. Thread-safety: read under the interpreter lock.
#pragma once

#include <memory>
#include <utility>

namespace daskor::engine {

class EngineCell;

struct EngineHandle {
  std::shared_ptr<EngineCell> cell;

  explicit EngineHandle(std::shared_ptr<EngineCell> c) : cell(std::move(c)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) noexcept = default;
  ~EngineHandle();
};

}  // namespace daskor::engine
