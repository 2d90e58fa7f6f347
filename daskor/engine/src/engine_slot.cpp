#include "daskor/engine/engine_slot.hpp"

#include <unistd.h>

#include <utility>
#include <vector>

#include "runtime_registry.hpp"

namespace daskor::engine {

namespace {

struct TrackedRuntimes {
  std::mutex mutex;
  std::vector<std::weak_ptr<common::Runtime>> runtimes;
  pid_t owner = 0;  // the process that built them
};

// Never destroyed: it is consulted while the process exits.
TrackedRuntimes& tracked_runtimes() {
  static auto* tracked = new TrackedRuntimes;
  return *tracked;
}

}  // namespace

void track_engine_runtime(const std::shared_ptr<common::Runtime>& runtime) {
  auto& tracked = tracked_runtimes();
  std::lock_guard lock(tracked.mutex);
  if (tracked.owner != ::getpid()) {
    // Runtimes inherited through fork() are the parent's to shut down.
    tracked.runtimes.clear();
    tracked.owner = ::getpid();
  }
  std::erase_if(tracked.runtimes, [](const auto& weak) { return weak.expired(); });
  tracked.runtimes.push_back(runtime);
}

void shut_down_engine_runtimes() {
  std::vector<std::shared_ptr<common::Runtime>> alive;
  {
    auto& tracked = tracked_runtimes();
    std::lock_guard lock(tracked.mutex);
    if (tracked.owner != ::getpid()) return;
    for (const auto& weak : tracked.runtimes)
      if (auto runtime = weak.lock()) alive.push_back(std::move(runtime));
  }
  for (const auto& runtime : alive) runtime->shutdown();
}

EngineSlot& EngineSlot::process() {
  static auto* slot = new EngineSlot;
  return *slot;
}

common::Result<std::shared_ptr<EngineCell>, EngineOpenError> EngineSlot::attach_or_open(const EngineConfig& config,
                                                                                        const EngineSeams& seams,
                                                                                        OpenTicket* ticket) {
  // Left after the lock: a closed cell replaced, or a cell an abandoned
  // construction built (its teardown joins its runtime).
  std::shared_ptr<EngineCell> let_go;
  std::lock_guard lock(mutex_);
  const auto abandoned = [] { return common::make_unexpected(EngineOpenError(EngineOpenError::Abandoned{})); };
  if (cell_ && !cell_->closed()) {
    if (cell_->fingerprint() != config_fingerprint(config))
      return common::make_unexpected(EngineOpenError(EngineOpenError::ConfigMismatch{}));
    if (ticket && !ticket->settle()) return abandoned();
    return cell_;
  }
  if (ticket && ticket->abandoned()) return abandoned();
  auto opened = open_engine(config, seams, ticket);
  if (!opened) return opened;
  if (ticket && !ticket->settle()) {
    let_go = std::move(*opened);
    return abandoned();
  }
  let_go = std::exchange(cell_, *opened);
  return std::move(*opened);
}

common::Result<std::shared_ptr<EngineCell>, RegistryError> EngineSlot::close(const std::shared_ptr<EngineCell>& cell,
                                                                             bool force) {
  if (auto closed = cell->consumers().close(force); !closed) return common::make_unexpected(std::move(closed).error());
  std::shared_ptr<EngineCell> released;
  {
    std::lock_guard lock(mutex_);
    if (cell_ == cell) released = std::exchange(cell_, nullptr);
  }
  // Outside the slot's lock: the runtime's last tasks may need the slot.
  cell->release_resources();
  return released;
}

std::shared_ptr<EngineCell> EngineSlot::reset() {
  std::shared_ptr<EngineCell> released;
  {
    std::lock_guard lock(mutex_);
    if (cell_) (void)cell_->consumers().close(/*force=*/true);
    released = std::exchange(cell_, nullptr);
  }
  if (released) released->release_resources();
  return released;
}

std::shared_ptr<EngineCell> EngineSlot::live() const {
  std::lock_guard lock(mutex_);
  if (cell_ && !cell_->closed()) return cell_;
  return nullptr;
}

std::shared_ptr<common::Runtime> EngineSlot::current_runtime() const {
  if (auto cell = live()) return cell->runtime();
  return nullptr;
}

}  // namespace daskor::engine
