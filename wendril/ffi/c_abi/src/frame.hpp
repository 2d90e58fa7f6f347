#pragma once
// What every exported call shares: the guard that turns any failure into the
// caller's status, reaching the installed Wendril object, and waiting for the
// object's asynchronous work on the calling thread. Internal to the C ABI.
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "wendril/runtime/wendril.hpp"
#include "wire.hpp"

namespace wendril::ffi::c_abi {

inline constexpr std::string_view kLogTarget = "wendril::ffi::c_abi";

void fail_with_kind(CallStatus* status, ErrorKind kind) noexcept;
void fail_unexpected(CallStatus* status, std::string_view message) noexcept;

// Runs `body` and returns its result; any failure is written into `status`
// and answered with a zero value or an empty buffer. Nothing thrown below
// leaves this frame.
template <class R, class F>
R guarded(CallStatus* status, F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return;
    } else {
      return body();
    }
  } catch (const Refused& e) {
    fail_with_kind(status, e.kind);
  } catch (const Unexpected& e) {
    fail_unexpected(status, e.message);
  } catch (const std::exception& e) {
    fail_unexpected(status, e.what());
  } catch (...) {
    fail_unexpected(status, "Unknown panic!");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// The installed object; RuntimeNotInitialized when there is none.
std::shared_ptr<const runtime::Wendril> reach();

// Refuses a wait that would hold one of the runtime's own threads (it could
// wait for itself); Internal when the object has no runtime or it stopped.
common::Runtime& waiting_runtime(const runtime::Wendril& wendril);

// Drives `task` to completion on the object's runtime while the calling
// thread waits.
template <class T>
T block(const runtime::Wendril& wendril, common::Task<T> task) {
  common::Runtime& rt = waiting_runtime(wendril);
  try {
    return rt.block_on(std::move(task));
  } catch (const common::RuntimeShutDown&) {
    refuse(ErrorKind::Internal);
  }
}

}  // namespace wendril::ffi::c_abi
