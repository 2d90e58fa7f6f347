// Mesh links, routing tables and the deny-list, answered by the object's
// mesh transport; an object assembled without one answers Unsupported once
// the arguments are decoded, before any check of their lengths. The
// peer-level path table needs no mesh: it reads the reachability tracker.
#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "common/time.hpp"
#include "frame.hpp"
#include "mesh_access.hpp"
#include "records.hpp"
#include "telvane_core/node/node.hpp"
#include "telvane_std/driver/driver.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace wendril::ffi::c_abi {

std::shared_ptr<telvane::TelvaneTransport> find_mesh(const runtime::Wendril& w) {
  for (const auto& t : w.transports())
    if (auto mesh = std::dynamic_pointer_cast<telvane::TelvaneTransport>(t)) return mesh;
  return nullptr;
}

namespace {

using telvane::TelvaneTransport;

CallResult<std::shared_ptr<telvane::TelvaneTransport>> mesh_of(const runtime::Wendril& w) {
  auto mesh = find_mesh(w);
  if (!mesh) return refused(ErrorKind::Unsupported);
  return mesh;
}
// The installed object's mesh transport.
CallResult<std::shared_ptr<telvane::TelvaneTransport>> reach_mesh() {
  C_ABI_TRY(w, reach());
  return mesh_of(*w);
}

// A refused routing call: its detail stays in the transport's texts.
template <class T>
CallResult<T> routed(common::Result<T, telvane::RoutingError> r) {
  if (!r)
    return refused(r.error().template is<telvane::routing_error::InvalidArgument>() ? ErrorKind::InvalidArgument
                                                                           : ErrorKind::Transport);
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}
// The same after a wait.
template <class T>
CallResult<T> routed(CallResult<common::Result<T, telvane::RoutingError>> waited) {
  if (!waited) return tl::unexpected(std::move(waited).error());
  return routed(std::move(*waited));
}

CallResult<std::vector<std::uint8_t>> lift_bytes(const char* name, const OwnedArg& arg) {
  return lift(name, arg, [](Reader& r) { return r.bytes(); });
}

// Whether the transport holds `id` among its established links: the one
// set that opening waits for and the count, the listing and the teardown read.
bool link_established(const TelvaneTransport& mesh, const telvane_core::LinkId& id) {
  const auto links = mesh.established_links();
  return std::any_of(links.begin(), links.end(), [&](const auto& l) { return l.link_id == id.bytes; });
}

constexpr auto kLinkPollInterval = std::chrono::milliseconds(50);
// A longer time-out waits this long: a year is beyond any link's set-up, and
// the deadline stays within the clock's range.
constexpr auto kLongestLinkWait = std::chrono::milliseconds(std::chrono::hours(24 * 365));

// Opens a link to the rooted peer of `destination` and waits at most
// `timeout` for the transport to hold it established, so that the count,
// the listing and a teardown that follow see it. A link that is not
// established in time stays with the node, which gives up on it by its own
// time-out.
CallResult<telvane_core::LinkId> open_link(TelvaneTransport& mesh, std::span<const std::uint8_t> destination,
                                           std::chrono::milliseconds timeout) {
  if (destination.size() != 16) return refused(ErrorKind::InvalidArgument);
  const auto dest = *telvane_core::DestinationHash::from_prefix(destination);
  std::optional<std::array<std::uint8_t, 32>> key;
  for (const auto& [key_id, peer] : mesh.rooted_peers())
    if (peer.destination_hash == dest.bytes) {
      key = peer.transport_identity_pubkey;
      break;
    }
  if (!key) return refused(ErrorKind::NotFound);
  auto& driver = *mesh.driver();
  auto link = driver.connect(dest, *key);
  if (!link) {
    VLOG_WARN(kLogTarget, {{"error", link.error().message()}}, "telvane connect");
    return refused(ErrorKind::Transport);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (link_established(mesh, *link)) return *link;
    if (std::chrono::steady_clock::now() >= deadline) return refused(ErrorKind::Transport);
    std::this_thread::sleep_for(kLinkPollInterval);
  }
}

// The caller learns only the kind; the transport's text stays in its log.
template <class T>
CallResult<T> transported(CallResult<common::Result<T, wendril::runtime::TransportError>> waited) {
  namespace te = wendril::model::transport_error;
  if (!waited) return tl::unexpected(std::move(waited).error());
  if (!*waited) {
    const auto& e = waited->error();
    if (e.template is<te::Unreachable>()) return refused(ErrorKind::NotFound);
    if (e.template is<te::Config>()) return refused(ErrorKind::InvalidArgument);
    return refused(ErrorKind::Transport);
  }
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(**waited);
}

struct ActiveLink {
  telvane_core::LinkId id;
  std::optional<telvane_core::Hash16> peer_identity;
  std::uint64_t established_secs = 0;
  std::uint32_t mtu = 0;
  std::uint32_t mdu = 0;
};

// The transport's established links, with what the node holds of each (a
// link the node no longer knows shows no identity and a zero MTU).
std::vector<ActiveLink> active_links(TelvaneTransport& mesh) {
  auto& driver = *mesh.driver();
  const auto now_s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, common::utc_now().unix_seconds()));
  std::vector<ActiveLink> out;
  for (const auto& established : mesh.established_links()) {
    ActiveLink a{telvane_core::LinkId(established.link_id)};
    if (established.established_at <= now_s) a.established_secs = now_s - established.established_at;
    // Each query takes the node's lock itself.
    if (auto identity = driver.link_remote_identity(a.id)) a.peer_identity = identity->hash();
    a.mtu = driver.link_mtu(a.id).value_or(0);
    const auto mdu = driver.link_mdu(a.id).value_or(0);
    a.mdu = mdu <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(mdu) : 0;
    out.push_back(a);
  }
  return out;
}

void write_path(Writer& out, const telvane::PathRecord& p) {
  out.bytes(p.destination_hash);
  out.optional_string(p.federation_key_id);
  out.u32(p.hops);
  out.string(p.local_transport_identity);
  out.string(p.interface);
  out.bytes(p.next_hop);
  out.string(p.queried_at);
  out.string(p.expires);
}

}  // namespace
}  // namespace wendril::ffi::c_abi

using namespace wendril::ffi::c_abi;

extern "C" {

// Links are driven on the mesh transport's node: opened towards a rooted
// peer, used for requests, and counted, listed and closed as the transport
// holds them established.
ByteBuffer wendril_fn_func_link_open(ByteBuffer destination_arg, std::uint64_t timeout_ms, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_destination(destination_arg);
    C_ABI_TRY(destination, lift_bytes("destination_hash", a_destination));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    C_ABI_CHECK(waiting_runtime(*w));  // the wait below would hold a runtime thread
    C_ABI_TRY(link,
              open_link(*mesh, destination,
                        std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, kLongestLinkWait.count()))));
    Writer out;
    out.bytes(link.bytes);
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_link_request(ByteBuffer handle_arg, ByteBuffer path_arg, ByteBuffer data_arg,
                                        std::uint64_t timeout_ms, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_handle(handle_arg), a_path(path_arg), a_data(data_arg);
    C_ABI_TRY(link, lift_bytes("link_handle", a_handle));
    C_ABI_TRY(path, lift_string(a_path));
    C_ABI_TRY(data, lift_bytes("data", a_data));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    const auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, kLongestLinkWait.count()));
    C_ABI_TRY(answer,
              transported(block(*w, mesh->link_request(std::move(link), std::move(path), std::move(data), timeout))));
    Writer out;
    out.bytes(answer);
    return out.finish();
  });
}

// Waits at most the transport's teardown wait for a transfer on the link;
// an unknown link is no fault, nor a loop that no longer takes the close.
void wendril_fn_func_link_teardown(ByteBuffer link_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_link(link_arg);
    C_ABI_TRY(link, lift_bytes("link_id", a_link));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    return transported(block(*w, mesh->link_teardown(std::move(link))));
  });
}

ByteBuffer wendril_fn_func_link_list(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(mesh, reach_mesh());
    const auto links = active_links(*mesh);
    Writer out;
    out.length(links.size());
    for (const auto& l : links) {
      out.bytes(l.id.bytes);
      if (l.peer_identity)
        out.bytes(*l.peer_identity);
      else
        out.length(0);
      out.i32(2);  // established
      out.u64(l.established_secs);
      for (int i = 0; i < 3; ++i) out.u8(0);
      out.u32(l.mtu);
      out.u32(l.mdu);
      out.string(wendril::telvane::kTransportId);
      out.string("TelvaneTransport");
    }
    return out.finish();
  });
}

std::uint32_t wendril_fn_func_link_count(CallStatus* status) {
  return guarded<std::uint32_t>(status, [&]() -> CallResult<std::uint32_t> {
    C_ABI_TRY(mesh, reach_mesh());
    const std::size_t n = mesh->established_link_count();
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  });
}

ByteBuffer wendril_fn_func_path_table(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    const auto records = w->reachability()->snapshot();
    Writer out;
    out.length(records.size());
    for (const auto& s : records) {
      out.string(s.key_id);
      out.string(s.medium);
      out.u32(1);
      out.optional_string(std::nullopt);
      out.optional_string(s.last_attempt_at ? std::optional<std::string>(time_text(*s.last_attempt_at)) : std::nullopt);
    }
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_routing_path_table(ByteBuffer max_hops_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_max(max_hops_arg);
    C_ABI_TRY(max_hops, lift("max_hops", a_max, [](Reader& r) { return r.optional([&] { return r.u32(); }); }));
    C_ABI_TRY(mesh, reach_mesh());
    // A hop count is at most 255, so a larger bound keeps every path.
    std::optional<std::uint8_t> bound;
    if (max_hops && *max_hops < 255) bound = static_cast<std::uint8_t>(*max_hops);
    const auto paths = mesh->path_table(bound);
    Writer out;
    out.length(paths.size());
    for (const auto& p : paths) write_path(out, p);
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_routing_path_to(ByteBuffer destination_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_destination(destination_arg);
    C_ABI_TRY(destination, lift_bytes("destination_hash", a_destination));
    C_ABI_TRY(mesh, reach_mesh());
    const auto path = mesh->path_to(destination);
    Writer out;
    out.optional(path, [&](const wendril::telvane::PathRecord& p) { write_path(out, p); });
    return out.finish();
  });
}

void wendril_fn_func_routing_path_request(ByteBuffer destination_arg, ByteBuffer interface_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_destination(destination_arg), a_interface(interface_arg);
    C_ABI_TRY(destination, lift_bytes("destination_hash", a_destination));
    C_ABI_CHECK(lift("on_interface", a_interface, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(mesh, reach_mesh());
    return routed(mesh->request_path(destination));
  });
}

void wendril_fn_func_routing_path_drop(ByteBuffer destination_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_destination(destination_arg);
    C_ABI_TRY(destination, lift_bytes("destination_hash", a_destination));
    C_ABI_TRY(mesh, reach_mesh());
    C_ABI_CHECK(routed(mesh->drop_path(destination)));
    return {};
  });
}

void wendril_fn_func_routing_path_drop_via(ByteBuffer transport_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_transport(transport_arg);
    C_ABI_TRY(via, lift_bytes("transport_identity_hash", a_transport));
    C_ABI_TRY(mesh, reach_mesh());
    C_ABI_CHECK(routed(mesh->drop_all_via(via)));
    return {};
  });
}

// The announce count is the transport's: the node keeps only violations.
ByteBuffer wendril_fn_func_routing_rate_table(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(mesh, reach_mesh());
    const auto rates = mesh->rate_table();
    Writer out;
    out.length(rates.size());
    for (const auto& r : rates) {
      out.bytes(r.destination_hash);
      out.u64(r.announces_heard);
      out.u32(r.violations);
      out.optional_string(r.blocked_until);
    }
    return out.finish();
  });
}

// An entry: the destination, its hop count, and when the node next
// rebroadcasts it (empty when no rebroadcast is due).
ByteBuffer wendril_fn_func_routing_announce_table(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(mesh, reach_mesh());
    const auto announces = mesh->announce_table();
    Writer out;
    out.length(announces.size());
    for (const auto& a : announces) {
      out.bytes(a.destination_hash);
      out.u32(a.hops);
      out.string(a.retransmit_at.value_or(""));
    }
    return out.finish();
  });
}

// An entry: the relayed packet's hash; the interfaces it came in on and
// went out on, each index 8 bytes big-endian (the proof goes back on the
// first); and when the node recorded it.
ByteBuffer wendril_fn_func_routing_reverse_table(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(mesh, reach_mesh());
    const auto reverse = mesh->reverse_table();
    Writer out;
    out.length(reverse.size());
    for (const auto& r : reverse) {
      std::array<std::uint8_t, 16> interfaces{};
      for (int i = 0; i < 8; ++i) {
        interfaces[i] = static_cast<std::uint8_t>(r.received_interface >> (56 - 8 * i));
        interfaces[8 + i] = static_cast<std::uint8_t>(r.outbound_interface >> (56 - 8 * i));
      }
      out.bytes(r.packet_hash);
      out.bytes(interfaces);
      out.string(r.recorded_at);
    }
    return out.finish();
  });
}

// The node keeps no tunnels.

ByteBuffer wendril_fn_func_routing_tunnels(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(mesh, reach_mesh());
    (void)mesh->tunnels();
    return empty_sequence();
  });
}

ByteBuffer wendril_fn_func_routing_transport_id(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(mesh, reach_mesh());
    const auto id = mesh->transport_identity_hash();
    Writer out;
    out.bytes(id);
    return out.finish();
  });
}

std::uint64_t wendril_fn_func_routing_transport_uptime(CallStatus* status) {
  return guarded<std::uint64_t>(status, [&]() -> CallResult<std::uint64_t> {
    C_ABI_TRY(mesh, reach_mesh());
    return mesh->uptime_seconds();
  });
}

void wendril_fn_func_routing_blackhole_add(ByteBuffer identity_arg, ByteBuffer until_arg, ByteBuffer reason_arg,
                                           CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_identity(identity_arg), a_until(until_arg), a_reason(reason_arg);
    C_ABI_TRY(identity, lift_bytes("identity_hash", a_identity));
    C_ABI_TRY(until, lift("until", a_until, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(reason, lift("reason", a_reason, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    return routed(block(*w, mesh->blackhole_add(std::move(identity), std::move(until), std::move(reason))));
  });
}

ByteBuffer wendril_fn_func_routing_blackhole_list(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    C_ABI_TRY(rules, routed(block(*w, mesh->blackhole_list())));
    Writer out;
    out.length(rules.size());
    for (const auto& r : rules) {
      out.bytes(r.identity_hash);
      out.optional_string(r.until);
      out.optional_string(r.reason);
      out.string(r.added_at);
      out.u64(r.hits);
    }
    return out.finish();
  });
}

void wendril_fn_func_routing_blackhole_remove(ByteBuffer identity_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_identity(identity_arg);
    C_ABI_TRY(identity, lift_bytes("identity_hash", a_identity));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    return routed(block(*w, mesh->blackhole_remove(std::move(identity))));
  });
}

std::uint64_t wendril_fn_func_routing_blackhole_prune_expired(CallStatus* status) {
  return guarded<std::uint64_t>(status, [&]() -> CallResult<std::uint64_t> {
    C_ABI_TRY(w, reach());
    C_ABI_TRY(mesh, mesh_of(*w));
    return routed(block(*w, mesh->blackhole_prune_expired()));
  });
}

}  // extern "C"
