#include "wendril/ffi/c_abi/slot.hpp"

#include <mutex>
#include <shared_mutex>

#include "wendril/runtime/wendril.hpp"

namespace wendril::ffi::c_abi {
namespace {

struct Slot {
  std::shared_mutex lock;
  std::weak_ptr<const runtime::Wendril> object;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void install_wendril(const std::shared_ptr<const runtime::Wendril>& wendril) {
  std::weak_ptr<const runtime::Wendril> previous;
  {
    std::unique_lock guard(slot().lock);
    previous = std::exchange(slot().object, wendril);
  }
  // The previous weak reference is released outside the lock.
}

std::shared_ptr<const runtime::Wendril> installed_wendril() {
  std::shared_lock guard(slot().lock);
  return slot().object.lock();
}

}  // namespace wendril::ffi::c_abi
