// What runs on an engine's runtime on behalf of a layer above the engine (a
// transport host, a node role) and must stop before that runtime does. The
// layer registers how it stops; the engine's close runs every stop, newest
// first, on the closing thread before it shuts the runtime down, so that
// their loops end as their own close ends them instead of being cut off by
// the runtime's shutdown grace.
//
//   auto id = cell.dependents()->add([weak] { if (auto s = weak.lock()) stop(*s); });
//   ...
//   cell.dependents()->remove(id);   // stopped on its own
//
// A stop must not hold what it stops alive (capture weak references) and
// must do nothing when that was stopped already. It runs without the
// registry's lock, may block while its loop ends, and never on one of the
// runtime's own threads.
//
// Ownership: shared by the cell and the layers that registered (so that a
// removal may come after the cell is gone); registrations hold callables only.
// Thread-safety: every member from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace daskor::engine {

class RuntimeDependents {
 public:
  using Stop = std::function<void()>;

  // The registration's id, for remove().
  std::uint64_t add(Stop stop);
  // Forgets a registration (unknown ids are ignored).
  void remove(std::uint64_t id);
  // Takes every registration out and runs each stop, newest first.
  void stop_all();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, Stop>> stops_;
};

}  // namespace daskor::engine
