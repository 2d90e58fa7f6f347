/*
 * Turns a failed call into the status a C caller reads, and gives operations the installed object,
 * its engine and its runtime, or the refusal to report when one is not available.
 */
#include "frame.hpp"

#include "common/log.hpp"
#include "wendril/ffi/c_abi/slot.hpp"

namespace wendril::ffi::c_abi {
namespace {

void write_status(CallStatus* status, std::int8_t code, std::string_view payload) noexcept {
  if (status == nullptr) return;
  status->code = code;
  // The code is set first, so if the payload cannot be buffered the caller still sees the failure,
  // with an empty error_buf.
  auto buffer = make_buffer(payload);
  status->error_buf = buffer ? *buffer : ByteBuffer{0, 0, nullptr};
}

}  // namespace

void fail(CallStatus* status, const CallError& error) noexcept {
  if (const auto* unexpected = error.get_if<call_error::Unexpected>()) {
    write_status(status, 2, unexpected->text);
    return;
  }
  const ErrorKind kind = error.as<call_error::Refused>().error_kind;
  // Building the payload may throw, and an exception leaving this noexcept function would end the
  // process; code 1 is then reported without kind or message.
  try {
    Writer w;
    w.i32(static_cast<std::int32_t>(kind));
    w.string(error_message(kind));
    write_status(status, 1, w.data());
  } catch (...) {
    write_status(status, 1, {});
  }
}

CallResult<std::shared_ptr<const runtime::Wendril>> reach() {
  auto wendril = installed_wendril();
  if (!wendril) return refused(ErrorKind::RuntimeNotInitialized);
  return wendril;
}

CallResult<std::shared_ptr<daskor::engine::EngineCell>> reach_engine() {
  auto engine = installed_engine();
  if (!engine) return refused(ErrorKind::Unsupported);
  return engine;
}

CallResult<common::Runtime*> waiting_runtime(const runtime::Wendril& wendril) {
  const auto& rt = wendril.runtime();
  if (!rt || !rt->accepting()) {
    VLOG_WARN(kLogTarget, "the transport runtime is not running");
    return refused(ErrorKind::Internal);
  }
  if (rt->on_runtime_thread())
    return unexpected_fault("a C ABI call cannot wait on the transport runtime from one of its own threads");
  // The pointer is borrowed: the caller must keep the Wendril object alive while using it.
  return rt.get();
}

}  // namespace wendril::ffi::c_abi
