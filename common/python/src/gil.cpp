#include "pyffi/gil.hpp"

#include "common/runtime.hpp"

namespace pyffi {
namespace {

thread_local bool lock_held = false;

bool probe_interpreter_lock() noexcept { return lock_held; }

// This library is loaded only into a Python process, before any module's
// entries run: from then on every runtime asks before a thread blocks on it.
[[maybe_unused]] const bool probe_installed = (common::set_host_lock_probe(&probe_interpreter_lock), true);

}  // namespace

bool holds_interpreter_lock() noexcept { return lock_held; }

bool detail::exchange_lock_held(bool held) noexcept { return std::exchange(lock_held, held); }

}  // namespace pyffi
