// The process's one engine. A process hosts exactly one live engine cell:
// constructing again with the same configuration attaches to it, with another
// configuration is refused, and after close() or reset() the next
// construction builds a fresh cell with any configuration.
//
//   auto cell = EngineSlot::process().attach_or_open(config);
//   ...
//   auto released = EngineSlot::process().close(*cell, /*force=*/false);
//
// The slot's mutex serialises constructions, close(), reset() and the
// accessors other modules use to reach the live engine; a construction holds
// it from the fingerprint check to storing the new cell (backend open and
// signer initialisation included), so a concurrent construction waits and
// then attaches or is refused. Callers that hold the Python interpreter lock
// must release it before calling any member (the binding does), since a
// construction in progress may need it.
//
// Cells leave the slot without being destroyed under its mutex: close() and
// reset() hand the slot's reference back, and the caller lets go of it where
// tearing a cell down is safe (without the interpreter lock).
//
// Ownership: the process slot is never destroyed; tests make slots of their
// own. Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "common/export.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/config.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/registries.hpp"

namespace daskor::engine {

class VISTREL_EXPORT EngineSlot {
 public:
  // The slot of this process.
  static EngineSlot& process();

  EngineSlot() = default;
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // The live cell when its fingerprint equals the config's, ConfigMismatch
  // when it differs; otherwise a new cell (open_engine), which replaces a
  // closed one in the slot. A failure leaves the slot as it was. With a
  // `ticket` its caller abandoned (OpenTicket, engine_cell.hpp), nothing is
  // installed or attached: Abandoned, and a cell it built is let go of on
  // this thread.
  common::Result<std::shared_ptr<EngineCell>, EngineOpenError> attach_or_open(const EngineConfig& config,
                                                                              const EngineSeams& seams = {},
                                                                              OpenTicket* ticket = nullptr);

  // Closes `cell`: refused while consumers are registered unless `force`
  // (nothing changes then); otherwise sets its closed flag, empties the slot
  // when it holds this very cell, and releases the cell's resources
  // (EngineCell::release_resources: sweeper, runtime threads, database
  // handles) before it returns. Returns the slot's former reference (null
  // when it held another cell or none) for the caller to release.
  common::Result<std::shared_ptr<EngineCell>, RegistryError> close(const std::shared_ptr<EngineCell>& cell, bool force);

  // Closes the cell in the slot (whatever its consumers), empties the slot
  // and releases the cell's resources; returns it for the caller to release
  // (null when the slot was empty).
  std::shared_ptr<EngineCell> reset();

  // The live cell, or null when the slot is empty or holds a closed cell.
  std::shared_ptr<EngineCell> live() const;
  // The live cell's runtime, for other modules of the process.
  std::shared_ptr<common::Runtime> current_runtime() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<EngineCell> cell_;
};

// Shuts down every runtime an engine cell of this process built and that is
// still alive (held by a cell, a handle or a capsule), waiting for each; for
// the host's exit, before its interpreter goes away, so that no task of them
// runs on after it. Blocks the calling thread, which must not hold the
// interpreter lock. Does nothing in a process forked from the builder.
VISTREL_EXPORT void shut_down_engine_runtimes();

}  // namespace daskor::engine
