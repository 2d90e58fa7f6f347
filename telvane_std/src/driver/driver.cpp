#include "driver_core.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "crypto/sha.hpp"
#include "telvane_core/link/link.hpp"
#include "telvane_core/transport/interface_sends.hpp"
#include "telvane_std/config/interface_settings.hpp"
#include "telvane_std/interfaces/auto_interface.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/interfaces/local.hpp"
#include "telvane_std/interfaces/tcp.hpp"
#include "telvane_std/interfaces/udp.hpp"
#include "telvane_std/node/probe_responder.hpp"
#include "telvane_std/rpc/core_rpc_node.hpp"
#include "telvane_std/rpc/server.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace telvane_std::driver {

namespace {
constexpr std::string_view kLog = "telvane_std::driver";
constexpr std::uint32_t kPacingReferenceLength = 500;
constexpr auto kMaxTickDelay = std::chrono::milliseconds(1000);

Error config_error(std::string text) { return Error(error::Config{std::move(text)}); }

telvane_core::MonotonicInstant mesh_now() { return telvane_core::at_ms(interfaces::mesh_clock_ms()); }

// The node checks received frames through this; the settings stay the ones
// dispatch applies to outgoing frames.
class IfacCheckOf final : public telvane_core::transport::IfacCheck {
 public:
  explicit IfacCheckOf(telvane_core::ifac::IfacConfig config) : config_(std::move(config)) {}
  std::optional<Bytes> verify(telvane_core::ByteView frame) const override {
    auto plain = config_.verify(frame);
    if (!plain) return std::nullopt;
    return std::move(*plain);
  }

 private:
  telvane_core::ifac::IfacConfig config_;
};
}  // namespace

// ---- EventQueue ----

bool EventQueue::push(NodeEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || events_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

std::optional<NodeEvent> EventQueue::pop_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, bound, [&] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  NodeEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- helpers ----

Result<std::optional<telvane_core::ifac::IfacConfig>> ifac_config_for(const config::InterfaceConfig& entry) {
  auto settings = config::ifac_settings(entry);
  if (!settings) {
    VLOG_WARN(kLog, "Failed to create IFAC config: {}", settings.error().message());
    return tl::unexpected(config_error(settings.error().message()));
  }
  return std::move(*settings);
}

std::optional<std::size_t> link_mdu_of(std::uint32_t mtu) {
  if (mtu < 84) return std::nullopt;
  return telvane_core::link::link_mdu(mtu);
}

// ---- start ----

Result<std::vector<InterfaceHandle>> Driver::Core::start_interfaces() {
  std::vector<InterfaceHandle> started_handles;
  if (share_instance && connect_to_shared_instance)
    return tl::unexpected(config_error("cannot both share_instance and connect_to_shared_instance"));
  if (connect_to_shared_instance) {
    VLOG_INFO(kLog, "Shared instance client mode — skipping config interfaces");
    const InterfaceId id = next_id->fetch_add(1);
    auto handle = interfaces::local::connect(*runtime, id, *connect_to_shared_instance);
    if (!handle) return tl::unexpected(config_error(handle.error().message()));
    VLOG_INFO(kLog, "Connected to shared instance '{}'", *connect_to_shared_instance);
    started_handles.push_back(std::move(*handle));
    return started_handles;
  }
  for (std::size_t i = 0; i < interface_configs.size(); ++i) {
    const auto& entry = interface_configs[i];
    if (!entry.enabled) continue;
    const InterfaceId id = i;
    if (!config::is_supported_type(entry.type)) {
      VLOG_WARN(kLog, "Unknown interface type: {}", entry.type);
      continue;
    }
    if (auto checked = config::check_interface(entry); !checked)
      return tl::unexpected(config_error(checked.error().message()));
    auto ifac = ifac_config_for(entry);
    if (!ifac) return tl::unexpected(ifac.error());
    if (*ifac) VLOG_INFO(kLog, "IFAC enabled on interface {} (size={})", id, (*ifac)->size());
    std::optional<InterfaceHandle> handle;
    if (entry.type == "TCPServerInterface") {
      auto listen = interfaces::tcp::parse_listen_address(entry.listen_ip.value_or("0.0.0.0"), *entry.listen_port);
      if (!listen) return tl::unexpected(config_error(listen.error().message()));
      auto served = interfaces::tcp::start_server(*runtime, *listen, next_id, new_connections,
                                                  entry.buffer_size.value_or(interfaces::tcp::kDefaultBufferSize),
                                                  corrupt_one_in, *ifac, strand);
      if (!served) return tl::unexpected(config_error(served.error().message()));
    } else if (entry.type == "TCPClientInterface") {
      const std::string target_text = fmt::format("{}:{}", *entry.target_host, *entry.target_port);
      asio::io_context resolver_context;
      asio::ip::tcp::resolver resolver(resolver_context);
      boost::system::error_code ec;
      const auto results = resolver.resolve(*entry.target_host, std::to_string(*entry.target_port), ec);
      if (ec) return tl::unexpected(config_error(fmt::format("cannot resolve {}: {}", target_text, ec.message())));
      if (results.empty()) return tl::unexpected(config_error(fmt::format("no addresses for {}", target_text)));
      interfaces::tcp::TcpClientConfig client;
      client.corrupt_one_in = corrupt_one_in;
      client.max_reconnect_tries = entry.max_reconnect_tries;
      client.name = fmt::format("tcp_client_{}", id);
      client.reconnect_interval = std::chrono::seconds(entry.reconnect_interval_secs.value_or(5));
      client.target = results.begin()->endpoint();
      client.id = id;
      client.buffer_size = std::max<std::uint64_t>(1, entry.buffer_size.value_or(interfaces::tcp::kDefaultBufferSize));
      client.reconnect_notify = reconnects;
      client.task_strand = strand;
      VLOG_INFO(kLog, "TCP client interface for {} (reconnect enabled)",
                interfaces::tcp::socket_address_text(client.target));
      handle = interfaces::tcp::spawn_client(*runtime, std::move(client));
    } else if (entry.type == "UDPInterface") {
      boost::system::error_code ec;
      const auto listen_ip = asio::ip::make_address(entry.listen_ip.value_or("0.0.0.0"), ec);
      if (ec)
        return tl::unexpected(config_error(fmt::format("UDPInterface invalid listen address: {}:{}",
                                                       entry.listen_ip.value_or("0.0.0.0"), *entry.listen_port)));
      const auto forward_ip = asio::ip::make_address(*entry.forward_ip, ec);
      if (ec)
        return tl::unexpected(config_error(
            fmt::format("UDPInterface invalid forward address: {}:{}", *entry.forward_ip, *entry.forward_port)));
      const asio::ip::udp::endpoint listen(listen_ip, *entry.listen_port);
      const asio::ip::udp::endpoint forward(forward_ip, *entry.forward_port);
      auto udp = interfaces::udp::start(*runtime, id, fmt::format("udp_{}", id), listen, forward);
      if (!udp) return tl::unexpected(config_error(udp.error().message()));
      VLOG_INFO(kLog, "UDP interface listening on {}:{}, forwarding to {}:{}", listen.address().to_string(),
                listen.port(), forward.address().to_string(), forward.port());
      handle = std::move(*udp);
    } else if (entry.type == "AutoInterface") {
      interfaces::auto_interface::AutoInterfaceSettings settings;
      if (entry.group_id) settings.group_id = *entry.group_id;
      if (entry.discovery_scope) settings.discovery_scope = *entry.discovery_scope;
      settings.devices = entry.devices;
      settings.ignored_devices = entry.ignored_devices;
      if (entry.discovery_port) settings.discovery_port = *entry.discovery_port;
      if (entry.data_port) settings.data_port = *entry.data_port;
      settings.multicast_loopback = entry.multicast_loopback.value_or(false);
      VLOG_INFO(kLog, "AutoInterface: starting orchestrator");
      auto_peers = interfaces::auto_interface::spawn_orchestrator(*runtime, next_id, new_connections, settings);
    } else if (entry.type == "SerialInterface") {
      auto settings = config::serial_settings(entry, id);
      if (!settings) return tl::unexpected(config_error(settings.error().message()));
      settings->reconnect_tx = reconnects;
      const auto port = settings->port;
      const auto speed = settings->speed;
      auto serial = interfaces::serial::spawn(*runtime, std::move(*settings));
      if (!serial) return tl::unexpected(config_error(serial.error().message()));
      VLOG_INFO(kLog, "Serial interface on {} (speed={} baud)", port, speed);
      handle = std::move(*serial);
    } else if (entry.type == "LoRaNodeInterface") {
      auto settings = config::loranode_settings(entry, id);
      if (!settings) return tl::unexpected(config_error(settings.error().message()));
      settings->reconnect_tx = reconnects;
      VLOG_INFO(kLog, "LoRaNode interface on {} (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm)", *entry.port,
                *entry.frequency, *entry.spreading_factor, *entry.bandwidth, *entry.coding_rate,
                entry.tx_power.value_or(0));
      auto radio = interfaces::loranode::spawn(*runtime, std::move(*settings));
      if (!radio) return tl::unexpected(config_error(radio.error().message()));
      handle = std::move(*radio);
    }
    if (handle) {
      if (*ifac) handle->ifac() = **ifac;
      if (handle->bitrate()) VLOG_INFO(kLog, "Interface {} bitrate: {} bps", handle->name(), *handle->bitrate());
      started_handles.push_back(std::move(*handle));
    }
  }
  return started_handles;
}

Result<void> Driver::Core::start_shared_instance() {
  if (auto served = interfaces::local::start_server(*runtime, *share_instance, next_id, new_connections); !served)
    return tl::unexpected(config_error(served.error().message()));
  rpc::AuthKey key{};
  {
    std::lock_guard lock(*node_mutex);
    auto secret = node->transport().identity().private_key_bytes();
    if (!secret) {
      VLOG_WARN(kLog, "Cannot derive RPC authkey (no private key: {}), RPC server disabled", secret.error().message());
      return {};
    }
    const auto digest = crypto::sha256(std::span<const std::uint8_t>(secret->view()));
    std::copy(digest.begin(), digest.end(), key.begin());
  }
  rpc::RpcServerContext context;
  context.node_mutex = node_mutex;
  rpc::CoreRpcNodeOptions options;
  options.clock = [] { return interfaces::mesh_clock_ms(); };
  options.probe_responder = probe;
  context.node = rpc::make_core_rpc_node(*node, std::move(options));
  context.auth_key = common::Secret<rpc::AuthKey>(key);
  context.started_at = started_at;
  context.interface_counters = counters_table;
  context.interface_status = status_table;
  if (auto_peers)
    context.auto_interface_peers = [peers = auto_peers] { return static_cast<std::size_t>(peers->load()); };
  auto server = rpc::listen(*runtime, *share_instance, std::move(context));
  if (!server) {
    VLOG_WARN(kLog, "Failed to start RPC server: {}", server.error().message());
    return {};
  }
  rpc_server = std::move(*server);
  return {};
}

// ---- the loop and its feeders ----

common::Task<void> Driver::Core::reader(std::shared_ptr<Core> self, std::shared_ptr<InterfaceHandle> handle) {
  using Polled = InterfaceHandle::Polled;
  for (;;) {
    auto packet = co_await handle->receive();
    if (self->inbox.size() >= kInboxCapacity) {
      ++self->readers_waiting_room;
      while (self->inbox.size() >= kInboxCapacity && !self->stop_requested.load()) {
        self->room_timer->expires_at(asio::steady_timer::time_point::max());
        co_await self->room_timer->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      --self->readers_waiting_room;
    }
    bool gone = !packet;
    self->inbox.push_back(Received{handle->id(), std::move(packet)});
    // What the interface delivered meanwhile comes along without a wait of
    // its own, so that the loop takes a burst in one go and the interface
    // writers see its sends together.
    while (!gone && self->inbox.size() < kInboxCapacity) {
      Polled more = handle->try_receive();
      if (more.state == Polled::State::nothing_yet) break;
      gone = more.state == Polled::State::ended;
      self->inbox.push_back(Received{handle->id(), gone ? std::nullopt : std::optional<Bytes>(std::move(more.packet))});
    }
    self->wake();
    if (gone) co_return;
  }
}

common::Task<void> Driver::Core::arrivals(std::shared_ptr<Core> self) {
  while (auto handle = co_await self->new_connections->pop()) {
    while (self->arrived.size() >= kNewConnectionCapacity && !self->stop_requested.load()) {
      self->room_timer->expires_at(asio::steady_timer::time_point::max());
      co_await self->room_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    self->arrived.push_back(std::move(*handle));
    self->wake();
  }
}

common::Task<void> Driver::Core::reconnect_notices(std::shared_ptr<Core> self) {
  while (auto id = co_await self->reconnects->pop()) {
    if (self->reconnected.size() < kReconnectCapacity) self->reconnected.push_back(*id);
    self->wake();
  }
}

common::Task<void> Driver::Core::traffic_sampler(std::shared_ptr<Core> self) {
  self->sampler_timer = std::make_unique<asio::steady_timer>(*self->strand);
  auto& timer = *self->sampler_timer;
  while (!self->stop_requested.load()) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->stop_requested.load()) break;
    std::lock_guard lock(self->counters_table->mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, counters] : self->counters_table->entries) counters->sample(now);
  }
}

void Driver::Core::register_handle(InterfaceHandle handle, bool reannounce) {
  const InterfaceId id = handle.id();
  VLOG_INFO(kLog, "New connection: {} ({})", handle.name(), id);
  {
    std::lock_guard lock(*node_mutex);
    node->set_interface_name(id, handle.name());
    if (handle.hw_mtu()) node->set_interface_hw_mtu(id, *handle.hw_mtu());
    if (handle.is_local_client()) node->transport().add_local_client_interface(id);
    if (handle.ifac()) node->transport().set_interface_ifac(id, std::make_shared<IfacCheckOf>(*handle.ifac()));
    const auto now_ms = interfaces::mesh_clock_ms();
    node->transport().set_interface_ready_at(id, handle.ready_at_ms(kPacingReferenceLength, now_ms));
    if (const auto airtime = handle.reference_airtime_ms()) node->transport().set_interface_airtime(id, *airtime);
  }
  if (handle.ifac()) ifac_snapshot.insert_or_assign(id, *handle.ifac());
  {
    std::lock_guard lock(counters_table->mutex);
    counters_table->entries[id] = handle.counters();
  }
  {
    std::lock_guard lock(status_table->mutex);
    status_table->entries[id] = true;
  }
  const bool local_client = handle.is_local_client();
  auto shared = std::make_shared<InterfaceHandle>(std::move(handle));
  handles.push_back(shared);
  handles_changed();
  // A stream interface whose task runs on this strand hands its packets
  // over as it reads them and takes sends straight into its writes; the
  // reader then carries only what came before and the interface's end.
  shared->attach_direct(*strand, [weak = weak_from_this(), raw = shared.get()](std::span<Bytes> packets) {
    const auto core = weak.lock();
    return core ? core->take_direct(*raw, packets) : std::size_t{0};
  });
  spawn_on_strand(reader(shared_from_this(), shared), "mesh interface reader " + shared->name());
  if (reannounce && !local_client) dispatch(loop_call([](auto& n) { return n.reannounce_on_interface(mesh_now()); }));
}

void Driver::Core::interface_gone(InterfaceId id) {
  // A peer's connection ending is its peer's going (a process that ends
  // closes it): the client that dialled it says, at WARN, when a peer it
  // reaches is down.
  VLOG_INFO(kLog, "Interface {} ({}) disconnected", id, interface_name(id));
  dispatch(loop_call([&](auto& n) { return n.handle_interface_down(id, mesh_now()); }));
  retry_queues.erase(id);
  std::erase_if(handles, [&](const auto& h) { return h->id() == id; });
  handles_changed();
  {
    std::lock_guard lock(counters_table->mutex);
    counters_table->entries.erase(id);
  }
  std::lock_guard lock(status_table->mutex);
  status_table->entries.erase(id);
}

void Driver::Core::flush_retry_queues(std::uint64_t now_ms) {
  for (auto& [id, queue] : retry_queues) {
    if (queue.empty()) continue;
    const auto handle = handle_of(id);
    if (!handle) {
      queue.clear();
      continue;
    }
    while (!queue.empty()) {
      const auto length = static_cast<std::uint32_t>(queue.front().size());
      if (handle->ready_at_ms(length, now_ms) > now_ms) break;
      auto sent = send_to(*handle, std::move(queue.front()), true);
      if (sent) {
        queue.pop_front();
      } else if (sent.error().is<interfaces::interface_error::Disconnected>()) {
        queue.clear();
      } else {
        break;
      }
    }
  }
}

std::optional<std::uint64_t> Driver::Core::next_retry_deadline(std::uint64_t now_ms) const {
  std::optional<std::uint64_t> earliest;
  for (const auto& [id, queue] : retry_queues) {
    if (queue.empty()) continue;
    const auto handle = handle_of(id);
    if (!handle) continue;
    const auto at = handle->ready_at_ms(static_cast<std::uint32_t>(queue.front().size()), now_ms);
    if (at <= now_ms) return std::nullopt;
    earliest = earliest ? std::min(*earliest, at) : at;
  }
  return earliest;
}

void Driver::Core::update_interface_pacing(std::uint64_t now_ms) {
  // Only an airtime budget moves an interface's ready time: any other
  // interface is ready at every instant, which the value written when it was
  // registered already says.
  if (paced.empty()) return;
  std::lock_guard lock(*node_mutex);
  for (const auto& h : paced) {
    node->transport().set_interface_ready_at(h->id(), h->ready_at_ms(kPacingReferenceLength, now_ms));
    if (const auto airtime = h->reference_airtime_ms()) node->transport().set_interface_airtime(h->id(), *airtime);
  }
}

void Driver::Core::handles_changed() {
  targets.clear();
  paced.clear();
  for (const auto& h : handles) {
    targets.push_back({h->id(), h->name()});
    if (h->has_airtime_budget()) paced.push_back(h);
  }
  handle_count.store(handles.size());
}

void Driver::Core::dispatch(NodeOutput output) {
  // The clock matters only to queued packets and airtime budgets.
  const std::uint64_t now_ms = retry_queues.empty() && paced.empty() ? 0 : interfaces::mesh_clock_ms();
  if (!retry_queues.empty()) flush_retry_queues(now_ms);
  auto sends = telvane_core::transport::take_interface_sends(output.actions, targets, ifac_snapshot);
  for (auto& send : sends) {
    const auto handle = handle_of(send.interface);
    if (!handle) continue;
    // Offered even when the interface has a queue: the flush above gave the
    // queue its turn, and what its head waits for (the airtime of a larger
    // packet, say) may not hold this one back.
    auto sent = send_to(*handle, std::move(send.data), send.high_priority);
    if (sent) continue;
    if (sent.error().is<interfaces::interface_error::Disconnected>()) {
      VLOG_WARN(kLog, "Interface {} disconnected during dispatch", send.interface);
      continue;
    }
    VLOG_TRACE(kLog, "Interface {} buffer full", send.interface);
    if (!send.high_priority) continue;
    auto& queue = retry_queues[send.interface];
    if (queue.size() >= kRetryQueueCapacity) {
      queue.pop_front();
      retry_dropped.fetch_add(1, std::memory_order_relaxed);
      VLOG_WARN(kLog, "Retry queue full for iface {}, dropping oldest packet", send.interface);
    }
    queue.push_back(std::move(send.data));
    retry_queued.fetch_add(1, std::memory_order_relaxed);
    if (queue.size() == kRetryQueueWarnDepth && !depth_warned.contains(send.interface)) {
      VLOG_WARN(kLog, {{"iface", send.interface}, {"depth", queue.size()}},
                "retry queue depth high, first-order backpressure may be mis-tuned");
      depth_warned.insert(send.interface);
    }
    auto& max_depth = retry_max_depth[send.interface];
    if (queue.size() > max_depth) {
      max_depth = queue.size();
      VLOG_INFO(kLog, {{"iface", send.interface}, {"max_depth", max_depth}}, "retry_queue max depth increased");
    }
  }
  flush_staged();
  std::erase_if(retry_queues, [](const auto& entry) { return entry.second.empty(); });
  std::erase_if(depth_warned, [&](InterfaceId id) {
    const auto it = retry_queues.find(id);
    return it == retry_queues.end() || it->second.size() < kRetryQueueWarnDepth;
  });
  update_interface_pacing(now_ms);
  if (probe) node::drop_probe_events(output.events, *probe);
  for (auto& event : output.events) {
    if (const auto* established = std::get_if<telvane_core::node::event::LinkEstablished>(&event))
      VLOG_DEBUG(kLog, "Link established: {}", common::hex_encode(established->link_id.bytes));
    if (events && events_started.load(std::memory_order_acquire)) events->push(std::move(event));
  }
}

void Driver::Core::flush_staged() {
  for (InterfaceHandle* handle : to_flush) handle->flush();
  to_flush.clear();
}

void Driver::Core::run_burst() {
  using Clock = std::chrono::steady_clock;
  for (const auto& frame : burst_frames)
    VLOG_DEBUG(kLog, "driver: received {} bytes from iface {} ({})", frame.raw.size(), frame.iface,
               interface_name(frame.iface));
  packets_in.fetch_add(burst_frames.size(), std::memory_order_relaxed);
  // One clock reading serves the node and the tick: handling a burst
  // takes far less than the clock's millisecond.
  const auto at = Clock::now();
  const std::uint64_t at_ms = interfaces::mesh_clock_ms_at(at);
  auto out = loop_call([&](auto& n) { return n.handle_packets(burst_frames, telvane_core::at_ms(at_ms)); });
  burst_frames.clear();
  if (out.next_deadline) {
    const auto deadline = telvane_core::to_ms(*out.next_deadline);
    const auto d = deadline > at_ms ? deadline - at_ms : 0;
    const auto due = at + std::chrono::milliseconds(d);
    if (due < next_tick) {
      next_tick = due;
      wake();  // the loop may be waiting for a later time
    }
  }
  dispatch(std::move(out));
}

void Driver::Core::handle_inbox() {
  // A burst is taken together, up to a bound, so that the sends it makes
  // leave in few writes; the other sources still come between two bursts.
  // Its packets go through the node in one call and their sends out in one
  // dispatch, the node and the interfaces seeing them in the order they
  // came. An interface's end is handled in its place among them. While an
  // airtime budget paces an interface, the node must see what each packet's
  // sends took from it before the next packet, so packets go one at a time.
  std::size_t taken = 0;
  while (taken < kInboxBatch && !inbox.empty()) {
    if (!inbox.front().packet) {
      const InterfaceId gone = inbox.front().id;
      inbox.pop_front();
      ++taken;
      interface_gone(gone);
      continue;
    }
    const std::size_t limit = paced.empty() ? kInboxBatch : 1;
    burst.clear();
    burst_frames.clear();
    while (taken < kInboxBatch && burst.size() < limit && !inbox.empty() && inbox.front().packet) {
      burst.push_back(std::move(inbox.front()));
      inbox.pop_front();
      ++taken;
    }
    for (const Received& item : burst) burst_frames.push_back({item.id, telvane_core::ByteView(*item.packet)});
    run_burst();
  }
  burst_frames.clear();
  burst.clear();
}

std::size_t Driver::Core::take_direct(InterfaceHandle& handle, std::span<Bytes> packets) {
  // What the interface put into its channel before goes first, and so does
  // all that waits in the inbox: then these wait there too, behind it, as
  // they do when a reader holds a packet waiting for room.
  if (readers_waiting_room > 0) return 0;
  while (inbox.size() < kInboxCapacity) {
    auto polled = handle.try_receive();
    if (polled.state != InterfaceHandle::Polled::State::packet) break;
    inbox.push_back(Received{handle.id(), std::move(polled.packet)});
  }
  if (!inbox.empty()) {
    std::size_t taken = 0;
    while (taken < packets.size() && inbox.size() < kInboxCapacity)
      inbox.push_back(Received{handle.id(), std::move(packets[taken++])});
    wake();
    return taken;
  }
  // Nothing before them: into the node now, in the same bursts the inbox
  // makes (one packet at a time while an airtime budget paces an interface).
  const InterfaceId id = handle.id();
  for (std::size_t at = 0; at < packets.size();) {
    const std::size_t limit = paced.empty() ? kInboxBatch : 1;
    burst_frames.clear();
    for (; at < packets.size() && burst_frames.size() < limit; ++at)
      burst_frames.push_back({id, telvane_core::ByteView(packets[at])});
    run_burst();
  }
  return packets.size();
}

common::Task<void> Driver::Core::loop(std::shared_ptr<Core> self, std::vector<InterfaceHandle> initial) {
  // The runtime's shutdown cancels the loop in one of its waits; what it
  // leaves is cleaned up then too. A frame a stopped runtime never resumes
  // again goes with the runtime, cleanup unrun: nothing is left to serve.
  try {
    co_await run_loop(self, std::move(initial));
  } catch (...) {
    end_loop();
    throw;
  }
  end_loop();
}

common::Task<void> Driver::Core::run_loop(std::shared_ptr<Core> self, std::vector<InterfaceHandle> initial) {
  using Clock = std::chrono::steady_clock;
  wake_timer = std::make_unique<asio::steady_timer>(*strand);
  room_timer = std::make_unique<asio::steady_timer>(*strand);
  for (auto& handle : initial) register_handle(std::move(handle), false);
  initial.clear();
  spawn_on_strand(arrivals(self), "mesh new interfaces");
  spawn_on_strand(reconnect_notices(self), "mesh reconnects");

  next_tick = Clock::now();
  auto next_flush = Clock::now() + std::chrono::seconds(flush_interval_secs);
  // A tick whose output asks again for a time already past made no progress;
  // the wait before the next doubles then, up to a second, so the loop never
  // spins on a deadline the node keeps reporting.
  std::chrono::milliseconds stale_delay{1};
  std::optional<Clock::time_point> retry_at;
  std::size_t rotation = 0;
  int idle_passes = 0;

  auto recompute_retry = [&] {
    if (retry_queues.empty()) {
      retry_at.reset();
      return;
    }
    const auto now_ms = interfaces::mesh_clock_ms();
    const auto at = next_retry_deadline(now_ms);
    retry_at = at ? std::optional(Clock::now() + std::chrono::milliseconds(*at - now_ms)) : std::nullopt;
  };

  while (!stop_requested.load()) {
    // One ready source per pass, starting at a rotating one so none starves.
    bool handled = false;
    const auto now = Clock::now();
    for (std::size_t k = 0; k < 6 && !handled; ++k) {
      switch ((rotation + k) % 6) {
        case 0:
          if (!inbox.empty()) {
            handle_inbox();
            room_timer->cancel();
            handled = true;
          }
          break;
        case 1: {
          std::optional<NodeOutput> out;
          {
            std::lock_guard lock(outputs_mutex);
            if (!outputs.empty()) {
              out = std::move(outputs.front());
              outputs.pop_front();
            }
          }
          if (out) {
            notify_room();
            dispatch(std::move(*out));
            handled = true;
          }
          break;
        }
        case 2:
          if (next_tick <= now) {
            std::uint64_t at_ms = 0;
            auto out = loop_call([&](auto& n) {
              auto o = n.tick(mesh_now());
              at_ms = interfaces::mesh_clock_ms();
              return o;
            });
            ticks.fetch_add(1, std::memory_order_relaxed);
            std::chrono::milliseconds delay = kMaxTickDelay;
            if (out.next_deadline) {
              const auto deadline = telvane_core::to_ms(*out.next_deadline);
              if (deadline > at_ms) {
                delay = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(deadline - at_ms), kMaxTickDelay);
                stale_delay = std::chrono::milliseconds(1);
              } else {
                delay = stale_delay;
                stale_delay = std::min(stale_delay * 2, std::chrono::milliseconds(kMaxTickDelay));
              }
            } else {
              stale_delay = std::chrono::milliseconds(1);
            }
            dispatch(std::move(out));
            next_tick = Clock::now() + delay;
            handled = true;
          }
          break;
        case 3:
          if (!arrived.empty()) {
            InterfaceHandle handle = std::move(arrived.front());
            arrived.pop_front();
            room_timer->cancel();
            register_handle(std::move(handle), true);
            handled = true;
          }
          break;
        case 4:
          if (!reconnected.empty()) {
            const InterfaceId id = reconnected.front();
            reconnected.pop_front();
            VLOG_INFO(kLog, "Interface {} reconnected, re-announcing destinations", id);
            if (const auto it = ifac_snapshot.find(id); it != ifac_snapshot.end()) {
              std::lock_guard lock(*node_mutex);
              node->transport().set_interface_ifac(id, std::make_shared<IfacCheckOf>(it->second));
            }
            // The links of the connection before ended with it at the other
            // end (its node closed them as its side went down, or started
            // again without them): closed here too, a send opens a new link
            // at once instead of waiting for a transfer on a dead one.
            if (const auto handle = handle_of(id); handle && handle->links_end_with_connection())
              dispatch(loop_call([&](auto& n) { return n.close_links_on(id, mesh_now()); }));
            dispatch(loop_call([](auto& n) { return n.reannounce_on_interface(mesh_now()); }));
            handled = true;
          }
          break;
        case 5:
          if (next_flush <= now) {
            locked([](auto& n) {
              n.storage().flush();
              return 0;
            });
            next_flush = Clock::now() + std::chrono::seconds(flush_interval_secs);
            handled = true;
          } else if (retry_at && *retry_at <= now) {
            const auto now_ms = interfaces::mesh_clock_ms();
            flush_retry_queues(now_ms);
            flush_staged();
            update_interface_pacing(now_ms);
            handled = true;
          }
          break;
      }
    }
    rotation = (rotation + 1) % 6;
    recompute_retry();
    if (handled) {
      idle_passes = 0;
      continue;
    }
    // Nothing ready: first let the readers whose packets have already come
    // run (they queue behind this), and arm the timer only when that brought
    // nothing. A busy stream then costs no timer per packet.
    if (idle_passes++ == 0) {
      co_await asio::post(*strand, asio::use_awaitable);
      continue;
    }
    idle_passes = 0;
    auto wake_at = std::min(next_tick, next_flush);
    if (retry_at) wake_at = std::min(wake_at, *retry_at);
    wake_timer->expires_at(wake_at);
    co_await wake_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    loop_wakeups.fetch_add(1, std::memory_order_relaxed);
  }

  VLOG_INFO(kLog, "Node shutdown requested");
}

void Driver::Core::end_loop() {
  // What the node learned outlives a stop, not only a flush interval: a
  // node started again finds the identities of the destinations it heard.
  locked([](auto& n) {
    n.storage().flush();
    return 0;
  });
  // Closing the handles ends the readers' waits and the interface tasks.
  for (auto& h : handles) h->close();
  handles.clear();
  handles_changed();
  inbox.clear();
  arrived.clear();
  if (room_timer) room_timer->cancel();
  if (sampler_timer) sampler_timer->cancel();
  new_connections->close();
  reconnects->close();
  if (rpc_server) rpc_server->close();
  running.store(false);
  {
    std::lock_guard lock(outputs_mutex);
    outputs.clear();
  }
  notify_room();
  if (events) events->close();
  {
    std::lock_guard lock(ended_mutex);
    ended = true;
  }
  ended_cv.notify_all();
}

// ---- Driver ----

Driver::Driver(std::shared_ptr<Core> core, std::shared_ptr<common::Runtime> runtime)
    : core_(std::move(core)), runtime_(std::move(runtime)) {}
Driver::Driver(Driver&&) noexcept = default;
Driver& Driver::operator=(Driver&& other) noexcept {
  if (this != &other) {
    Driver replaced(std::move(*this));  // shut down and let go of in the order ~Driver keeps
    core_ = std::move(other.core_);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}
Driver::~Driver() {
  if (!core_) return;
  shutdown();
  if (core_->own_runtime) runtime_->shutdown();
  // The core first: what still holds it is a task or handler the runtime
  // kept, and the runtime destroys those when it goes, the core with them.
  core_.reset();
  runtime_.reset();
}

Result<void> Driver::start() {
  auto& c = *core_;
  if (c.started.exchange(true)) return tl::unexpected(config_error("node already running"));
  c.strand.emplace(c.runtime->task_strand());
  c.next_id = std::make_shared<std::atomic<std::uint64_t>>(c.interface_configs.size());
  c.new_connections = std::make_shared<interfaces::HandleQueue>(c.runtime->executor(), kNewConnectionCapacity);
  c.reconnects = std::make_shared<interfaces::tcp::ReconnectQueue>(c.runtime->executor(), kReconnectCapacity);
  auto handles = c.start_interfaces();
  if (handles && c.share_instance) {
    if (auto shared = c.start_shared_instance(); !shared) handles = tl::unexpected(shared.error());
  }
  if (!handles) {
    c.new_connections->close();
    c.reconnects->close();
    return tl::unexpected(handles.error());
  }
  {
    VLOG_INFO(
        kLog, "Node started with {} interface(s), transport {}",
        std::count_if(c.interface_configs.begin(), c.interface_configs.end(), [](const auto& e) { return e.enabled; }),
        c.transport_enabled ? "enabled" : "disabled");
  }
  {
    std::lock_guard lock(c.ended_mutex);
    c.ended = false;
  }
  c.running.store(true);
  c.spawn_on_strand(c.traffic_sampler(core_), "mesh traffic counters");
  c.spawn_on_strand(c.loop(core_, std::move(*handles)), "mesh node loop");
  return {};
}

void Driver::shutdown() {
  auto& c = *core_;
  c.stop_requested.store(true);
  c.notify_room();
  c.wake_from_outside();
  if (c.room_timer && c.strand) asio::post(*c.strand, [core = core_] { core->room_timer->cancel(); });
  // On a worker of the runtime the loop runs on, waiting could hold the
  // very worker the loop needs; a stopped runtime runs the loop no more
  // (its frame, and the cleanup in it, go with the runtime). The loop ends
  // on its own either way. A lane thread of that runtime waits, so that a
  // caller who stops the node there (to free its ports) finds them free.
  if (c.runtime->on_worker_thread() || runtime_->stopped()) return;
  {
    std::unique_lock lock(c.ended_mutex);
    c.ended_cv.wait_for(lock, std::chrono::seconds(10), [&] { return c.ended; });
  }
  // The loop's end closed the queue the listeners push into; each closes its
  // socket as it sees that.
  if (c.new_connections) c.new_connections->wait_listeners_closed(std::chrono::seconds(10));
}

bool Driver::running() const { return core_->running.load(); }

Result<void> Driver::submit(NodeOutput output) {
  auto& c = *core_;
  {
    std::unique_lock lock(c.outputs_mutex);
    c.outputs_room.wait(lock, [&] {
      return !c.running.load() || c.stop_requested.load() || !c.outputs_full();
    });
    if (!c.running.load() || c.stop_requested.load()) return tl::unexpected(Error(error::NotRunning{}));
    c.outputs.push_back(std::move(output));
  }
  c.wake_from_outside();
  return {};
}

namespace {
// Waits in the awaiting task for room in the loop's channel, then calls
// `take` under the channel's lock while the room is there; "node event loop
// is not running" when the loop does not run.
template <class Take>
common::Task<Result<void>> take_room(std::shared_ptr<Driver::Core> core, Take take) {
  for (;;) {
    auto room = std::make_shared<common::Wakeup>();
    {
      std::lock_guard lock(core->outputs_mutex);
      if (!core->running.load() || core->stop_requested.load()) co_return tl::unexpected(Error(error::NotRunning{}));
      if (!core->outputs_full()) {
        take();
        co_return Result<void>{};
      }
      core->room_waiters.push_back(room);
    }
    co_await room->wait();
  }
}
}  // namespace

common::Task<Result<void>> Driver::submit_async(NodeOutput output) {
  auto core = core_;
  if (auto taken = co_await take_room(core, [&] { core->outputs.push_back(std::move(output)); }); !taken)
    co_return taken;
  core->wake_from_outside();
  co_return Result<void>{};
}

void Driver::with_node(const std::function<void(node::FileNode&)>& f) {
  core_->locked([&](auto& n) {
    f(n);
    return 0;
  });
}

Result<void> Driver::with_node_in_order(const std::function<std::optional<NodeOutput>(node::FileNode&)>& f) {
  if (auto placed = core_->take_place(); !placed) return placed;
  core_->settle_place(core_->queue_node_call(f));
  return {};
}

common::Task<Result<void>> Driver::with_node_in_order_async(
    std::function<std::optional<NodeOutput>(node::FileNode&)> f) {
  auto core = core_;
  if (auto taken = co_await take_room(core, [&] { ++core->reserved_outputs; }); !taken) co_return taken;
  core->settle_place(core->queue_node_call(f));
  co_return Result<void>{};
}

telvane_core::Hash16 Driver::transport_identity_hash() const {
  return core_->locked([](auto& n) { return n.transport().identity().hash(); });
}

std::uint64_t Driver::uptime_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - core_->started_at)
          .count());
}

std::optional<telvane_core::storage::PathEntry> Driver::path_to(const telvane_core::DestinationHash& dest) const {
  return core_->locked([&](auto& n) -> std::optional<telvane_core::storage::PathEntry> {
    const auto* entry = n.storage().get_path(dest);
    if (!entry) return std::nullopt;
    return *entry;
  });
}

std::vector<std::pair<telvane_core::DestinationHash, telvane_core::storage::PathEntry>> Driver::path_table() const {
  return core_->locked([](auto& n) { return n.storage().path_table_entries(); });
}

bool Driver::drop_path(const telvane_core::DestinationHash& dest) {
  return core_->locked([&](auto& n) { return n.storage().remove_path(dest).has_value(); });
}

std::size_t Driver::drop_all_via(const telvane_core::Hash16& next_hop) {
  return core_->locked([&](auto& n) {
    std::vector<telvane_core::DestinationHash> via;
    for (const auto& [dest, entry] : n.storage().path_table_entries())
      if (entry.next_hop && entry.next_hop->bytes == next_hop) via.push_back(dest);
    for (const auto& dest : via) n.storage().remove_path(dest);
    return via.size();
  });
}

std::vector<std::pair<telvane_core::DestinationHash, telvane_core::storage::AnnounceRateEntry>> Driver::rate_table()
    const {
  return core_->locked([](auto& n) { return n.storage().announce_rate_entries(); });
}

std::optional<std::uint32_t> Driver::link_mtu(const telvane_core::LinkId& link) const {
  return core_->locked([&](auto& n) -> std::optional<std::uint32_t> {
    const auto* l = n.find_link(link);
    if (!l) return std::nullopt;
    return l->mtu();
  });
}

std::optional<std::size_t> Driver::link_mdu(const telvane_core::LinkId& link) const {
  const auto mtu = link_mtu(link);
  if (!mtu) return std::nullopt;
  return link_mdu_of(*mtu);
}

std::optional<telvane_core::identity::Identity> Driver::link_remote_identity(const telvane_core::LinkId& link) const {
  return core_->locked([&](auto& n) -> std::optional<telvane_core::identity::Identity> {
    const auto* l = n.find_link(link);
    if (!l) return std::nullopt;
    return l->remote_identity();
  });
}

Result<void> Driver::set_resource_strategy(const telvane_core::LinkId& link,
                                           telvane_core::node::ResourceStrategy strategy) {
  const bool known = core_->locked([&](auto& n) {
    if (!n.find_link(link)) return false;
    n.set_resource_strategy(link, strategy);
    return true;
  });
  if (!known)
    return tl::unexpected(Error(error::Resource{
        telvane_core::resource::ResourceError(telvane_core::resource::resource_error::InvalidRequest{})}));
  return {};
}

void Driver::register_destination(telvane_core::destination::Destination destination) {
  core_->locked([&](auto& n) {
    n.register_destination(std::move(destination));
    return 0;
  });
}

std::shared_ptr<EventQueue> Driver::take_event_receiver() {
  core_->events_started.store(true, std::memory_order_release);
  std::lock_guard lock(core_->events_mutex);
  if (!core_->events || core_->events_taken) return nullptr;
  core_->events_taken = true;
  return core_->events;
}

// The controls: each makes its node call through with_node_in_order(_async),
// so that its output leaves in the order of the node calls; a refusal of
// the node's is kept in `refused` and answered after.
namespace {
auto announce_step(const telvane_core::DestinationHash& dest, const std::optional<telvane_core::Bytes>& app_data,
                   std::optional<telvane_core::destination::AnnounceError>& refused) {
  return [&dest, &app_data, &refused](node::FileNode& n) -> std::optional<NodeOutput> {
    auto announced =
        n.announce(dest, app_data ? std::optional(telvane_core::ByteView(*app_data)) : std::nullopt, mesh_now());
    if (!announced) {
      refused = announced.error();
      return std::nullopt;
    }
    return std::move(*announced);
  };
}

auto connect_step(const telvane_core::DestinationHash& dest, telvane_core::ByteView ed25519_public_key,
                  telvane_core::LinkId& link) {
  return [&dest, ed25519_public_key, &link](node::FileNode& n) -> std::optional<NodeOutput> {
    auto opened = n.open_link(dest, ed25519_public_key, mesh_now());
    link = opened.link_id;
    return std::move(opened.output);
  };
}

auto accept_link_step(const telvane_core::LinkId& link, std::optional<telvane_core::node::LinkError>& refused) {
  return [&link, &refused](node::FileNode& n) -> std::optional<NodeOutput> {
    auto accepted = n.accept_link(link, mesh_now());
    if (!accepted) {
      refused = accepted.error();
      return std::nullopt;
    }
    return std::move(*accepted);
  };
}

// Whether a resource on `link` goes compressed (when that makes it shorter):
// over a link whose interface has a known bitrate (a radio, a serial line),
// where each byte costs airtime. Over TCP, UDP and the other interfaces a
// byte costs next to nothing and bzip2 a great deal (about a millisecond of
// processor time for a 5 KB envelope at each end, most of a second for an
// 8 MiB one that does not shrink), so resources go as they are; a receiver
// takes either.
bool compresses_over(const telvane_core::node::Node& node, const telvane_core::LinkId& link) {
  return node.link_bitrate_bps(link).has_value();
}

// `advertised`, when given, hears the transfer's hash under the node lock,
// before its advertisement can leave.
auto advertise_step(const telvane_core::LinkId& link, telvane_core::ByteView data,
                    std::optional<telvane_core::ByteView> metadata,
                    const std::function<void(const telvane_core::resource::ResourceHash&)>* advertised,
                    telvane_core::resource::ResourceHash& hash,
                    std::optional<telvane_core::resource::ResourceError>& refused) {
  return [&link, data, metadata, advertised, &hash, &refused](node::FileNode& n) -> std::optional<NodeOutput> {
    auto made = n.advertise_resource(link, data, metadata, compresses_over(n, link), mesh_now());
    if (!made) {
      refused = made.error();
      return std::nullopt;
    }
    hash = made->resource_hash;
    if (advertised != nullptr && *advertised) (*advertised)(hash);
    return std::move(made->output);
  };
}
}  // namespace

Result<void> Driver::announce(const telvane_core::DestinationHash& dest, std::optional<telvane_core::Bytes> app_data) {
  std::optional<telvane_core::destination::AnnounceError> refused;
  if (auto queued = with_node_in_order(announce_step(dest, app_data, refused)); !queued) return queued;
  if (refused) return tl::unexpected(Error(error::Announce{*refused}));
  return {};
}

common::Task<Result<void>> Driver::announce_async(telvane_core::DestinationHash dest,
                                                  std::optional<telvane_core::Bytes> app_data) {
  std::optional<telvane_core::destination::AnnounceError> refused;
  if (auto queued = co_await with_node_in_order_async(announce_step(dest, app_data, refused)); !queued)
    co_return queued;
  if (refused) co_return tl::unexpected(Error(error::Announce{*refused}));
  co_return Result<void>{};
}

Result<telvane_core::LinkId> Driver::connect(const telvane_core::DestinationHash& dest,
                                             telvane_core::ByteView ed25519_public_key) {
  telvane_core::LinkId link{};
  if (auto queued = with_node_in_order(connect_step(dest, ed25519_public_key, link)); !queued)
    return tl::unexpected(queued.error());
  return link;
}

common::Task<Result<telvane_core::LinkId>> Driver::connect_async(telvane_core::DestinationHash dest,
                                                                 std::vector<std::uint8_t> ed25519_public_key) {
  telvane_core::LinkId link{};
  if (auto queued = co_await with_node_in_order_async(connect_step(dest, ed25519_public_key, link)); !queued)
    co_return tl::unexpected(queued.error());
  co_return link;
}

Result<void> Driver::accept_link(const telvane_core::LinkId& link) {
  std::optional<telvane_core::node::LinkError> refused;
  if (auto queued = with_node_in_order(accept_link_step(link, refused)); !queued) return queued;
  if (refused) return tl::unexpected(Error(error::Link{*refused}));
  return {};
}

common::Task<Result<void>> Driver::accept_link_async(telvane_core::LinkId link) {
  std::optional<telvane_core::node::LinkError> refused;
  if (auto queued = co_await with_node_in_order_async(accept_link_step(link, refused)); !queued) co_return queued;
  if (refused) co_return tl::unexpected(Error(error::Link{*refused}));
  co_return Result<void>{};
}

Result<telvane_core::resource::ResourceHash> Driver::advertise_resource(const telvane_core::LinkId& link,
                                                                        telvane_core::ByteView data) {
  telvane_core::resource::ResourceHash hash{};
  std::optional<telvane_core::resource::ResourceError> refused;
  if (auto queued = with_node_in_order(advertise_step(link, data, std::nullopt, nullptr, hash, refused)); !queued)
    return tl::unexpected(queued.error());
  if (refused) return tl::unexpected(Error(error::Resource{*refused}));
  return hash;
}

common::Task<Result<telvane_core::resource::ResourceHash>> Driver::advertise_resource_async(
    telvane_core::LinkId link, std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> metadata,
    std::function<void(const telvane_core::resource::ResourceHash&)> advertised) {
  telvane_core::resource::ResourceHash hash{};
  std::optional<telvane_core::resource::ResourceError> refused;
  const auto meta = metadata ? std::optional<telvane_core::ByteView>(*metadata) : std::nullopt;
  if (auto queued = co_await with_node_in_order_async(advertise_step(link, data, meta, &advertised, hash, refused));
      !queued)
    co_return tl::unexpected(queued.error());
  if (refused) co_return tl::unexpected(Error(error::Resource{*refused}));
  co_return hash;
}

const std::vector<config::InterfaceConfig>& Driver::interface_configs() const { return core_->interface_configs; }
const std::optional<std::string>& Driver::share_instance() const { return core_->share_instance; }
const std::optional<std::string>& Driver::connect_to_shared_instance() const {
  return core_->connect_to_shared_instance;
}
std::size_t Driver::flush_interval_secs() const { return core_->flush_interval_secs; }
std::size_t Driver::interface_count() const { return core_->handle_count.load(); }
DriverCounters Driver::counters() const {
  DriverCounters out;
  out.loop_wakeups = core_->loop_wakeups.load();
  out.ticks = core_->ticks.load();
  out.packets_in = core_->packets_in.load();
  out.retry_dropped = core_->retry_dropped.load();
  out.retry_queued = core_->retry_queued.load();
  if (core_->events) out.events_dropped = core_->events->dropped();
  return out;
}
std::optional<InterfaceTraffic> Driver::interface_traffic(telvane_core::InterfaceId id) const {
  std::lock_guard lock(core_->counters_table->mutex);
  auto it = core_->counters_table->entries.find(id);
  if (it == core_->counters_table->entries.end() || !it->second) return std::nullopt;
  return InterfaceTraffic{it->second->rx_bytes.load(std::memory_order_relaxed),
                          it->second->tx_bytes.load(std::memory_order_relaxed)};
}
bool Driver::rpc_running() const { return core_->rpc_server != nullptr; }
const std::shared_ptr<common::Runtime>& Driver::runtime() const { return runtime_; }

}  // namespace telvane_std::driver

VISTREL_FRAME_DELETE_WARNING_ON
