// Mesh links, routing tables and the deny-list. These act on the object's
// mesh transport; an object assembled without one answers Unsupported once
// the arguments are decoded, before any check of their lengths. The
// peer-level path table needs no mesh: it reads the reachability tracker.
#include <string>

#include "frame.hpp"
#include "records.hpp"

namespace wendril::ffi::c_abi {
namespace {

// The Wendril object holds no mesh transport of its own yet, so every
// mesh operation is unsupported on it.
[[noreturn]] void require_mesh(const runtime::Wendril&) { refuse(ErrorKind::Unsupported); }

std::vector<std::uint8_t> lift_bytes(const char* name, const OwnedArg& arg) {
  return lift(name, arg, [](Reader& r) { return r.bytes(); });
}

}  // namespace
}  // namespace wendril::ffi::c_abi

using namespace wendril::ffi::c_abi;

extern "C" {

ByteBuffer wendril_fn_func_link_open(ByteBuffer destination_arg, std::uint64_t, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> ByteBuffer {
    OwnedArg a_destination(destination_arg);
    (void)lift_bytes("destination_hash", a_destination);
    require_mesh(*reach());
  });
}

ByteBuffer wendril_fn_func_link_request(ByteBuffer handle_arg, ByteBuffer path_arg, ByteBuffer data_arg,
                                        std::uint64_t, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> ByteBuffer {
    OwnedArg a_handle(handle_arg), a_path(path_arg), a_data(data_arg);
    (void)lift_bytes("link_handle", a_handle);
    (void)lift_string(a_path);
    (void)lift_bytes("data", a_data);
    require_mesh(*reach());
  });
}

void wendril_fn_func_link_teardown(ByteBuffer link_arg, CallStatus* status) {
  guarded<void>(status, [&] {
    OwnedArg a_link(link_arg);
    (void)lift_bytes("link_id", a_link);
    require_mesh(*reach());
  });
}

ByteBuffer wendril_fn_func_link_list(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> ByteBuffer { require_mesh(*reach()); });
}

std::uint32_t wendril_fn_func_link_count(CallStatus* status) {
  return guarded<std::uint32_t>(status, [&]() -> std::uint32_t { require_mesh(*reach()); });
}

ByteBuffer wendril_fn_func_path_table(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] {
    auto w = reach();
    const auto records = w->reachability()->snapshot();
    Writer out;
    out.length(records.size());
    for (const auto& s : records) {
      out.string(s.key_id);
      out.string(s.medium);
      out.u32(1);
      out.optional_string(std::nullopt);
      out.optional_string(s.last_attempt_at ? std::optional<std::string>(time_text(*s.last_attempt_at))
                                            : std::nullopt);
    }
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_routing_path_table(ByteBuffer max_hops_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> ByteBuffer {
    OwnedArg a_max(max_hops_arg);
    (void)lift("max_hops", a_max, [](Reader& r) { return r.optional([&] { return r.u32(); }); });
    require_mesh(*reach());
  });
}

ByteBuffer wendril_fn_func_routing_path_to(ByteBuffer destination_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> ByteBuffer {
    OwnedArg a_destination(destination_arg);
    (void)lift_bytes("destination_hash", a_destination);
    require_mesh(*reach());
  });
}

void wendril_fn_func_routing_path_request(ByteBuffer destination_arg, ByteBuffer interface_arg, CallStatus* status) {
  guarded<void>(status, [&] {
    OwnedArg a_destination(destination_arg), a_interface(interface_arg);
    (void)lift_bytes("destination_hash", a_destination);
    (void)lift("on_interface", a_interface, [](Reader& r) { return r.optional_string(); });
    require_mesh(*reach());
  });
}

void wendril_fn_func_routing_path_drop(ByteBuffer destination_arg, CallStatus* status) {
  guarded<void>(status, [&] {
    OwnedArg a_destination(destination_arg);
    (void)lift_bytes("destination_hash", a_destination);
    require_mesh(*reach());
  });
}

void wendril_fn_func_routing_path_drop_via(ByteBuffer transport_arg, CallStatus* status) {
  guarded<void>(status, [&] {
    OwnedArg a_transport(transport_arg);
    (void)lift_bytes("transport_identity_hash", a_transport);
    require_mesh(*reach());
  });
}

#define WENDRIL_MESH_ONLY_BUFFER_(op)                                                                     \
  ByteBuffer wendril_fn_func_##op(CallStatus* status) {                                                    \
    return guarded<ByteBuffer>(status, [&]() -> ByteBuffer { require_mesh(*reach()); });                   \
  }
WENDRIL_MESH_ONLY_BUFFER_(routing_announce_table)
WENDRIL_MESH_ONLY_BUFFER_(routing_rate_table)
WENDRIL_MESH_ONLY_BUFFER_(routing_reverse_table)
WENDRIL_MESH_ONLY_BUFFER_(routing_tunnels)
WENDRIL_MESH_ONLY_BUFFER_(routing_transport_id)
WENDRIL_MESH_ONLY_BUFFER_(routing_blackhole_list)
#undef WENDRIL_MESH_ONLY_BUFFER_

std::uint64_t wendril_fn_func_routing_transport_uptime(CallStatus* status) {
  return guarded<std::uint64_t>(status, [&]() -> std::uint64_t { require_mesh(*reach()); });
}

void wendril_fn_func_routing_blackhole_add(ByteBuffer identity_arg, ByteBuffer until_arg, ByteBuffer reason_arg,
                                           CallStatus* status) {
  guarded<void>(status, [&] {
    OwnedArg a_identity(identity_arg), a_until(until_arg), a_reason(reason_arg);
    (void)lift_bytes("identity_hash", a_identity);
    (void)lift("until", a_until, [](Reader& r) { return r.optional_string(); });
    (void)lift("reason", a_reason, [](Reader& r) { return r.optional_string(); });
    require_mesh(*reach());
  });
}

void wendril_fn_func_routing_blackhole_remove(ByteBuffer identity_arg, CallStatus* status) {
  guarded<void>(status, [&] {
    OwnedArg a_identity(identity_arg);
    (void)lift_bytes("identity_hash", a_identity);
    require_mesh(*reach());
  });
}

std::uint64_t wendril_fn_func_routing_blackhole_prune_expired(CallStatus* status) {
  return guarded<std::uint64_t>(status, [&]() -> std::uint64_t { require_mesh(*reach()); });
}

}  // extern "C"
