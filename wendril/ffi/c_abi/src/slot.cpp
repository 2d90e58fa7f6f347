#include "wendril/ffi/c_abi/slot.hpp"

#include <mutex>
#include <shared_mutex>

#include "daskor/engine/engine_slot.hpp"
#include "wendril/runtime/wendril.hpp"

namespace wendril::ffi::c_abi {
namespace {

struct Slot {
  std::shared_mutex lock;
  std::weak_ptr<const runtime::Wendril> object;
  std::weak_ptr<daskor::engine::EngineCell> engine;
  bool engine_given = false;  // else the process's engine
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void install_wendril(const std::shared_ptr<const runtime::Wendril>& wendril,
                     const std::shared_ptr<daskor::engine::EngineCell>& engine) {
  std::weak_ptr<const runtime::Wendril> previous;
  std::weak_ptr<daskor::engine::EngineCell> previous_engine;
  {
    std::unique_lock guard(slot().lock);
    previous = std::exchange(slot().object, wendril);
    previous_engine = std::exchange(slot().engine, engine);
    slot().engine_given = engine != nullptr;
  }
  // The previous weak references are released outside the lock.
}

std::shared_ptr<const runtime::Wendril> installed_wendril() {
  std::shared_lock guard(slot().lock);
  return slot().object.lock();
}

std::shared_ptr<daskor::engine::EngineCell> installed_engine() {
  {
    std::shared_lock guard(slot().lock);
    if (slot().engine_given) return slot().engine.lock();
  }
  return daskor::engine::EngineSlot::process().live();
}

}  // namespace wendril::ffi::c_abi
