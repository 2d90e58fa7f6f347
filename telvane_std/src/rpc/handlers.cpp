/*
 * Answers RPC requests about a node. handle_request has build_reply pick the handler for the
 * request type, then encodes the resulting RpcValue with the codec asked for. Handlers read the
 * node through RpcNode and build lists of dictionaries, turning node-clock stamps into wall-clock
 * seconds on the way. Traffic figures come from a shared counters table that run_traffic_sampler
 * samples periodically; its mutex guards both that sampling and the reading here.
 */
#include "telvane_std/rpc/handlers.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "crypto/sha.hpp"

namespace telvane_std::rpc {

namespace {

using telvane_core::DestinationHash;
using telvane_core::InterfaceId;

// The reply is this constant whatever destination the request names.
constexpr double kFirstHopTimeoutSecs = 6.0;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& bytes) {
  return Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The destination a hash names: its first 16 bytes; nothing when shorter.
std::optional<DestinationHash> destination_of(const HashBytes& hash) {
  // Callers turn the empty result into their own negative reply: None, "unknown", false or a count
  // of 0.
  if (hash.size() < 16) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(hash.begin(), 16, bytes.begin());
  return DestinationHash(bytes);
}

// Wall-clock seconds of node-clock stamps: how long ago on the node's clock,
// back from the system's time now.
class WallClock {
 public:
  // The system time is read once here, so the stamps converted by one object share the same offset
  // and keep their distances.
  explicit WallClock(std::uint64_t node_now_ms)
      : node_now_ms_(node_now_ms),
        system_now_s_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}
  double at(std::uint64_t node_ms) const {
    // Both stamps become doubles before the subtraction, so a stamp in the future works too. With
    // the node at 50000 and a stamp of 80000 the difference is -30 s, and the result lies 30 s
    // after the system's time.
    return system_now_s_ - (static_cast<double>(node_now_ms_) - static_cast<double>(node_ms)) / 1000.0;
  }

 private:
  std::uint64_t node_now_ms_;
  double system_now_s_;
};

std::map<InterfaceId, std::string> interface_names(const std::vector<RpcInterface>& interfaces) {
  std::map<InterfaceId, std::string> names;
  // emplace keeps the first name if an id comes twice.
  for (const RpcInterface& iface : interfaces) names.emplace(iface.id, iface.name);
  return names;
}

RpcValue interface_stats(const ReplyInputs& in) {
  const std::uint64_t now = in.node.now_ms();
  const std::vector<RpcInterface> interfaces = in.node.interfaces(now);
  // Local clients get no entry of their own in the list. Their number appears as "clients" in
  // entries of type LocalInterface.
  const auto clients = static_cast<std::int64_t>(
      std::count_if(interfaces.begin(), interfaces.end(), [](const RpcInterface& i) { return i.local_client; }));
  List listed;
  std::int64_t rxb_sum = 0;
  std::int64_t txb_sum = 0;
  double rxs_sum = 0;
  double txs_sum = 0;
  {
    // Both tables stay locked for the whole loop, counters first and status second. Other code
    // that holds both must take them in this order to avoid a deadlock. The node was asked for its
    // interfaces beforehand, so it is not called under these locks.
    std::scoped_lock counters_lock(in.interface_counters.mutex);
    std::scoped_lock status_lock(in.interface_status.mutex);
    for (const RpcInterface& iface : interfaces) {
      if (iface.local_client) continue;
      std::int64_t rxb = 0;
      std::int64_t txb = 0;
      interfaces::InterfaceCounters::Rates rates;
      // An interface with no entry, or with a null one, is still listed, with 0 bytes in both
      // directions.
      if (auto found = in.interface_counters.entries.find(iface.id);
          found != in.interface_counters.entries.end() && found->second) {
        // Relaxed loads are enough, as each count is read for itself. The two may come from
        // slightly different moments.
        rxb = static_cast<std::int64_t>(found->second->rx_bytes.load(std::memory_order_relaxed));
        txb = static_cast<std::int64_t>(found->second->tx_bytes.load(std::memory_order_relaxed));
        rates = found->second->rates();
      }
      // An interface with no status entry is reported as up.
      bool status = true;
      if (auto found = in.interface_status.entries.find(iface.id); found != in.interface_status.entries.end())
        status = found->second;
      const std::string_view type = interface_type_name(iface.name);
      const auto digest =
          crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(iface.name.data()), iface.name.size()));
      Dict entry;
      entry.insert("name", iface.name);
      entry.insert("short_name", std::string(interface_short_name(iface.name)));
      // The first 16 bytes of the SHA-256 of the name, so the hash stays the same for as long as
      // the name does.
      entry.insert("hash", Bytes{std::vector<std::uint8_t>(digest.begin(), digest.begin() + 16)});
      entry.insert("type", std::string(type));
      entry.insert("rxb", rxb);
      entry.insert("txb", txb);
      entry.insert("rxs", rates.rx_bps);
      entry.insert("txs", rates.tx_bps);
      entry.insert("status", status);
      entry.insert("mode", std::int64_t{1});
      // A fixed figure picked by type, not a measured rate.
      entry.insert("bitrate", std::int64_t{type == "LocalInterface" ? 1'000'000'000 : 10'000'000});
      entry.insert("clients", type == "LocalInterface" ? RpcValue(clients) : RpcValue(None{}));
      entry.insert("peers", type == "AutoInterface" ? RpcValue(static_cast<std::int64_t>(in.auto_interface_peers))
                                                    : RpcValue(None{}));
      entry.insert("incoming_announce_frequency", iface.incoming_announce_frequency);
      entry.insert("outgoing_announce_frequency", iface.outgoing_announce_frequency);
      entry.insert("held_announces", std::int64_t{0});
      entry.insert("announce_queue", None{});
      entry.insert("ifac_signature", None{});
      // The size is reported times 8, so 16 becomes 128; an interface without one gives None.
      entry.insert("ifac_size",
                   iface.ifac_size ? RpcValue(static_cast<std::int64_t>(*iface.ifac_size * 8)) : RpcValue(None{}));
      entry.insert("ifac_netname", None{});
      listed.items.emplace_back(std::move(entry));
      // Summed after the skip above, so the totals match the listed entries and leave out the
      // traffic of local clients.
      rxb_sum += rxb;
      txb_sum += txb;
      rxs_sum += rates.rx_bps;
      txs_sum += rates.tx_bps;
    }
  }
  Dict stats;
  stats.insert("interfaces", std::move(listed));
  stats.insert("rxb", rxb_sum);
  stats.insert("txb", txb_sum);
  stats.insert("rxs", rxs_sum);
  stats.insert("txs", txs_sum);
  stats.insert("rss", None{});
  // With transport disabled these keys are left out altogether rather than set to None, so a
  // client must test for their presence.
  if (in.node.transport_enabled()) {
    stats.insert("transport_id", bytes_of(in.node.transport_id().bytes));
    // Measured on the steady clock, so setting the system time does not change it.
    const std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - in.started_at;
    stats.insert("transport_uptime", uptime.count());
    const auto probe = in.node.probe_responder();
    stats.insert("probe_responder", probe ? RpcValue(bytes_of(probe->bytes)) : RpcValue(None{}));
    stats.insert("network_id", None{});
  }
  return stats;
}

RpcValue link_table(const ReplyInputs& in) {
  // Links carry their start in whole seconds, so the clock is cut to seconds as well: 12999 ms
  // counts as 12.
  const std::uint64_t now_s = in.node.now_ms() / 1000;
  const auto names = interface_names(in.node.interfaces(in.node.now_ms()));
  List links;
  for (const RpcLink& link : in.node.links()) {
    Dict entry;
    entry.insert("link_id", bytes_of(link.id.bytes));
    entry.insert("state", std::string(to_string(link.state)));
    entry.insert("destination_hash", bytes_of(link.destination.bytes));
    // None marks a link that has not been established. A start later than now gives 0 instead of a
    // wrapped unsigned difference.
    entry.insert(
        "age", link.established_at_s
                   ? RpcValue(static_cast<double>(now_s > *link.established_at_s ? now_s - *link.established_at_s : 0))
                   : RpcValue(None{}));
    // Stays empty when the link has no interface or its id has no name; the path table says
    // "unknown" in that case.
    std::string interface;
    if (link.interface) {
      if (auto found = names.find(*link.interface); found != names.end()) interface = found->second;
    }
    entry.insert("interface", std::move(interface));
    links.items.emplace_back(std::move(entry));
  }
  return links;
}

RpcValue path_table(const ReplyInputs& in, std::optional<std::int64_t> max_hops) {
  const std::uint64_t now = in.node.now_ms();
  const WallClock wall(now);
  const auto names = interface_names(in.node.interfaces(now));
  // Seconds to milliseconds, the unit of the expiry stamps.
  const std::uint64_t lifetime_ms = in.node.path_lifetime_secs() * 1000;
  List paths;
  for (const RpcPath& path : in.node.paths()) {
    // The limit is inclusive: with 2, paths of two hops are kept and those of three are skipped.
    // No limit keeps all paths.
    if (max_hops && static_cast<std::int64_t>(path.hops) > *max_hops) continue;
    Dict entry;
    entry.insert("hash", bytes_of(path.destination.bytes));
    // The start of a path is worked out as its expiry minus the lifetime: one expiring at 700000
    // with a lifetime of 600 s is dated 100000. An expiry within the first lifetime of the clock
    // is dated 0 instead of wrapping.
    entry.insert("timestamp", wall.at(path.expires_ms > lifetime_ms ? path.expires_ms - lifetime_ms : 0));
    // A path without a next hop reports the destination itself, just as the GetNextHop reply does.
    entry.insert("via", path.next_hop ? bytes_of(path.next_hop->bytes) : bytes_of(path.destination.bytes));
    entry.insert("hops", static_cast<std::int64_t>(path.hops));
    entry.insert("expires", wall.at(path.expires_ms));
    const auto name = names.find(path.interface);
    entry.insert("interface", name != names.end() ? name->second : std::string("unknown"));
    paths.items.emplace_back(std::move(entry));
  }
  return paths;
}

RpcValue rate_table(const ReplyInputs& in) {
  const WallClock wall(in.node.now_ms());
  List rates;
  for (const RpcRate& rate : in.node.rates()) {
    Dict entry;
    entry.insert("hash", bytes_of(rate.destination.bytes));
    entry.insert("last", wall.at(rate.last_ms));
    entry.insert("rate_violations", static_cast<std::int64_t>(rate.violations));
    // 0 means that no block is set and is passed on as it is. Converting it would give the wall
    // time at which the node's clock stood at zero.
    entry.insert("blocked_until", rate.blocked_until_ms == 0 ? 0.0 : wall.at(rate.blocked_until_ms));
    entry.insert("timestamps", List{});
    rates.items.emplace_back(std::move(entry));
  }
  return rates;
}

std::int64_t drop_all_via(RpcNode& node, const HashBytes& hash) {
  const auto via = destination_of(hash);
  if (!via) return 0;
  std::int64_t dropped = 0;
  // paths returns its list by value, so dropping paths inside the loop does not disturb the
  // iteration.
  for (const RpcPath& path : node.paths()) {
    // Paths without a next hop never match, even when the destination is the hash asked for. Only
    // removals that the node confirms are counted.
    if (path.next_hop && path.next_hop->bytes == via->bytes && node.drop_path(path.destination)) ++dropped;
  }
  return dropped;
}

RpcValue blackholed(const RpcNode& node) {
  Dict identities;
  for (const RpcNode::Blackholed& entry : node.blackholed_identities()) {
    Dict details;
    details.insert("until", entry.until ? RpcValue(*entry.until) : RpcValue(None{}));
    details.insert("reason", entry.reason ? RpcValue(*entry.reason) : RpcValue(None{}));
    // The raw identity hash is the key, wrapped in Bytes so that it is a byte string and not text.
    identities.insert(Bytes{entry.identity_hash}, std::move(details));
  }
  return identities;
}

bool mark(RpcNode& node, const HashBytes& hash, RpcNode::DestinationDataMark how) {
  const auto destination = destination_of(hash);
  // A hash that is too short gives false without asking the node.
  return destination && node.mark_destination_data(*destination, how);
}

}  // namespace

// Derives the type from the start of the name, case-sensitively: "udp0" gives UDPInterface, "Udp0"
// the general "Interface". interface_stats compares these results with literals to choose the
// bitrate, clients and peers, so the spellings there must match. The returned views point to
// literals and do not depend on name.
std::string_view interface_type_name(std::string_view name) noexcept {
  const auto starts = [&](std::string_view a, std::string_view b) {
    return name.starts_with(a) || name.starts_with(b);
  };
  if (starts("AutoInterface", "auto/")) return "AutoInterface";
  if (starts("tcp_client", "TCPClient")) return "TCPClientInterface";
  if (starts("tcp_server", "TCPServer")) return "TCPServerInterface";
  if (starts("udp", "UDP")) return "UDPInterface";
  if (starts("local", "Local")) return "LocalInterface";
  return "Interface";
}

// Gives the part between the first "[" and the first "]": for "TCPClient[uplink]" these are at 9
// and 16, so six characters from position 10 are returned, "uplink". Without both brackets in that
// order the whole name comes back. The view points into name and must not outlive it.
std::string_view interface_short_name(std::string_view name) noexcept {
  const auto open = name.find('[');
  const auto close = name.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return name;
  return name.substr(open + 1, close - open - 1);
}

RpcValue build_reply(const RpcRequest& request, const ReplyInputs& in) {
  using namespace request;
  return std::visit(
      [&](const auto& r) -> RpcValue {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, GetInterfaceStats>) {
          return interface_stats(in);
        } else if constexpr (std::is_same_v<T, GetLinkCount>) {
          const auto links = in.node.links();
          // Counts active links only, so the number can be smaller than the length of the link
          // table.
          return static_cast<std::int64_t>(std::count_if(
              links.begin(), links.end(), [](const RpcLink& l) { return l.state == RpcLinkState::Active; }));
        } else if constexpr (std::is_same_v<T, GetLinkTable>) {
          return link_table(in);
        } else if constexpr (std::is_same_v<T, GetPathTable>) {
          return path_table(in, r.max_hops);
        } else if constexpr (std::is_same_v<T, GetRateTable>) {
          return rate_table(in);
        } else if constexpr (std::is_same_v<T, GetNextHop>) {
          const auto destination = destination_of(r.destination_hash);
          // A path can be found only if the hash was long enough, so destination may be
          // dereferenced once path is set.
          const auto path = destination ? in.node.path(*destination) : std::nullopt;
          if (!path) return None{};
          return path->next_hop ? bytes_of(path->next_hop->bytes) : bytes_of(destination->bytes);
        } else if constexpr (std::is_same_v<T, GetNextHopIfName>) {
          const auto destination = destination_of(r.destination_hash);
          const auto path = destination ? in.node.path(*destination) : std::nullopt;
          if (!path) return "unknown";
          const auto names = interface_names(in.node.interfaces(in.node.now_ms()));
          const auto name = names.find(path->interface);
          return name != names.end() ? name->second : std::string("unknown");
        } else if constexpr (std::is_same_v<T, GetFirstHopTimeout>) {
          return kFirstHopTimeoutSecs;
        } else if constexpr (std::is_same_v<T, GetPacketRssi> || std::is_same_v<T, GetPacketSnr> ||
                             std::is_same_v<T, GetPacketQ>) {
          // These three requests are answered with None without consulting the node.
          return None{};
        } else if constexpr (std::is_same_v<T, GetBlackholedIdentities>) {
          return blackholed(in.node);
        } else if constexpr (std::is_same_v<T, DropPath>) {
          const auto destination = destination_of(r.destination_hash);
          return destination && in.node.drop_path(*destination);
        } else if constexpr (std::is_same_v<T, DropAllVia>) {
          return drop_all_via(in.node, r.destination_hash);
        } else if constexpr (std::is_same_v<T, DropAnnounceQueues>) {
          // Tells whether the node gave a count at all; the count itself is not passed on, and a
          // count of zero still gives true.
          return in.node.drop_announce_queues().has_value();
        } else if constexpr (std::is_same_v<T, BlackholeIdentity>) {
          return in.node.blackhole_identity(r.identity_hash, r.until, r.reason);
        } else if constexpr (std::is_same_v<T, UnblackholeIdentity>) {
          return in.node.unblackhole_identity(r.identity_hash);
        } else if constexpr (std::is_same_v<T, DestinationDataUsed>) {
          return mark(in.node, r.destination_hash, RpcNode::DestinationDataMark::Used);
        } else if constexpr (std::is_same_v<T, DestinationDataRetain>) {
          return mark(in.node, r.destination_hash, RpcNode::DestinationDataMark::Retain);
        } else {
          // Whatever has no branch above is treated as a request to unretain. A new request type
          // therefore needs its own branch before this one.
          return mark(in.node, r.destination_hash, RpcNode::DestinationDataMark::Unretain);
        }
      },
      request);
}

RpcResult<std::vector<std::uint8_t>> handle_request(const RpcRequest& request, const ReplyInputs& inputs,
                                                    RpcCodec codec) {
  // build_reply has no error result: requests that find nothing get an ordinary value such as None
  // or false. An error returned from here comes from the encoding.
  return encode_response(build_reply(request, inputs), codec);
}

void sample_interface_counters(InterfaceCountersTable& table, std::chrono::steady_clock::time_point now) {
  // The same mutex that interface_stats holds, so a reply never sees some interfaces sampled and
  // others not yet.
  std::scoped_lock lock(table.mutex);
  for (auto& [id, counters] : table.entries) {
    if (counters) counters->sample(now);
  }
}

// Blocks its thread for as long as the table lives, so it needs a thread of its own. The loop ends
// at the first wake after the last owner has let go, which can take up to one period.
void run_traffic_sampler(std::weak_ptr<InterfaceCountersTable> table, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    // Locked after the sleep and released at the end of each round, so that the sampler does not
    // keep the table alive while it waits.
    const auto shared = table.lock();
    if (!shared) return;
    sample_interface_counters(*shared, std::chrono::steady_clock::now());
  }
}

}  // namespace telvane_std::rpc
