#pragma once
// What every exported call shares: the frame that writes a call's outcome
// into the caller's status, reaching the installed Wendril object and the
// engine it runs on, and waiting for asynchronous work on the calling
// thread. Internal to the C ABI.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/runtime.hpp"
#include "common/task.hpp"
#include "wendril/runtime/wendril.hpp"
#include "wire.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace wendril::ffi::c_abi {

inline constexpr std::string_view kLogTarget = "wendril::ffi::c_abi";

// The one place a failure becomes the C ABI's status: Refused is code 1 with
// the kind and its text, Unexpected code 2 with the message.
void fail(CallStatus* status, const CallError& error) noexcept;

// Runs `body` (which answers a CallResult<R>) and returns its value; a
// failure is written into `status` and answered with a zero value or an
// empty buffer. An exception is no answer of the C ABI's own: one that a
// library below throws (an allocation that failed) is written as Unexpected
// with its text, since nothing may unwind into a C caller.
template <class R, class F>
R guarded(CallStatus* status, F&& body) noexcept {
  try {
    CallResult<R> result = body();
    if (result) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return std::move(*result);
    }
    fail(status, result.error());
  } catch (const std::exception& e) {
    fail(status, call_error::Unexpected{e.what()});
  } catch (...) {
    fail(status, call_error::Unexpected{"Unknown panic!"});
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// The installed object; RuntimeNotInitialized when there is none.
CallResult<std::shared_ptr<const runtime::Wendril>> reach();

// The engine the installed object runs on (installed with it, else the
// process's live engine); Unsupported when there is none.
CallResult<std::shared_ptr<daskor::engine::EngineCell>> reach_engine();

// Refuses a wait that would hold one of the runtime's own threads (it could
// wait for itself); Internal when the object has no runtime or it stopped.
CallResult<common::Runtime*> waiting_runtime(const runtime::Wendril& wendril);

// Drives `task` to completion on the object's runtime while the calling
// thread waits; Internal when the runtime shuts down under the wait.
template <class T>
CallResult<T> block(const runtime::Wendril& wendril, common::Task<T> task) {
  C_ABI_TRY(rt, waiting_runtime(wendril));
  try {
    if constexpr (std::is_void_v<T>) {
      rt->block_on(std::move(task));
      return {};
    } else {
      return rt->block_on(std::move(task));
    }
  } catch (const common::RuntimeShutDown&) {
    return refused(ErrorKind::Internal);
  }
}
// The same for a task that answers a CallResult of its own.
template <class T>
CallResult<T> block(const runtime::Wendril& wendril, common::Task<CallResult<T>> task) {
  C_ABI_TRY(answer, block<CallResult<T>>(wendril, std::move(task)));
  return answer;
}

}  // namespace wendril::ffi::c_abi
