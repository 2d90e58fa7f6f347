// Construction of the mesh transport, its identity file and interface
// entries, and the queries over the running node.
#include "wendril/telvane/telvane_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "common/overloaded.hpp"
#include "common/owner_file.hpp"
#include "common/time.hpp"
#include "crypto/primitives.hpp"
#include "state.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/storage/identity_file.hpp"
#include "wendril/model/announce_attestation.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/telvane/identity_file.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::telvane {

namespace te = model::transport_error;
namespace fs = std::filesystem;
using telvane_core::DestinationHash;

std::string SocketAddress::to_string() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

std::string rfc3339(const common::UtcTime& t) { return common::format_rfc3339(t, common::ZoneSuffix::PlusZero); }

std::string routing_error::InvalidArgument::message() const { return fmt::format("invalid argument: {}", detail); }
std::string routing_error::Transport::message() const { return fmt::format("transport error: {}", detail); }
std::string RoutingError::message() const {
  return visit([](const auto& e) { return e.message(); });
}

TelvaneTransportConfig TelvaneTransportConfig::defaults(fs::path identity_path, std::string federation_key_id) {
  TelvaneTransportConfig c;
  c.identity_path = std::move(identity_path);
  c.federation_key_id = std::move(federation_key_id);
  return c;
}

// ---- identity file ----------------------------------------------------------

std::string identity_file_error::Unreadable::message() const {
  return fmt::format("read identity {}: {}", path, detail);
}
std::string identity_file_error::NotAnIdentity::message() const {
  return fmt::format("parse identity {}: {}", path, detail);
}
std::string IdentityFileError::message() const { return common::case_message(*this); }

common::Result<telvane_core::identity::Identity, IdentityFileError> load_or_create_transport_identity(
    const fs::path& path) {
  using Refused = tl::unexpected<IdentityFileError>;
  using identity_file_error::NotSaved;
  using identity_file_error::Unreadable;
  // A path that the system would cut at a NUL, or none at all (the
  // temporary file of a new identity would land in the working folder).
  const std::string& text = path.native();
  if (text.empty()) return Refused(identity_file_error::InvalidPath{"identity path is empty"});
  if (text.find('\0') != std::string::npos)
    return Refused(identity_file_error::InvalidPath{
        fmt::format("identity path {} holds a NUL byte", common::debug_quoted(text))});
  std::error_code ec;
  const bool present = fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  if (present) {
    // Read as the engine reads its seed files: an owner-only regular file
    // (never a FIFO, a device or a folder) of exactly the key's length.
    const std::string shown = common::clipped_echo(text);
    auto fd = common::open_owner_file(path, O_RDONLY, common::OwnerFileRule::private_secret);
    if (!fd) return Refused(Unreadable{shown, common::clipped_echo(fd.error().message())});
    std::vector<std::uint8_t> bytes(telvane_core::identity::kPrivateKeySize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Refused(Unreadable{shown, std::strerror(errno)});
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    auto identity = telvane_core::identity::Identity::from_private_key(bytes);
    crypto::secure_wipe(bytes);
    if (!identity) return Refused(identity_file_error::NotAnIdentity{shown, identity.error().message()});
    return std::move(*identity);
  }
  telvane_core::OsRandomSource random;
  auto identity = telvane_core::identity::Identity::generate(random);
  if (auto key = identity.private_key_bytes(); !key)
    return Refused(NotSaved{fmt::format("serialize identity: {}", key.error().message())});
  if (const auto dir = path.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Refused(NotSaved{fmt::format("create identity dir {}: {}", dir.string(), ec.message())});
  }
  // Owner-only from creation and renamed into place whole.
  if (auto saved = telvane_std::storage::save_identity_file(path, identity); !saved)
    return Refused(NotSaved{fmt::format("write identity {}: {}", path.string(), saved.error().message())});
  VLOG_INFO(kLog, {{"path", path.string()}}, "generated new Telvane transport identity");
  return identity;
}

// ---- interface entries ------------------------------------------------------

namespace {

struct Slots {
  std::optional<std::string> server;
  std::optional<std::string> client;
};

struct Applied {
  std::string name;
  std::string kind;
};

common::Result<Applied, std::string> apply_interface_config(telvane_std::driver::builder::NodeBuilder& builder,
                                                            const TelvaneInterface& entry, Slots& slots) {
  namespace ie = interface_entry;
  using R = common::Result<Applied, std::string>;
  return std::visit(
      common::Overloaded{
          [&](const ie::Auto& a) -> R {
            builder.add_auto_interface(a.group_id.value_or("telvane"), a.discovery_scope.value_or("link"), a.devices,
                                       a.ignored_devices, a.discovery_port.value_or(29716), a.data_port.value_or(42671),
                                       a.multicast_loopback.value_or(false));
            return Applied{"auto", "AutoInterface"};
          },
          [&](const ie::TcpServer& t) -> R {
            builder.add_tcp_server_interface(t.listen.host, t.listen.port);
            return Applied{fmt::format("tcp-server-{}", t.listen.to_string()), "TCPServerInterface"};
          },
          [&](const ie::TcpClient& t) -> R {
            builder.add_tcp_client_interface(t.target.host, t.target.port);
            return Applied{fmt::format("tcp-client-{}", t.target.to_string()), "TCPClientInterface"};
          },
          [&](const ie::Udp& u) -> R {
            builder.add_udp_interface(u.listen.host, u.listen.port, u.forward.host, u.forward.port);
            return Applied{fmt::format("udp-{}", u.listen.to_string()), "UDPInterface"};
          },
          [&](const ie::Local& l) -> R {
            if (l.server ? slots.client.has_value() : slots.server.has_value())
              return tl::unexpected(
                  std::string("Local interface conflict: transport is configured as both Local server and Local client "
                              "(mutually exclusive on one node)"));
            (l.server ? slots.server : slots.client) = l.instance_name;
            return Applied{fmt::format("local-{}-{}", l.server ? "server" : "client", l.instance_name),
                           "LocalInterface"};
          },
          [&](const ie::LoRaNode& l) -> R {
            return tl::unexpected(fmt::format(
                "LoRaNode interface (port={}, frequency={} MHz, spreading_factor={}, coding_rate={}, bandwidth={} "
                "kHz, tx_power={} dBm) cannot be added through the transport configuration yet; configure it in "
                "the mesh node's INI configuration file",
                l.port, l.frequency_mhz, l.spreading_factor, l.coding_rate, l.bandwidth_khz, l.tx_power_dbm));
          },
          [&](const ie::I2p&) -> R {
            return tl::unexpected(std::string(
                "I2P interface configured, but this build has no I2P runtime; use a TCP, UDP, Auto or Local "
                "interface"));
          },
      },
      entry);
}

fs::path storage_dir_of(const fs::path& identity_path) {
  const auto dir = identity_path.parent_path();
  if (dir.empty())
    return identity_path.has_filename() ? fs::path("telvane_storage") : fs::path(".") / "telvane_storage";
  return dir / "telvane_storage";
}

TransportError config_error(std::string text) { return TransportError(te::Config{std::move(text)}); }

// The announce carries the attestation, the key id in it, whole: a relay
// forwards it with its own 16-byte transport id in the header, and a packet
// over the mesh MTU is neither sent nor relayed. A transport whose announce
// would not fit could never be rooted by any peer, so it is refused here,
// naming the longest key id that fits with this epoch (the attestation's
// other members are of fixed length; the destination announces no ratchet).
std::optional<std::string> refuse_unannounceable(const model::AnnounceAttestation& att) {
  constexpr std::size_t kFixed = telvane_core::packet::kHeader2Size + telvane_core::destination::kAnnounceMinSize;
  constexpr std::size_t kMtu = telvane_core::packet::MTU;
  const std::size_t relayed = kFixed + att.encode().size();
  if (relayed <= kMtu) return std::nullopt;
  model::AnnounceAttestation without_id = att;
  without_id.federation_key_id.clear();
  const std::size_t rest = kFixed + without_id.encode().size();
  const std::size_t fits = rest < kMtu ? kMtu - rest : 0;
  const std::string& key_id = att.federation_key_id;
  return fmt::format(
      "federation key id {} ({} bytes) cannot be announced over the mesh: its announce would be {} bytes as a relay "
      "forwards it, over the {}-byte mesh packet; with local_epoch {} the longest key id that fits is {} bytes of "
      "plain ASCII (use a shorter local key id, or turn the mesh off for HTTPS only)",
      common::debug_quoted(key_id), key_id.size(), relayed, kMtu, att.epoch, fits);
}

}  // namespace

// ---- construction -----------------------------------------------------------

TelvaneTransport::State::~State() {
  if (driver) driver->shutdown();
  if (events) events->close();
}

TelvaneTransport::TelvaneTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
TelvaneTransport::~TelvaneTransport() = default;

common::Result<std::shared_ptr<TelvaneTransport>, TransportError> TelvaneTransport::create(
    TelvaneTransportConfig config, TelvaneAuth auth, std::shared_ptr<common::Runtime> runtime) {
  if (config.announce_interval <= std::chrono::milliseconds::zero())
    return tl::unexpected(config_error("announce_interval must be greater than zero"));
  if (config.upkeep_interval <= std::chrono::milliseconds::zero())
    return tl::unexpected(config_error("upkeep_interval must be greater than zero"));
  if (config.greeting_delay < std::chrono::milliseconds::zero())
    return tl::unexpected(config_error("greeting_delay must not be negative"));
  if (config.rooting_concurrency == 0) return tl::unexpected(config_error("rooting_concurrency must be at least 1"));
  if (config.max_rooted_peers == 0) return tl::unexpected(config_error("max_rooted_peers must be at least 1"));
  if (!runtime) return tl::unexpected(config_error("runtime not set"));

  auto identity = load_or_create_transport_identity(config.identity_path);
  if (!identity) return tl::unexpected(config_error(identity.error().message()));
  const auto public_key = identity->public_key_bytes();
  std::array<std::uint8_t, 32> ed25519{};
  std::copy(public_key.begin() + 32, public_key.end(), ed25519.begin());

  auto state = std::make_shared<State>();
  if (auth.signer) {
    // The attestation names the configured key id and epoch; the signer's
    // own key id is not used.
    auto bytes = model::AnnounceAttestation::signing_bytes(ed25519, config.federation_key_id, config.local_epoch);
    auto signature = auth.signer->sign_ed25519(bytes);
    if (!signature) return tl::unexpected(config_error(fmt::format("attestation sign: {}", signature.error())));
    model::AnnounceAttestation att;
    att.transport_identity_pubkey = common::base64_encode(ed25519);
    att.federation_key_id = config.federation_key_id;
    const auto federation_key = auth.signer->ed25519_public_key();
    att.federation_pubkey_ed25519_base64 = common::base64_encode(federation_key);
    att.epoch = config.local_epoch;
    att.signature = common::base64_encode(*signature);
    state->announce_app_data = att.encode();
    if (auto refused = refuse_unannounceable(att))
      return tl::unexpected(config_error(std::move(*refused)));
  } else {
    VLOG_WARN(kLog,
              "Telvane transport built without a federation signer; its announce carries no attestation and rooting "
              "peers will drop it");
  }

  // The node runs on the engine's runtime: one runtime per process.
  telvane_std::driver::builder::NodeBuilder builder;
  builder.runtime(runtime).identity(*identity).storage_path(storage_dir_of(config.identity_path)).enable_events(true);
  std::vector<InterfaceSpec> interfaces;
  auto add_interface_spec = [&](std::string name, std::string kind) {
    InterfaceSpec record;
    record.id = interfaces.size();
    record.name = std::move(name);
    record.kind = std::move(kind);
    interfaces.push_back(std::move(record));
  };
  if (!config.interfaces.empty()) {
    Slots slots;
    for (const auto& entry : config.interfaces) {
      auto applied = apply_interface_config(builder, entry, slots);
      if (!applied) return tl::unexpected(config_error(std::move(applied.error())));
      add_interface_spec(std::move(applied->name), std::move(applied->kind));
    }
    if (slots.server) builder.shared_instance_server(*slots.server);
    if (slots.client) builder.shared_instance_client(*slots.client);
  } else {
    builder.add_tcp_server_interface(config.listen_addr.host, config.listen_addr.port);
    add_interface_spec(fmt::format("tcp-server-{}", config.listen_addr.to_string()), "TCPServerInterface");
    for (const auto& peer : config.bootstrap_peers) {
      builder.add_tcp_client_interface(peer.host, peer.port);
      add_interface_spec(fmt::format("tcp-client-{}", peer.to_string()), "TCPClientInterface");
    }
  }
  auto driver = builder.build();
  if (!driver) return tl::unexpected(config_error(fmt::format("telvane node build: {}", driver.error().message())));
  state->driver = std::make_shared<telvane_std::driver::Driver>(std::move(*driver));

  auto destination = telvane_core::destination::Destination::create(*identity, telvane_core::destination::Direction::In,
                                                                    telvane_core::packet::DestinationType::Single,
                                                                    kAppName, local_aspects());
  if (!destination)
    return tl::unexpected(config_error(fmt::format("destination build: {}", destination.error().message())));
  state->destination_hash = destination->hash().bytes;
  // Every announce of the destination carries the attestation, those the
  // node makes on its own too (on a connection that came up, in answer to a
  // path request): a peer that reconnects after a restart, or asks for the
  // path, roots this side from them instead of waiting for its next
  // periodic announce.
  if (state->announce_app_data)
    destination->announce_app_data.assign(state->announce_app_data->begin(), state->announce_app_data->end());
  state->driver->register_destination(std::move(*destination));
  state->events = state->driver->take_event_receiver();
  if (!state->events) return tl::unexpected(config_error("event receiver unavailable"));
  if (auto started = state->driver->start(); !started)
    return tl::unexpected(config_error(fmt::format("telvane node start: {}", started.error().message())));
  VLOG_INFO(kLog, {{"addr", config.listen_addr.to_string()}, {"dest", hex_lower(state->destination_hash)}},
            "Telvane transport node started");

  state->config = std::move(config);
  state->identity.emplace(std::move(*identity));
  std::copy(public_key.begin(), public_key.end(), state->public_key.begin());
  state->interface_specs = std::move(interfaces);
  state->hybrid_policy = auth.hybrid_policy;
  state->directory_resolver = std::move(auth.directory_resolver);
  state->rooting_directory = std::move(auth.rooting_directory);
  state->blackhole_rules = std::move(auth.blackhole_rules);
  state->network_events = std::move(auth.network_events);
  state->event_lane = runtime->make_lane("mesh-ev", common::LaneOptions{.threads = 1, .queue_capacity = 4});
  state->runtime = std::move(runtime);
  state->started_at = std::chrono::steady_clock::now();
  return std::make_shared<TelvaneTransport>(std::move(state));
}

// ---- plain accessors --------------------------------------------------------

const Hash16& TelvaneTransport::destination_hash() const noexcept { return state_->destination_hash; }
const std::array<std::uint8_t, 64>& TelvaneTransport::transport_public_key() const noexcept {
  return state_->public_key;
}
Hash16 TelvaneTransport::transport_identity_hash() const { return state_->driver->transport_identity_hash(); }
const std::optional<std::string>& TelvaneTransport::announce_app_data() const noexcept {
  return state_->announce_app_data;
}
std::uint64_t TelvaneTransport::uptime_seconds() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state_->started_at).count());
}
const std::shared_ptr<telvane_std::driver::Driver>& TelvaneTransport::driver() const noexcept { return state_->driver; }

std::optional<RootedPeer> TelvaneTransport::rooted_peer(const std::string& key_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->rooted.find(key_id);
  if (it == state_->rooted.end()) return std::nullopt;
  return it->second;
}
void TelvaneTransport::forget_rooted_peer(const std::string& key_id) {
  std::lock_guard lock(state_->mutex);
  state_->rooted_used.erase(key_id);
  if (state_->rooted.erase(key_id) == 0) return;
  VLOG_INFO(kLog, {{"key_id", key_id}}, "rooted peer forgotten: its federation key row was replaced");
}
std::vector<std::pair<std::string, RootedPeer>> TelvaneTransport::rooted_peers() const {
  std::lock_guard lock(state_->mutex);
  return {state_->rooted.begin(), state_->rooted.end()};
}
std::optional<std::string> TelvaneTransport::key_id_for_destination(const Hash16& destination_hash) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [key_id, peer] : state_->rooted)
    if (peer.destination_hash == destination_hash) return key_id;
  return std::nullopt;
}

std::vector<InterfaceSpec> TelvaneTransport::interface_specs() const { return state_->interface_specs; }
std::optional<InterfaceSpec> TelvaneTransport::interface_spec_by_id(std::uint64_t id) const {
  if (id >= state_->interface_specs.size()) return std::nullopt;
  return state_->interface_specs[id];
}
std::size_t TelvaneTransport::established_link_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->established.size();
}
std::vector<TelvaneTransport::EstablishedLink> TelvaneTransport::established_links() const {
  std::lock_guard lock(state_->mutex);
  std::vector<EstablishedLink> out;
  out.reserve(state_->established.size());
  for (const auto& [link, at] : state_->established) out.push_back({link.bytes, at});
  return out;
}
std::size_t TelvaneTransport::peer_link_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->peer_links.size();
}

common::Task<common::Result<void, TransportError>> TelvaneTransport::link_teardown(
    std::vector<std::uint8_t> link_id) const {
  auto state = state_;
  if (link_id.size() != LinkId::kSize)
    co_return tl::unexpected(config_error(fmt::format("link_id must be 16 bytes, got {}", link_id.size())));
  const LinkId link = *LinkId::from_prefix(link_id);
  // A send whose transfer goes out on the link ends first, or gets up to
  // kTeardownWait to.
  const auto sending = [&] {
    std::lock_guard lock(state->mutex);
    if (!state->established.contains(link)) return std::optional<bool>();
    return std::optional<bool>(std::any_of(state->peer_links.begin(), state->peer_links.end(), [&](const auto& entry) {
      return entry.second.busy && !entry.second.opening && entry.second.link == link;
    }));
  };
  runtime::KeyedWaiters<LinkId>::Place place(state->link_waiters, link);
  const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
  for (;;) {
    const auto busy = sending();
    if (!busy) co_return common::Result<void, TransportError>{};  // not established: nothing to close
    if (!*busy || !co_await wait_for_change(place, deadline)) break;
  }
  // The node may have closed it meanwhile, or its loop may have stopped:
  // either way the link is gone once forgotten here.
  (void)co_await close_link(*state, link);
  forget_link(*state, link);
  co_return common::Result<void, TransportError>{};
}

// ---- routing queries --------------------------------------------------------

namespace {

std::optional<DestinationHash> hash16_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  return DestinationHash::from_prefix(bytes);
}

// A node time (milliseconds on the node's uptime clock) as wall-clock text.
std::string node_time_text(std::uint64_t node_ms, std::uint64_t uptime_ms, const common::UtcTime& now) {
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(INT64_MAX);
  const auto at = static_cast<std::int64_t>(std::min(node_ms, cap));
  const auto up = static_cast<std::int64_t>(std::min(uptime_ms, cap));
  return rfc3339(common::UtcTime::from_unix_millis(now.unix_millis() + (at - up)));
}

}  // namespace

namespace {

// What every path record of one query shares.
struct PathQuery {
  common::UtcTime now = common::utc_now();
  std::uint64_t uptime_ms = 0;
  std::string local;
};

PathQuery path_query(const telvane_std::driver::Driver& driver) {
  PathQuery q;
  q.uptime_ms = driver.uptime_ms();
  q.local = hex_lower(driver.transport_identity_hash());
  return q;
}

PathRecord path_record(const TelvaneTransport& transport, const PathQuery& q, const DestinationHash& d,
                       const telvane_core::storage::PathEntry& e) {
  PathRecord r;
  r.destination_hash = d.bytes;
  if (e.next_hop) r.next_hop.assign(e.next_hop->bytes.begin(), e.next_hop->bytes.end());
  r.hops = e.hops;
  r.interface_index = e.interface_index;
  r.federation_key_id = transport.key_id_for_destination(d.bytes);
  r.local_transport_identity = q.local;
  r.queried_at = rfc3339(q.now);
  r.expires = node_time_text(e.expires_ms, q.uptime_ms, q.now);
  return r;
}

}  // namespace

std::optional<PathRecord> TelvaneTransport::path_to(std::span<const std::uint8_t> destination_hash) const {
  auto dest = hash16_of(destination_hash);
  if (!dest) return std::nullopt;
  auto entry = state_->driver->path_to(*dest);
  if (!entry) return std::nullopt;
  return path_record(*this, path_query(*state_->driver), *dest, *entry);
}

std::vector<PathRecord> TelvaneTransport::path_table(std::optional<std::uint8_t> max_hops) const {
  auto table = state_->driver->path_table();
  const auto q = path_query(*state_->driver);
  std::vector<PathRecord> out;
  for (const auto& [d, e] : table)
    if (!max_hops || e.hops <= *max_hops) out.push_back(path_record(*this, q, d, e));
  return out;
}

common::Result<bool, RoutingError> TelvaneTransport::drop_path(std::span<const std::uint8_t> destination_hash) {
  auto dest = hash16_of(destination_hash);
  if (!dest) return tl::unexpected(RoutingError(routing_error::InvalidArgument{"destination hash must be 16 bytes"}));
  return state_->driver->drop_path(*dest);
}

common::Result<std::uint64_t, RoutingError> TelvaneTransport::drop_all_via(
    std::span<const std::uint8_t> transport_identity_hash) {
  if (transport_identity_hash.size() != 16)
    return tl::unexpected(RoutingError(routing_error::InvalidArgument{"transport identity hash must be 16 bytes"}));
  Hash16 hop{};
  std::copy(transport_identity_hash.begin(), transport_identity_hash.end(), hop.begin());
  return state_->driver->drop_all_via(hop);
}

common::Result<void, RoutingError> TelvaneTransport::request_path(std::span<const std::uint8_t> destination_hash) {
  auto dest = hash16_of(destination_hash);
  if (!dest) return tl::unexpected(RoutingError(routing_error::InvalidArgument{"destination hash must be 16 bytes"}));
  auto sent = state_->driver->with_node_in_order(
      [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
        return node.request_path(*dest, telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
      });
  if (!sent)
    return tl::unexpected(RoutingError(routing_error::Transport{sent.error().message()}));
  return {};
}

std::vector<RateRecord> TelvaneTransport::rate_table() const {
  auto table = state_->driver->rate_table();
  const auto now = common::utc_now();
  const auto uptime = state_->driver->uptime_ms();
  std::vector<RateRecord> out;
  for (auto& [d, e] : table) {
    RateRecord r;
    r.destination_hash = d.bytes;
    r.last_announce_at = node_time_text(e.last_ms, uptime, now);
    if (e.blocked_until_ms != 0) r.blocked_until = node_time_text(e.blocked_until_ms, uptime, now);
    r.violations = e.violations;
    out.push_back(std::move(r));
  }
  std::lock_guard lock(state_->mutex);
  for (auto& r : out)
    if (auto it = state_->announces_heard.find(r.destination_hash); it != state_->announces_heard.end())
      r.announces_heard = it->second;
  return out;
}

std::uint64_t TelvaneTransport::announces_heard(const Hash16& destination) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->announces_heard.find(destination);
  return it == state_->announces_heard.end() ? 0 : it->second;
}

std::vector<AnnounceRecord> TelvaneTransport::announce_table() const {
  std::vector<AnnounceRecord> out;
  const auto now = common::utc_now();
  const auto uptime = state_->driver->uptime_ms();
  state_->driver->with_node([&](telvane_std::node::FileNode& node) {
    const auto& storage = node.transport().storage();
    for (const auto& dest : storage.announce_entry_keys()) {
      const auto* e = storage.get_announce_entry(dest);
      if (e == nullptr) continue;
      AnnounceRecord r;
      r.destination_hash = dest.bytes;
      r.hops = e->hops;
      r.retries = e->retries;
      r.local_rebroadcasts = e->local_rebroadcasts;
      r.is_path_response = e->is_path_response;
      r.received_from = e->received_from;
      if (e->retransmit_at_ms) r.retransmit_at = node_time_text(*e->retransmit_at_ms, uptime, now);
      out.push_back(std::move(r));
    }
  });
  std::sort(out.begin(), out.end(),
            [](const AnnounceRecord& a, const AnnounceRecord& b) { return a.destination_hash < b.destination_hash; });
  return out;
}

std::vector<ReverseRecord> TelvaneTransport::reverse_table() const {
  std::vector<ReverseRecord> out;
  const auto now = common::utc_now();
  const auto uptime = state_->driver->uptime_ms();
  state_->driver->with_node([&](telvane_std::node::FileNode& node) {
    for (const auto& [hash, entry] : node.transport().storage().reverse_table_entries())
      out.push_back(ReverseRecord{hash, entry.received_interface, entry.outbound_interface,
                                  node_time_text(entry.timestamp_ms, uptime, now)});
  });
  return out;
}
std::vector<Hash16> TelvaneTransport::tunnels() const { return {}; }

std::vector<InterfaceStatistics> TelvaneTransport::interface_statistics() const {
  std::vector<InterfaceStatistics> out;
  state_->driver->with_node([&](telvane_std::node::FileNode& node) {
    const auto& transport = node.transport();
    for (const auto& [id, name] : transport.interface_names()) {
      InterfaceStatistics s;
      s.interface_index = id;
      s.name = name;
      s.hw_mtu = transport.interface_hw_mtu(id);
      s.recent_announces_in = transport.incoming_announce_times(id).size();
      s.recent_announces_out = transport.outgoing_announce_times(id).size();
      out.push_back(std::move(s));
    }
  });
  // The counters sit behind the driver's own lock, outside the node's.
  for (auto& s : out)
    if (auto traffic = state_->driver->interface_traffic(s.interface_index)) {
      s.rx_bytes = traffic->rx_bytes;
      s.tx_bytes = traffic->tx_bytes;
    }
  return out;
}

// ---- deny-list --------------------------------------------------------------

namespace {

template <class E>
RoutingError store_error(const E& e) {
  return RoutingError(routing_error::Transport{e.message()});
}
RoutingError no_deny_list() { return RoutingError(routing_error::InvalidArgument{"no deny-list configured"}); }
RoutingError bad_identity_hash() {
  return RoutingError(routing_error::InvalidArgument{"identity hash must be 16 bytes"});
}

}  // namespace

common::Task<common::Result<void, RoutingError>> TelvaneTransport::blackhole_add(
    std::vector<std::uint8_t> identity_hash, std::optional<std::string> until,
    std::optional<std::string> reason) const {
  auto state = state_;
  if (identity_hash.size() != 16) co_return tl::unexpected(bad_identity_hash());
  std::optional<common::UtcTime> until_time;
  if (until) {
    auto parsed = common::parse_rfc3339_utc(*until);
    if (!parsed)
      co_return tl::unexpected(RoutingError(routing_error::InvalidArgument{fmt::format("until: {}", *until)}));
    until_time = *parsed;
  }
  if (!state->blackhole_rules) co_return tl::unexpected(no_deny_list());
  auto added =
      co_await state->blackhole_rules->blackhole_upsert(std::move(identity_hash), until_time, std::move(reason));
  if (!added) co_return tl::unexpected(store_error(added.error()));
  co_return common::Result<void, RoutingError>{};
}

common::Task<common::Result<std::vector<RuleRecord>, RoutingError>> TelvaneTransport::blackhole_list() const {
  auto state = state_;
  if (!state->blackhole_rules) co_return tl::unexpected(no_deny_list());
  auto rules = co_await state->blackhole_rules->blackhole_list();
  if (!rules) co_return tl::unexpected(store_error(rules.error()));
  std::vector<RuleRecord> out;
  for (auto& rule : *rules) {
    RuleRecord r;
    r.identity_hash = std::move(rule.identity_hash);
    r.added_at = rfc3339(rule.added_at);
    if (rule.until) r.until = rfc3339(*rule.until);
    r.reason = std::move(rule.reason);
    r.hits = rule.hits < 0 ? 0 : static_cast<std::uint64_t>(rule.hits);
    out.push_back(std::move(r));
  }
  co_return out;
}

common::Task<common::Result<void, RoutingError>> TelvaneTransport::blackhole_remove(
    std::vector<std::uint8_t> identity_hash) const {
  auto state = state_;
  if (identity_hash.size() != 16) co_return tl::unexpected(bad_identity_hash());
  if (!state->blackhole_rules) co_return tl::unexpected(no_deny_list());
  auto removed = co_await state->blackhole_rules->blackhole_remove(std::move(identity_hash));
  if (!removed) co_return tl::unexpected(store_error(removed.error()));
  co_return common::Result<void, RoutingError>{};
}

common::Task<common::Result<std::uint64_t, RoutingError>> TelvaneTransport::blackhole_prune_expired() const {
  auto state = state_;
  if (!state->blackhole_rules) co_return tl::unexpected(no_deny_list());
  auto pruned = co_await state->blackhole_rules->blackhole_prune_expired(common::utc_now());
  if (!pruned) co_return tl::unexpected(store_error(pruned.error()));
  co_return *pruned;
}

// ---- shared helpers ---------------------------------------------------------

std::span<const std::string> local_aspects() {
  static const std::string aspects[] = {std::string(kAspect)};
  return aspects;
}

telvane_core::DestinationHash transport_destination_of(const telvane_core::identity::Identity& identity) {
  return telvane_core::DestinationHash(destination_of_identity(identity.hash()));
}

Hash16 destination_of_identity(const Hash16& identity_hash) {
  static const auto name = telvane_core::destination::name_hash(kAppName, local_aspects());
  return telvane_core::destination::destination_hash(name, identity_hash).bytes;
}

common::Task<common::Result<void, std::string>> close_link(TelvaneTransport::State& state, LinkId link) {
  std::optional<telvane_core::node::LinkError> refused;
  auto sent = co_await state.driver->with_node_in_order_async(
      [&](telvane_std::node::FileNode& node) -> std::optional<telvane_core::node::NodeOutput> {
        auto closed = node.close_link(link, telvane_core::at_ms(telvane_std::interfaces::mesh_clock_ms()));
        if (!closed) {
          refused = closed.error();
          return std::nullopt;
        }
        return std::move(*closed);
      });
  if (refused) co_return tl::unexpected(refused->message());
  if (!sent) co_return tl::unexpected(sent.error().message());
  co_return common::Result<void, std::string>{};
}

common::Task<void> close_unproved_link(TelvaneTransport::State& state, LinkId link) {
  bool warn = false;
  {
    std::lock_guard lock(state.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!state.unproved_warned_at || now - *state.unproved_warned_at >= std::chrono::seconds(1)) {
      state.unproved_warned_at = now;
      warn = true;
    }
  }
  if (warn)
    VLOG_WARN(kLog, {{"link", link.hex()}},
              "link closed: the peer's proofs of its transfers do not come; the next transfer goes on a new link");
  (void)co_await close_link(state, link);
  forget_link(state, link);
}

void stop_waits(TelvaneTransport::State& state) {
  if (state.stopped.exchange(true)) return;
  state.turn_waiters.wake_all();
  state.link_waiters.wake_all();
  state.request_waiters.wake_all();
}

void forget_link(TelvaneTransport::State& state, const LinkId& link) {
  std::vector<std::string> unlinked;
  {
    std::lock_guard lock(state.mutex);
    const auto now = std::chrono::steady_clock::now();
    state.established.erase(link);
    state.link_identities.erase(link);
    state.unproved_links.erase(link);
    state.links_closed_at.try_emplace(link, now);  // its first close
    while (state.links_closed_at.size() > kMaxFinishedTransfers) state.links_closed_at.erase(state.links_closed_at.begin());
    state.unanswered.closed({link}, now);
    std::erase_if(state.peer_links, [&](const auto& entry) {
      if (entry.second.link != link) return false;
      unlinked.push_back(entry.first);
      return true;
    });
  }
  state.link_waiters.wake(link);
  for (const auto& key_id : unlinked) state.turn_waiters.wake_one(key_id);
}

void keep_unanswered(TelvaneTransport::State& state, const TextOfPeer& text, const LinkId& link,
                     const Hash16& destination) {
  std::lock_guard lock(state.mutex);
  const auto now = std::chrono::steady_clock::now();
  state.unanswered.keep(text, link, destination, now);
  if (state.established.contains(link)) return;
  // Closed before the send came back (its proof lost with the link, say):
  // its wait counts from the close, and a peer heard again since then
  // begins it now, as the hearing would have had the text been kept.
  auto closed_at = now;
  if (auto it = state.links_closed_at.find(link); it != state.links_closed_at.end()) closed_at = it->second;
  state.unanswered.closed({link}, closed_at);
  if (auto heard = state.peers_heard_at.find(destination); heard != state.peers_heard_at.end())
    if (auto waiting = state.unanswered.heard(destination, heard->second, state.config.greeting_delay);
        waiting && waiting->begun)
      ask_greeting_locked(state, waiting->wait.greeting);
}

void forget_unanswered(TelvaneTransport::State& state, const TextOfPeer& text) {
  std::lock_guard lock(state.mutex);
  state.unanswered.forget(text);
}

void unanswered_links_closed(TelvaneTransport::State& state, const std::vector<LinkId>& links) {
  std::lock_guard lock(state.mutex);
  state.unanswered.closed(links, std::chrono::steady_clock::now());
}

void tell_unanswered_due(TelvaneTransport::State& state, SteadyTime now) {
  std::vector<TextOfPeer> due;
  std::optional<runtime::InboundSender> inbound;
  {
    std::lock_guard lock(state.mutex);
    due = state.unanswered.take_due(now);
    if (due.empty()) return;
    inbound = state.inbound;
  }
  if (!inbound) return;
  for (auto& [peer, body] : due)
    inbound->closed_before_answer(
        std::move(peer), body,
        TransportError(te::Io{"link closed before the text's acknowledgement came, and none came after its peer "
                              "was heard again"}));
}

void ask_greeting_locked(TelvaneTransport::State& state, SteadyTime greeting) {
  if (!state.greeting_asked_at || *state.greeting_asked_at < greeting) state.greeting_asked_at = greeting;
  state.greeting_asked.store(true);
}

common::Task<common::Result<std::optional<daskor::directory::BlackholeRecord>, daskor::FederationError>> denying_rule(
    const TelvaneTransport::State& state, const Hash16& identity_hash) {
  auto deny = state.blackhole_rules;
  if (!deny) co_return std::optional<daskor::directory::BlackholeRecord>();
  co_return co_await deny->rule_in_force(std::vector<std::uint8_t>(identity_hash.begin(), identity_hash.end()),
                                         common::utc_now());
}

void record_hit_later(const TelvaneTransport::State& state, const Hash16& identity_hash) {
  auto rules = state.blackhole_rules;
  if (!rules) return;
  std::vector<std::uint8_t> hash(identity_hash.begin(), identity_hash.end());
  state.runtime->spawn(
      [](std::shared_ptr<const daskor::engine::DenyListService> deny,
         std::vector<std::uint8_t> identity) -> common::Task<void> {
        auto counted = co_await deny->blackhole_record_hit(identity);
        if (!counted)
          VLOG_WARN(kLog, {{"hash_clone", hex_lower(identity)}, {"error", counted.error().message()}},
                    "blackhole_record_hit failed; the rule blocked the send correctly but the hits counter did not "
                    "advance");
      }(std::move(rules), std::move(hash)),
      common::SpawnOptions{.name = "telvane blackhole hit"});
}

}  // namespace wendril::telvane

VISTREL_FRAME_DELETE_WARNING_ON
