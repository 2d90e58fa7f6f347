// Transport: the routing layer of the sans-I/O mesh node. It filters every
// inbound packet, keeps the path table from announces, answers and forwards
// path requests, relays data packets, proofs and link requests between
// interfaces, and rebroadcasts announces on its timer.
//
// It never sends and never reads a clock itself: every entry point takes the
// current time (milliseconds of the caller's monotonic clock, which every
// timer runs on) as an argument, the ages of received ratchets come from the
// WallClock it is given (they are kept across restarts), and what it
// wants transmitted is queued as actions (for the driver) and what the node
// must act on as events; the node takes both queues whole after each entry
// point. The tables live in the storage object the transport owns, behind
// the telvane_core::storage::Storage interface.
//
// Owned by the node; no locks, no threads. Calls must be serialised by the
// owner. The transport alone changes its state: the node and the driver tell
// it about interfaces and local destinations through the operations below.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/storage/storage.hpp"
#include "telvane_core/transport/output.hpp"
#include "telvane_core/transport/tables.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::transport {

using RoutingResult = common::Result<void, RoutingError>;

struct TransportCounters {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t announces_processed = 0;
  std::uint64_t packets_dropped = 0;
};

// Time limits of the transport's timer.
inline constexpr std::uint64_t kReverseEntryMaxAgeMs = 480'000;
inline constexpr std::uint64_t kLinkEntryMaxAgeMs = 900'000;
inline constexpr std::uint64_t kPathRequestMinIntervalMs = 20'000;
inline constexpr std::uint64_t kAnnounceRetryFixedDelayMs = 5'000;
inline constexpr std::uint64_t kLocalClientDestinationMaxAgeMs = 21'600'000;
inline constexpr std::uint64_t kRatchetMaxAgeMs = 2'592'000'000;
inline constexpr std::uint64_t kDiscoveryRetryIntervalMs = 5'000;
inline constexpr std::uint64_t kDiscoveryRequestLifetimeMs = 30'000;
inline constexpr std::uint64_t kTransportTickMaxIntervalMs = 60'000;
inline constexpr std::uint64_t kPathResponseDelayMs = 400;
inline constexpr std::uint64_t kLocalClientRebroadcastDelayMs = 250;

// The two control destinations every node shares (PLAIN, no identity).
DestinationHash path_request_destination_hash();
DestinationHash tunnel_synthesize_destination_hash();

namespace detail {
// Helpers of the transport shared with the node and their tests; not part of
// the transport's interface.
std::string interface_label(const std::map<InterfaceId, std::string>& names, InterfaceId iface);
// A path request payload: destination, the transport id when given, tag.
packet::Packet build_path_request_packet(const DestinationHash& path_request_destination,
                                         const DestinationHash& requested, const std::optional<Hash16>& transport_id,
                                         const Hash16& tag);
// The key of a 67-byte link request payload with its MTU lowered to
// `clamped`, keeping the mode bits.
Bytes clamp_link_request_mtu(ByteView payload, std::uint32_t clamped);
// The MTU a 67-byte link request payload signals.
std::uint32_t signalled_mtu(ByteView payload);
// Checks a link-request proof's signature as a relay can: signature over
// link id, responder X25519 key, the destination's Ed25519 key and the
// signalling bytes when present. Nothing when the key does not decode.
std::optional<bool> verify_link_proof(const LinkId& link_id, ByteView proof,
                                      const std::array<std::uint8_t, 32>& signing_key);
// The announce with its header rewritten for a relay: header type 2 with
// `transport_id`, the given hop count and context; nothing when it does not
// parse or pack.
std::optional<Bytes> rewrite_announce(ByteView raw, const TransportId& transport_id, std::uint8_t hops,
                                      std::optional<packet::PacketContext> context);
// Addresses a relayed packet: header type 2 with `transport_id` as the node
// that is to forward it, or header type 1 broadcast without one.
void address_via(packet::Packet& packet, const std::optional<TransportId>& transport_id);
// send_to_destination's rewrite of a header-type-1 frame to header type 2.
Bytes insert_transport_header(ByteView raw, const TransportId& next_hop);
Hash16 truncate(const Hash32& hash);

// Which way a packet on a relayed link goes: arriving from the destination's
// side it must have made exactly the link's remaining hops and leaves towards
// the initiator; from the initiator's side it must have made the hops the
// request made. The destination's side is tested first.
enum class LinkHopCheck : std::uint8_t { Relay, RemainingHopsMismatch, TakenHopsMismatch, UnknownSide };
struct LinkHop {
  LinkHopCheck check = LinkHopCheck::UnknownSide;
  InterfaceId outbound = 0;
};
LinkHop link_hop(const LinkEntry& link, InterfaceId arrived_on, std::uint8_t hops);

// Announces whose signature has been checked, by packet hash and context
// flag: a relay hears each announce from every neighbour, and the frames
// differ only in what the signature does not cover (hops, transport id).
// The flag is part of the key because it moves the signature within the
// payload and is not part of the packet hash. Two generations of at most
// `capacity / 2` each, the older dropped whole.
class VerifiedAnnounces {
 public:
  explicit VerifiedAnnounces(std::size_t capacity = 8192) : capacity_(capacity) {}
  bool contains(const Hash32& hash, std::uint8_t context_flag) const;
  void add(const Hash32& hash, std::uint8_t context_flag);

 private:
  static Hash32 key_of(const Hash32& hash, std::uint8_t context_flag);
  std::size_t capacity_;
  std::unordered_set<Hash32, PacketHashBuckets> current_;
  std::unordered_set<Hash32, PacketHashBuckets> previous_;
};
}  // namespace detail

class Transport {
 public:
  // `storage` must not be null; `wall_clock` must outlive the transport (the
  // node owns it).
  Transport(TransportConfig config, identity::Identity identity, std::unique_ptr<storage::Storage> storage,
            const WallClock& wall_clock);

  // ---- Entry points ---------------------------------------------------------

  // One frame received on `iface`. Returns the handler's result; a dropped
  // packet is success. Only a frame that does not parse is an error here.
  RoutingResult process_incoming(InterfaceId iface, ByteView raw, std::uint64_t now);
  // The timer: expiries, announce retransmissions, queue releases, link-table
  // expiry and culls.
  void tick(std::uint64_t now);
  // Repeats pending discovery path requests, every 5 s at most.
  void retry_discovery_path_requests(RandomSource& random, std::uint64_t now);
  // The earliest time the timer has work, or none.
  std::optional<std::uint64_t> next_deadline(std::uint64_t now) const;

  // ---- Sends ----------------------------------------------------------------

  RoutingResult send_on_interface(InterfaceId iface, ByteView bytes);
  RoutingResult send_packet_on_interface(InterfaceId iface, const packet::Packet& packet);
  // Routes along the path table; records the packet hash.
  RoutingResult send_to_destination(const DestinationHash& dest, ByteView bytes, std::uint64_t now);
  void broadcast(ByteView bytes);
  void broadcast_except(InterfaceId iface, ByteView bytes);
  // Asks for a path, at most once per destination every 20 s.
  RoutingResult build_path_request(const DestinationHash& dest, std::optional<InterfaceId> iface, const Hash16& tag,
                                   std::uint64_t now);
  // Sends the explicit proof of a received packet, on `iface` when given,
  // else along the destination's path.
  RoutingResult generate_proof(const Hash32& packet_hash, const DestinationHash& dest,
                               const identity::Identity& identity, std::optional<InterfaceId> iface);
  // Drops a path and reports PathLost; false when there was none.
  bool remove_path(const DestinationHash& dest);

  // ---- Announce rate control ------------------------------------------------

  bool check_announce_rate(const DestinationHash& dest, std::uint64_t now);
  std::uint64_t rebroadcast_window() const;
  std::uint64_t rebroadcast_delay(const DestinationHash& dest, std::uint64_t window) const;
  void mark_path_unknown(const DestinationHash& dest);
  void note_interface_announce(InterfaceId iface, std::uint64_t now);
  // Puts an interface under an announce budget (creates its AnnounceQueue).
  void set_announce_cap(InterfaceId iface, std::uint32_t bitrate_bps, std::uint32_t cap_percent);

  // ---- State ----------------------------------------------------------------

  const TransportConfig& config() const { return config_; }
  const identity::Identity& identity() const { return identity_; }
  const TransportId& transport_id() const { return transport_id_; }
  storage::Storage& storage() { return *storage_; }
  const storage::Storage& storage() const { return *storage_; }
  const TransportCounters& counters() const { return counters_; }
  const DestinationHash& path_request_destination() const { return path_request_destination_; }

  // What the entry points since the last call left to persist (ratchets
  // received and aged out), oldest first; the node hands it on in its output.
  std::vector<storage::PersistItem> take_persist() { return std::exchange(persist_, {}); }

  // What the entry points since the last take left for the node (events)
  // and for the driver (actions), oldest first; each take empties its queue.
  std::vector<TransportEvent> take_events() { return std::exchange(events_, {}); }
  std::vector<TransportAction> take_actions() { return std::exchange(actions_, {}); }
  const std::vector<TransportEvent>& events() const { return events_; }
  const std::vector<TransportAction>& actions() const { return actions_; }

  // ---- Local destinations ---------------------------------------------------
  // The registered destinations and the ids of the node's own links: packets
  // and link requests for them are delivered here instead of relayed.

  void add_local_destination(const DestinationHash& dest) { local_destinations_.insert(dest); }
  void remove_local_destination(const DestinationHash& dest) { local_destinations_.erase(dest); }
  bool is_local_destination(const DestinationHash& dest) const { return local_destinations_.contains(dest); }

  // ---- Interfaces -------------------------------------------------------------
  // What the driver knows of each interface. An interface with a name is one
  // that announces go out on; one without a hardware MTU is not paced.

  void set_interface_name(InterfaceId iface, std::string name);
  void set_interface_hw_mtu(InterfaceId iface, std::uint32_t mtu);
  // Frames on the interface carry and must pass this access code; null
  // removes it.
  void set_interface_ifac(InterfaceId iface, std::shared_ptr<const IfacCheck> check);
  // The interface leads to a local client program (its hops are not counted,
  // announces and path requests are shared with it).
  void add_local_client_interface(InterfaceId iface) { local_client_interfaces_.insert(iface); }
  // The interface takes no frame before `at` (its airtime budget).
  void set_interface_ready_at(InterfaceId iface, std::uint64_t at) { interface_ready_at_.insert_or_assign(iface, at); }
  // How long one announce takes on the interface; the rebroadcast window
  // follows the slowest.
  void set_interface_airtime(InterfaceId iface, std::uint64_t airtime_ms) {
    interface_airtime_ms_.insert_or_assign(iface, airtime_ms);
  }
  // The interface went away: forgets its name, hardware MTU, access code,
  // local-client mark, announce queue and announce times, its pacing values
  // (ready time and airtime: a gone radio no longer widens the rebroadcast
  // window, and connections that come and go leave nothing behind), and the
  // paths, links and reverse entries through it.
  // Returns the destinations whose path went (no PathLost is queued for them:
  // the caller reports the interface down as a whole).
  std::vector<DestinationHash> forget_interface(InterfaceId iface);

  std::optional<std::uint32_t> interface_hw_mtu(InterfaceId iface) const;
  bool has_interface_name(InterfaceId iface) const { return interface_names_.contains(iface); }
  // "name" when set, else the number.
  std::string label(InterfaceId iface) const { return detail::interface_label(interface_names_, iface); }
  // The interface's announce budget, when set_announce_cap gave it one.
  const AnnounceQueue* announce_queue(InterfaceId iface) const;
  // The last six arrival times of announces on the interface, oldest first.
  std::deque<std::uint64_t> incoming_announce_times(InterfaceId iface) const;
  // The last six emission times of announces on the interface, oldest first.
  std::deque<std::uint64_t> outgoing_announce_times(InterfaceId iface) const;
  // Every named interface, by id.
  const std::map<InterfaceId, std::string>& interface_names() const { return interface_names_; }
  bool is_local_client(InterfaceId iface) const { return local_client_interfaces_.contains(iface); }
  // Empties every interface's queue of held-back announces; returns how many went.
  std::size_t drop_announce_queues();

  // ---- Handlers (called by process_incoming; public for the node's tests) --

  RoutingResult handle_data_packet(packet::Packet packet, InterfaceId iface, const Hash32& packet_hash,
                                   std::uint64_t now);
  RoutingResult handle_announce(packet::Packet packet, InterfaceId iface, ByteView raw, std::uint64_t now);
  RoutingResult handle_link_request(packet::Packet packet, InterfaceId iface, ByteView raw,
                                    const Hash16& truncated_hash, std::uint64_t now);
  RoutingResult handle_proof(packet::Packet packet, InterfaceId iface, const Hash32& packet_hash, std::uint64_t now);
  RoutingResult handle_path_request(packet::Packet packet, InterfaceId iface, std::uint64_t now);
  RoutingResult enforce_hop_limit(InterfaceId outbound, InterfaceId received, const packet::Packet& packet);
  void answer_discovery_path_request(const DestinationHash& dest, std::uint8_t hops, ByteView raw, std::uint64_t now);

 private:
  void drop() { ++counters_.packets_dropped; }
  void refresh_path(const DestinationHash& dest, std::uint64_t now);
  std::uint64_t path_lifetime_ms() const;
  void queue_deferred_path_response(const DestinationHash& dest, InterfaceId iface, Bytes raw, std::uint8_t hops,
                                    std::uint64_t now);
  void push_announce_time(std::map<InterfaceId, std::deque<std::uint64_t>>& times, InterfaceId iface,
                          std::uint64_t now);
  void send_to_local_clients(ByteView bytes, std::optional<InterfaceId> except);
  bool deliver_plain_broadcast(packet::Packet& packet, InterfaceId iface, const Hash32& packet_hash);
  RoutingResult relay_via_link_table(packet::Packet& packet, InterfaceId iface, const LinkEntry& link,
                                     const Hash32& packet_hash, std::uint64_t now);
  RoutingResult relay_via_path_table(packet::Packet& packet, InterfaceId iface, const Hash32& packet_hash,
                                     std::uint64_t now);
  void deliver_locally(packet::Packet packet, InterfaceId iface, const Hash32& packet_hash, bool request_proof);
  void transmit_announce(const DestinationHash& dest, const AnnounceEntry& item, std::uint64_t now);
  void expire_link_entries(std::uint64_t now);
  void log_path_table(std::uint64_t now);

  TransportConfig config_;
  identity::Identity identity_;
  TransportId transport_id_;
  std::unique_ptr<storage::Storage> storage_;
  const WallClock* wall_clock_;
  std::vector<storage::PersistItem> persist_;
  TransportCounters counters_;
  detail::VerifiedAnnounces verified_announces_;
  DestinationHash path_request_destination_;
  DestinationHash tunnel_synthesize_destination_;
  std::vector<TransportEvent> events_;
  std::vector<TransportAction> actions_;
  std::set<DestinationHash, ByteKeyOrder> local_destinations_;
  std::map<InterfaceId, std::string> interface_names_;
  std::map<InterfaceId, std::uint32_t> interface_hw_mtus_;
  std::set<InterfaceId> local_client_interfaces_;
  std::map<InterfaceId, std::shared_ptr<const IfacCheck>> interface_ifac_;
  std::map<InterfaceId, std::uint64_t> interface_ready_at_;
  std::map<InterfaceId, std::uint64_t> interface_airtime_ms_;
  std::map<InterfaceId, AnnounceQueue> interface_announce_queues_;
  // The last six arrival and transmission times of announces per interface.
  std::map<InterfaceId, std::deque<std::uint64_t>> incoming_announce_times_;
  std::map<InterfaceId, std::deque<std::uint64_t>> outgoing_announce_times_;
  std::uint64_t last_discovery_retry_ms_ = 0;
  std::uint64_t last_path_table_log_ms_ = 0;
};

}  // namespace telvane_core::transport
