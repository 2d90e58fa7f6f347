// Transport administration: the object's transports as they are; the set is
// fixed at assembly, so the operations that would change it are refused as
// not implemented.
#include <string>

#include "common/json.hpp"
#include "frame.hpp"
#include "mesh_access.hpp"
#include "records.hpp"
#include "telvane_std/driver/driver.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace wendril::ffi::c_abi {
namespace {

// {"kind":"..."} with the kind escaped as JSON text.
std::string kind_json(std::string_view kind) {
  std::string out = "{\"kind\":";
  common::json::write_string(out, kind);
  out += '}';
  return out;
}

CallResult<TransportHandle> lift_handle(const OwnedArg& arg) {
  return lift("handle", arg, [](Reader& r) { return read_transport_handle(r); });
}

}  // namespace
}  // namespace wendril::ffi::c_abi

using namespace wendril::ffi::c_abi;

extern "C" {

ByteBuffer wendril_fn_func_transport_list(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    const auto transports = w->transports();
    Writer out;
    out.length(transports.size());
    for (std::size_t i = 0; i < transports.size(); ++i) {
      const std::string id = transports[i]->id();
      write_transport_handle(out, TransportHandle{i, id});
      out.string(kind_json(id));
      out.u32(0);
      out.u64(0);
      out.u64(0);
      out.string(time_text(common::utc_now()));
      out.optional_string(std::nullopt);
    }
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_transport_config_blob(ByteBuffer handle_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_handle(handle_arg);
    C_ABI_TRY(handle, lift_handle(a_handle));
    C_ABI_CHECK(reach());
    std::string text = kind_json(handle.kind);
    text.pop_back();
    text += ", \"id\":" + std::to_string(handle.id) + "}";
    return make_buffer(text);
  });
}

ByteBuffer wendril_fn_func_transport_health(ByteBuffer handle_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_handle(handle_arg);
    C_ABI_TRY(handle, lift_handle(a_handle));
    C_ABI_TRY(w, reach());
    std::uint32_t count = 0;
    std::optional<std::string> last_ok, last_attempt, last_error;
    for (const auto& s : w->reachability()->snapshot()) {
      if (s.medium != handle.kind) continue;
      if (count != UINT32_MAX) ++count;
      if (s.last_ok_at) last_ok = time_text(*s.last_ok_at);
      if (s.last_error) {
        if (s.last_attempt_at) last_attempt = time_text(*s.last_attempt_at);
        last_error = s.last_error;
      }
    }
    Writer out;
    out.string(count > 0 ? "up" : "unknown");
    out.optional_string(last_ok);
    out.optional_string(last_attempt);
    out.optional_string(last_error);
    out.u32(count);
    return out.finish();
  });
}

// One interface of the mesh transport, by its number: as configured, down
// once the node has stopped, with the bytes received and sent that the node
// counts of it. Without a mesh transport, for a number no interface has, or
// for an interface the node runs under no interface of its own, the state is
// unknown.
ByteBuffer wendril_fn_func_transport_stats(ByteBuffer handle_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_handle(handle_arg);
    C_ABI_TRY(handle, lift_handle(a_handle));
    C_ABI_TRY(w, reach());
    auto mesh = find_mesh(*w);
    std::optional<wendril::telvane::InterfaceSpec> spec;
    std::optional<wendril::telvane::InterfaceStatistics> counted;
    bool running = false;
    if (mesh) spec = mesh->interface_spec_by_id(handle.id);
    if (spec) {
      running = mesh->driver() && mesh->driver()->running();
      for (auto& s : mesh->interface_statistics())
        if (s.interface_index == handle.id) counted = std::move(s);
    }
    // A listening entry (a TCP server, auto discovery) carries its traffic
    // on interfaces of its own connections, which the node does not tie back
    // to it: its state and counters are unknown rather than a made-up zero.
    const char* state = !spec || !counted ? "unknown" : running ? spec->status.c_str() : "down";
    Writer out;
    out.string(spec ? spec->name : handle.kind);
    out.string(spec ? spec->kind : handle.kind);
    out.string(state);
    out.boolean(spec && counted && running && spec->online);
    out.u8(0);
    out.string(spec ? spec->mode : "full");
    out.u64(counted ? counted->rx_bytes : 0);
    out.u64(counted ? counted->tx_bytes : 0);
    out.optional(counted ? counted->hw_mtu : std::nullopt, [&](std::uint32_t v) { out.u32(v); });
    for (int i = 0; i < 8; ++i) out.u8(0);
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_transport_add(ByteBuffer spec_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_spec(spec_arg);
    C_ABI_CHECK(lift("spec", a_spec, [](Reader& r) {
      auto first = r.string();
      return std::make_pair(std::move(first), r.string());
    }));
    return refused(ErrorKind::NotImplemented);
  });
}

void wendril_fn_func_transport_enable(ByteBuffer handle_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg);
    C_ABI_CHECK(lift_handle(a_handle));
    return refused(ErrorKind::NotImplemented);
  });
}

void wendril_fn_func_transport_disable(ByteBuffer handle_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg);
    C_ABI_CHECK(lift_handle(a_handle));
    return refused(ErrorKind::NotImplemented);
  });
}

void wendril_fn_func_transport_remove(ByteBuffer handle_arg, std::int8_t drain, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg);
    C_ABI_CHECK(lift_handle(a_handle));
    C_ABI_CHECK(lift_bool("drain", drain));
    return refused(ErrorKind::NotImplemented);
  });
}

void wendril_fn_func_transport_set_mode(ByteBuffer handle_arg, ByteBuffer mode_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg), a_mode(mode_arg);
    C_ABI_CHECK(lift_handle(a_handle));
    C_ABI_CHECK(lift_string(a_mode));
    return refused(ErrorKind::NotImplemented);
  });
}

}  // extern "C"
