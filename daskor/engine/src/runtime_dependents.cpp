/*
 * Holds stop callbacks under numeric ids and runs them in reverse order of their adding, so that a
 * dependent stops before those added ahead of it.
 */
#include "daskor/engine/runtime_dependents.hpp"

#include <algorithm>

namespace daskor::engine {

std::uint64_t RuntimeDependents::add(Stop stop) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  stops_.emplace_back(id, std::move(stop));
  return id;
}

void RuntimeDependents::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unknown id is no error, so removing after stop_all() has emptied the list does nothing.
  std::erase_if(stops_, [id](const auto& entry) { return entry.first == id; });
}

void RuntimeDependents::stop_all() {
  std::vector<std::pair<std::uint64_t, Stop>> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out lets the callbacks run unlocked, where they may call add() or
    // remove(), and a second stop_all() does not run them again.
    taken.swap(stops_);
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) it->second();
}

}  // namespace daskor::engine
