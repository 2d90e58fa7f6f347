// The trace writes of an engine's store, as the ingest pipeline and the
// engine's trace-write operations take them: their batches are admitted by
// the engine's write-scope rule (write_scope.hpp) over the store's directory.
//
// Ownership: the handle shares the store's lane. Thread-safety: safe from
// any thread.
#pragma once

#include <memory>

#include "daskor/store/store.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"

namespace daskor::engine {

std::shared_ptr<store::TraceWrites> trace_write_backend(const store::Store& backend);

}  // namespace daskor::engine
