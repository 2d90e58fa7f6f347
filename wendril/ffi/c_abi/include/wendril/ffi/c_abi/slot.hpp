#pragma once
// The process-wide slot through which the C ABI finds the one Wendril object
// a host assembled (init_wendril_runtime from Python installs it as the last
// step of assembly). The slot never keeps the object alive: it holds a weak
// reference, so once every strong holder (the Python handle, its delivery
// handles and subscriptions) is gone the slot reads empty, and every C ABI
// call answers that the runtime is not initialised. A later install replaces
// an earlier one; nothing clears the slot.
//
// Thread-safety: install and reach from any thread; readers hold the lock
// only while turning the weak reference into a strong one, so they never
// wait for a running operation.
#include <memory>

#include "common/export.hpp"

namespace wendril::runtime {
class Wendril;
}
namespace daskor::engine {
class EngineCell;
}

namespace wendril::ffi::c_abi {

// Makes `wendril` the object every later C ABI call acts on, and `engine`
// the engine its storage operations go to. Without an engine given, they go
// to the process's live engine (daskor::engine::EngineSlot::process(): a
// process hosts one, and the host's object runs on it). The slot holds the
// engine weakly too.
VISTREL_EXPORT void install_wendril(const std::shared_ptr<const runtime::Wendril>& wendril,
                                    const std::shared_ptr<daskor::engine::EngineCell>& engine = nullptr);

// The installed object, or null when none was installed or it is gone. The
// caller keeps the returned reference at most until its call ends.
VISTREL_EXPORT std::shared_ptr<const runtime::Wendril> installed_wendril();

// The engine installed with the object (null once it is gone), else the
// process's live engine (null when there is none). Held as installed_wendril's is.
std::shared_ptr<daskor::engine::EngineCell> installed_engine();

}  // namespace wendril::ffi::c_abi
