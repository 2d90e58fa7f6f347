#include "frame.hpp"

#include "common/log.hpp"
#include "wendril/ffi/c_abi/slot.hpp"

namespace wendril::ffi::c_abi {
namespace {

void write_status(CallStatus* status, std::int8_t code, std::string_view payload) noexcept {
  if (status == nullptr) return;
  status->code = code;
  try {
    status->error_buf = make_buffer(payload);
  } catch (...) {
    status->error_buf = ByteBuffer{0, 0, nullptr};
  }
}

}  // namespace

void fail_with_kind(CallStatus* status, ErrorKind kind) noexcept {
  try {
    Writer w;
    w.i32(static_cast<std::int32_t>(kind));
    w.string(error_message(kind));
    write_status(status, 1, w.data());
  } catch (...) {
    write_status(status, 1, {});
  }
}

void fail_unexpected(CallStatus* status, std::string_view message) noexcept { write_status(status, 2, message); }

std::shared_ptr<const runtime::Wendril> reach() {
  auto wendril = installed_wendril();
  if (!wendril) refuse(ErrorKind::RuntimeNotInitialized);
  return wendril;
}

common::Runtime& waiting_runtime(const runtime::Wendril& wendril) {
  const auto& rt = wendril.runtime();
  if (!rt || !rt->accepting()) {
    VLOG_WARN(kLogTarget, "the transport runtime is not running");
    refuse(ErrorKind::Internal);
  }
  if (rt->on_runtime_thread())
    throw Unexpected{"a C ABI call cannot wait on the transport runtime from one of its own threads"};
  return *rt;
}

}  // namespace wendril::ffi::c_abi
