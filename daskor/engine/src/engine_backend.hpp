// The store an engine cell opened, as only the engine's own units reach it:
// the cell's public face names no store type, so the layers above reach
// storage through the engine's operations and services, and a rule the
// engine adds holds for every one of them.
//
//   #include "engine_backend.hpp"
//   co_await cell->backend().trace_reads().count_traces(filter, caller);
//
// Ownership: the cell holds the one Backend; copies of the Store it is share
// its database, lane and directory. Thread-safety: as store::Store's.
#pragma once

#include <utility>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/store.hpp"

namespace daskor::engine {

class EngineCell::Backend : public store::Store {
 public:
  explicit Backend(store::Store store) : store::Store(std::move(store)) {}
};

}  // namespace daskor::engine
