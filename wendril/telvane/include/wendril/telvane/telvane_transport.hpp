#pragma once
// TelvaneTransport: the Wendril object's transport over the Telvane mesh, for
// deployments that federate without the internet.
//
// The transport runs a mesh node inside the process, on the engine's runtime
// (its workers, and one lane "mesh-ev" that waits for the node's events),
// with one local destination, quelm.wendril. Its
// announces carry an AnnounceAttestation: the node's mesh identity signed
// over by the deployment's federation key. A peer is trusted only once its
// announce roots: the directory confirms a provenance chain for the key id
// the attestation names, the attestation verifies against the key at the
// chain's leaf (never the key it carries), and the attestation names the very
// identity that signed the announce. Envelopes then travel to the rooted
// destination as one resource over a link. Every link a peer opens is
// accepted, and every resource completed on one goes to the Wendril
// object's inbound channel, where dispatch verifies its signature, with
// the way back over that link: the answers dispatch gives to the envelope
// (its attestation, refusal or acknowledgement) go back on it while it is
// up, else to the signer's rooted destination.
//
//   auto config = TelvaneTransportConfig::defaults(dir / "telvane.id", "node-a");
//   config.listen_addr = {"127.0.0.1", 4242};
//   TelvaneAuth auth;
//   auth.signer = local_signer;                                // the federation key
//   auth.rooting_directory = runtime::engine_rooting_directory(directory);
//   auth.blackhole_rules = cell->transport_services().deny_list;   // the engine's deny-list
//   auto transport = TelvaneTransport::create(std::move(config), std::move(auth), engine_runtime);
//   if (!transport) ... transport.error().message() ...     // "transport configuration error: ..."
//   builder.transport(*transport);                             // a runtime::Transport
//
// Links: one link per peer is kept while envelopes flow to it (sends to one
// peer take turns on it, as a link carries one outgoing resource at a time)
// and closed after `link_idle_timeout` without traffic; a closed link is
// reopened by the next send. A transfer ends with the peer's proof, or with
// the peer's answer to the envelope it carried (answer_heard: the
// attestation, refusal or acknowledgement that dispatch verified), which a
// lost proof does not hold back; the link is then free for the next one at
// once. A transfer whose proof the node asked for early (3 RTT and a second
// after its last part, and not before its receiver, had it lacked a part,
// would have asked for it again twice), in vain since the receiver's last
// request, gives its link to the next send that waits for it, and ends
// handed over: its answer says the rest. A receiver still asking for parts
// keeps its transfer. A link whose
// transfer's proof did not come within the proof's whole wait (3 RTT and
// ten seconds after the last part) while nothing answered it and nothing
// waited behind it is taken for one whose proofs are being lost: it is
// closed and logged at WARN, at most once a second, and its send goes once
// more on a new link, as does the next one. Finished transfers nobody
// claimed are forgotten after `completed_retention`.
//
// Answers: what dispatch answers to an envelope that came on a link goes
// back over that link. An acknowledgement over a link whose opener never
// identified (a sender of the mesh protocol alone, which looks for it only
// once it polled its proof) goes again a second after the text was proved
// when it came back proved before that. A text send() delivered (its
// transfer proved) whose answer had not come when its link closed (its
// peer killed after its handler took the text, its connection cut, or the
// link closed by this side) can have no acknowledgement that way any more;
// a live peer sends it over a link of its own once it reaches this side
// again. So the durable row waits as a call whose link closed does: once
// the peer is heard announcing after the close, for the greeting delay and
// 14 s more (the peer is greeted then); if the acknowledgement has not come
// by then, listen()'s receiver is told (InboundSender::closed_before_answer,
// Io "link closed before the text's acknowledgement came, and none came
// after its peer was heard again") and the row goes again, with its
// back-off; the peer knows the copy by its message id, and an
// acknowledgement of the first attempt that comes later still settles the
// row. A peer not heard again leaves the row to its acknowledgement's
// time-out. At most 4,096 such texts are kept, the longest proved
// forgotten first (its row waits for its acknowledgement's time-out).
//
// Rooting: announces are rooted concurrently, at most `rooting_concurrency`
// at once; announces of one destination are rooted one after the other in
// arrival order (one still waiting is replaced by a newer one). A rooted
// binding is replaced only by an announce that roots and was emitted later
// (the announce's emission time; within one second, a changed destination
// wins), so a peer that makes a new mesh identity is rooted again and a
// replayed older announce changes nothing. An announce of the rooted
// destination whose key no longer roots (revoked, expired) removes the
// binding.
//
// Deny-list: rules are keyed by the peer's 16-byte mesh identity hash. A
// peer whose identity has a rule in force is neither sent to (send fails
// with PeerBlackholed and counts a hit) nor heard: its announces are not
// rooted, a link it identifies with is closed, and an envelope over a link
// it identified with, or over an unidentified link claiming the key rooted
// to it, is dropped and its link closed. Every link this transport opens
// identifies itself with the transport identity, which tells the receiver
// whom the link vouches for; a link whose peer never identified (or whose
// identification was lost) carries envelopes all the same.
//
// Bounds: at most kMaxEnvelopeBytes per envelope; each table a peer can make
// grow (rooted peers, links, finished transfers, request answers) is capped;
// a full table of rooted peers makes room for a newly rooted one by
// forgetting the least recently used peer that has no link.
//
// Sending needs listen() running: the listen loop is what learns from the
// node that a link came up and that a transfer finished.
//
// Ownership: create() returns the only owner of the node; the node stops when
// the last reference to the transport goes. Thread-safety: every member from
// any thread and task; listen() runs once.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/key_graph.hpp"
#include "verification/hybrid_verify.hpp"
#include "wendril/runtime/transport.hpp"

namespace common {
class Runtime;
}
namespace daskor::engine {
class DenyListService;
}
namespace wendril::model {
class EnvelopeSigner;
}
namespace wendril::runtime {
class EventBus;
class RootingDirectory;
}  // namespace wendril::runtime
namespace telvane_std::driver {
class Driver;
}

namespace wendril::telvane {

using runtime::TransportError;
using Hash16 = std::array<std::uint8_t, 16>;

// The transport id of every record the mesh transport stamps.
inline constexpr std::string_view kTransportId = "telvane";
inline constexpr std::size_t kMaxEnvelopeBytes = 8'388'608;
inline constexpr std::size_t kMaxAnnounceCounts = 4096;
// The metadata of a resource whose sender waits on the answer to the
// receiver's verdict alone and wants no acknowledgement of its envelope
// (send_unacknowledged): the words of the HTTPS transport's request header.
// A receiver that does not know them reads the data alone, as ever.
inline constexpr std::string_view kAcknowledgementUnwanted = "Wendril-Acknowledgement: none";
// Whether a received resource's metadata says so.
bool says_acknowledgement_unwanted(const std::optional<std::vector<std::uint8_t>>& metadata);
// The local destination's name: app name and its one aspect.
inline constexpr std::string_view kAppName = "quelm";
inline constexpr std::string_view kAspect = "wendril";

// An IP address (text, IPv4 or IPv6) and a port.
struct SocketAddress {
  std::string host;
  std::uint16_t port = 0;
  // "1.2.3.4:5", "[::1]:5".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// ---- interface entries ------------------------------------------------------

namespace interface_entry {
struct Auto {
  std::optional<std::string> group_id;         // "telvane"
  std::optional<std::string> discovery_scope;  // "link"
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::optional<std::uint16_t> discovery_port;  // 29716
  std::optional<std::uint16_t> data_port;       // 42671
  std::optional<bool> multicast_loopback;       // off
};
struct TcpServer {
  SocketAddress listen;
};
struct TcpClient {
  SocketAddress target;
};
struct Udp {
  SocketAddress listen;
  SocketAddress forward;
};
// Serves (server) or joins (client) the shared instance `instance_name`.
struct Local {
  bool server = false;
  std::string instance_name;
};
// Refused: LoRa radios are configured through the mesh runtime's own file.
struct LoRaNode {
  std::string port;
  double frequency_mhz = 0;
  std::uint32_t bandwidth_khz = 0;
  std::int32_t tx_power_dbm = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
};
// Refused: there is no I2P runtime.
struct I2p {};
}  // namespace interface_entry

using TelvaneInterface =
    std::variant<interface_entry::Auto, interface_entry::TcpServer, interface_entry::TcpClient, interface_entry::Udp,
                 interface_entry::Local, interface_entry::LoRaNode, interface_entry::I2p>;

// The status record of one interface the transport added, as configured.
// What the interface does at run time is in interface_statistics().
struct InterfaceSpec {
  std::uint64_t id = 0;  // position in the list, from 0
  std::string name;      // "tcp-server-0.0.0.0:4242", "auto", ...
  std::string kind;      // "TCPServerInterface", ...
  std::string status = "online";
  std::string mode = "full";
  bool online = true;
  friend bool operator==(const InterfaceSpec&, const InterfaceSpec&) = default;
};

// ---- configuration ----------------------------------------------------------

struct TelvaneTransportConfig {
  // The transport identity file (64 bytes, owner-only); its folder also
  // holds the node's storage ("telvane_storage").
  std::filesystem::path identity_path;
  // The federation key id the announce attestation names.
  std::string federation_key_id;
  // One TCP client per entry, only when `interfaces` is empty.
  std::vector<SocketAddress> bootstrap_peers;
  // When not empty, replaces the default TCP server and bootstrap clients.
  std::vector<TelvaneInterface> interfaces;
  // Re-announce period; zero is refused by create().
  std::chrono::milliseconds announce_interval{std::chrono::seconds(300)};
  SocketAddress listen_addr{"0.0.0.0", 4242};
  // Written into the attestation.
  std::uint64_t local_epoch = 0;
  // Announces rooted at once (at least 1).
  std::size_t rooting_concurrency = 8;
  // How long a send waits for its link, and for the peer's proof of the
  // whole resource.
  std::chrono::milliseconds link_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds resource_timeout{std::chrono::seconds(120)};
  // A peer's link with no envelope for this long is closed.
  std::chrono::milliseconds link_idle_timeout{std::chrono::seconds(60)};
  // A finished transfer no send claimed is forgotten after this.
  std::chrono::milliseconds completed_retention{std::chrono::seconds(120)};
  // How often the listener closes idle links and forgets finished transfers:
  // link_idle_timeout and completed_retention take effect up to this much
  // late. Zero is refused by create().
  std::chrono::milliseconds upkeep_interval{std::chrono::seconds(1)};
  // How long the answer to a destination heard for the first time (an
  // announce of our own, at most one every two seconds; also to a peer
  // heard again while a call waits for its late answer) waits. A peer takes
  // an announce of one destination only when its emission second is later
  // than the last one's, and the node re-announces on each new connection:
  // under a second, the greeting may go out in that announce's second and be
  // dropped. Negative is refused by create().
  std::chrono::milliseconds greeting_delay{std::chrono::milliseconds(1100)};
  // Peers rooted at once (at least 1). A peer rooted when the table is full
  // takes the place of the one used least recently (rooted, announced again
  // or sent to) that this side keeps no link to; while every one has a
  // link, the newcomer is not recorded.
  std::size_t max_rooted_peers = 4096;

  // The defaults above for an identity path and a key id.
  static TelvaneTransportConfig defaults(std::filesystem::path identity_path, std::string federation_key_id);
};

// Given a federation key id, the peer's 64-byte mesh public key (X25519,
// then Ed25519), or none. Asked synchronously, only for a key id no rooted
// announce names.
using DirectoryResolver = std::function<std::optional<std::array<std::uint8_t, 64>>(const std::string& key_id)>;

// Who the transport is and whom it trusts; every member but `hybrid_policy`
// may be absent. Without a signer the announces carry no attestation (peers
// drop them); without a rooting directory no peer is ever rooted; without
// deny-list rules nothing is checked against them.
struct TelvaneAuth {
  std::shared_ptr<const model::EnvelopeSigner> signer;  // used during create() only
  std::shared_ptr<runtime::RootingDirectory> rooting_directory;
  std::shared_ptr<const daskor::engine::DenyListService> blackhole_rules;  // the engine's deny-list
  // Strict: every row of a rooted chain must carry its post-quantum key and
  // signature.
  verification::HybridPolicy hybrid_policy = verification::HybridPolicy::strict();
  DirectoryResolver directory_resolver;
  std::shared_ptr<runtime::EventBus> network_events;
};

// One rooted peer, under its federation key id.
struct RootedPeer {
  daskor::directory::ProvenanceChain provenance;
  std::array<std::uint8_t, 32> transport_identity_pubkey{};  // Ed25519, from the attestation
  Hash16 identity_hash{};                                    // the announcing mesh identity's
  Hash16 destination_hash{};
  std::uint64_t epoch = 0;
  std::uint64_t emitted_at = 0;  // the announce's emission time, Unix seconds
};

// ---- query records ----------------------------------------------------------

// One entry of the node's path table.
struct PathRecord {
  Hash16 destination_hash{};
  std::vector<std::uint8_t> next_hop;  // 16 bytes, or empty for a neighbour
  std::uint8_t hops = 0;
  std::uint64_t interface_index = 0;
  std::string interface = std::string(kTransportId);
  std::optional<std::string> federation_key_id;  // when a rooted peer announced it
  std::string local_transport_identity;          // 32 lower-case hex digits
  std::string queried_at;                        // RFC 3339, one per call
  std::string expires;                           // RFC 3339
};

// One entry of the node's reverse table: a packet this node relayed, whose
// proof goes back the way the packet came.
struct ReverseRecord {
  Hash16 packet_hash{};                  // the relayed packet's (truncated) hash
  std::uint64_t received_interface = 0;  // where it came in, and where its proof goes
  std::uint64_t outbound_interface = 0;  // where it went on
  std::string recorded_at;               // RFC 3339
};

// One entry of the node's announce rate table.
struct RateRecord {
  Hash16 destination_hash{};
  std::string last_announce_at;              // RFC 3339
  std::optional<std::string> blocked_until;  // RFC 3339; none when never blocked
  std::uint32_t violations = 0;
  std::uint64_t announces_heard = 0;  // as announces_heard() counts them
};

// One announce the node holds for rebroadcast.
struct AnnounceRecord {
  Hash16 destination_hash{};
  std::uint8_t hops = 0;
  std::uint8_t retries = 0;
  std::uint8_t local_rebroadcasts = 0;
  bool is_path_response = false;
  std::uint64_t received_from = 0;           // interface index
  std::optional<std::string> retransmit_at;  // RFC 3339; none when no further one is due
};

// One interface the running node has, with what the node counts of it.
struct InterfaceStatistics {
  std::uint64_t interface_index = 0;
  std::string name;
  std::optional<std::uint32_t> hw_mtu;
  // Announces in the node's recent window (its last few per direction).
  std::uint64_t recent_announces_in = 0;
  std::uint64_t recent_announces_out = 0;
  // Bytes the interface moved since it came up, framing included.
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// One deny-list rule.
struct RuleRecord {
  std::vector<std::uint8_t> identity_hash;
  std::string added_at;              // RFC 3339
  std::optional<std::string> until;  // none: permanent
  std::optional<std::string> reason;
  std::uint64_t hits = 0;
};

namespace routing_error {
// A hash of the wrong length, a time that does not parse, no deny-list.
struct InvalidArgument {
  static constexpr std::string_view kind = "invalid_argument";
  std::string detail;
  std::string message() const;  // "invalid argument: {}"
};
// The node or the deny-list store failed.
struct Transport {
  static constexpr std::string_view kind = "transport_error";
  std::string detail;
  std::string message() const;  // "transport error: {}"
};
}  // namespace routing_error

class RoutingError : public common::ErrorCases<routing_error::InvalidArgument, routing_error::Transport> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// ---- the transport ----------------------------------------------------------

class TelvaneTransport final : public runtime::MeshTransport {
 public:
  // Loads (or creates, owner-only) the transport identity, signs the
  // attestation, builds and starts the node with its interfaces, registers
  // the local destination. Sends no announce: listen() does. Blocks while
  // the node starts, so call it off the runtime's workers (block_on or a
  // blocking lane). `runtime` (the engine's) runs the node, its interfaces
  // and listen()'s rooting tasks.
  // Failures are Config with the failed step's text: "announce_interval must
  // be greater than zero", "read identity {}: {}", "parse identity {}: {}",
  // "write identity {}: {}", "attestation sign: {}", "telvane node build: {}",
  // "destination build: {}", "event receiver unavailable", "telvane node
  // start: {}", an interface entry's refusal, and "federation key id {}
  // ({} bytes) cannot be announced over the mesh: ..." for a key id whose
  // announce, as a relay forwards it, would pass the 500-byte mesh packet
  // (with local_epoch 0 an ASCII id of up to 23 bytes fits).
  static common::Result<std::shared_ptr<TelvaneTransport>, TransportError> create(
      TelvaneTransportConfig config, TelvaneAuth auth, std::shared_ptr<common::Runtime> runtime);

  ~TelvaneTransport() override;
  TelvaneTransport(const TelvaneTransport&) = delete;
  TelvaneTransport& operator=(const TelvaneTransport&) = delete;

  std::string id() const override { return std::string(kTransportId); }
  // Delivered once the peer proved the whole resource, or answered the
  // envelope first (answer_heard). Failures:
  // BodyTooLarge; Unreachable "no Telvane destination known for
  // destination_key_id={} (not directory-resolvable and no announce
  // received)"; Io "blackhole_list (check): {}"; PeerBlackholed; Io "telvane
  // connect: {}" / "telvane send_resource: {}" / "resource failed: {}: "
  // and what left (model::transport_error::kNothingSent, or
  // kSentUnanswered) / "link closed before the transfer finished: nothing
  // was sent" when no part left, else "link closed before the transfer
  // finished, after {time since the call}: " and kSentUnanswered / "the peer's proof of the
  // transfer did not come, twice" (on the peer's link and on a new one) /
  // "the mesh node was shut down (its Wendril object was closed): " and
  // what left, at once for a send under way or begun once listen() ended
  // (nothing hears the node after it, so no wait of a send could end);
  // Timeout (at link_timeout, resource_timeout, or the turn's wait of both,
  // naming the time that passed since the call, to a tenth of a second;
  // Sent::nothing when no part of the envelope left on any attempt: no link
  // came up, its turn never came, no part was asked for; else
  // Sent::unanswered). Nothing was sent means no part left: an
  // advertisement alone carries nothing of the envelope. A link that did not
  // come up marks `progress` failed: no answer is waited for from a peer no
  // link reaches, whatever an earlier attempt carried.
  common::Task<runtime::SendResult> send(std::string destination_key_id,
                                         std::vector<std::uint8_t> envelope_bytes) override;
  // As send(), the resource's metadata saying kAcknowledgementUnwanted: the
  // peer attests the text when its dispatch takes it, and spares its
  // acknowledgement when the link proved the text's signer.
  // `progress` says whether the resource was advertised yet. Its caller
  // waits on that answer alone, and ends this call when it comes: the
  // transfer gives the link to the next send once every part went out
  // (still served, its proof still taken), and the call, the peer's turn
  // given up, watches its link until resource_timeout, then is delivered.
  // A link that closes under the text once some of it left (its peer
  // killed or started again, its connection gone) carries no answer: a
  // live peer answers over a new link once it reaches this side again, so
  // the call waits link_timeout after the close, or, once the peer is heard
  // announcing after the close (its node does as it starts and on each new
  // connection), greeting_delay and 14 s after that announce (the peer is
  // greeted then, whatever greeted it before, so that a request of its for
  // a link goes again; one of the protocol alone sends it again within its
  // establishment time-out, 12 s), whichever comes first; then the call
  // ends, Io "link closed before the transfer finished,
  // after {}: " or "link closed before the text's answer came, after {}: "
  // and kSentUnanswered, `progress` marked failed (no later answer is
  // waited for), and the text does not go again on a new link.
  common::Task<runtime::SendResult> send_unacknowledged(std::string destination_key_id,
                                                        std::vector<std::uint8_t> envelope_bytes,
                                                        runtime::SendProgress* progress) override;
  // The peer's proof covers the resource's bytes, not what its dispatch made
  // of them: an ephemeral text's sender waits for the peer's attestation.
  bool proves_arrival_only() const override { return true; }
  // The peer answered the envelope of that body: its send still on a link
  // (its proof not come) ends delivered, and the node drops the transfer
  // (telling the peer to drop what it still takes in of it); a delivered
  // text's link is no longer watched for it.
  common::Task<void> answer_heard(std::string peer_key_id, std::array<std::uint8_t, 32> body_sha256) override;
  // Announces now and every announce_interval, handles the node's events,
  // closes idle links; returns when `shutdown` changes or closes, or the
  // node's events end. A second call: Config "listen called twice".
  common::Task<common::Result<void, TransportError>> listen(runtime::InboundSender inbound,
                                                            common::WatchReceiver shutdown) override;

  // ---- identity ----
  const Hash16& destination_hash() const noexcept override;
  // 64 bytes: X25519, then Ed25519.
  const std::array<std::uint8_t, 64>& transport_public_key() const noexcept override;
  // The node's transport identity hash.
  Hash16 transport_identity_hash() const;
  // The encoded attestation the announces carry; none without a signer.
  const std::optional<std::string>& announce_app_data() const noexcept;
  // Whole seconds since create() finished, on the monotonic clock.
  std::uint64_t uptime_seconds() const;

  // ---- rooted peers ----
  std::optional<RootedPeer> rooted_peer(const std::string& key_id) const;
  std::vector<std::pair<std::string, RootedPeer>> rooted_peers() const;
  // Drops the binding of `key_id`, rooted under keys its directory row no
  // longer holds (the operator replaced them): nothing is sent to it or
  // taken as from it until an announce roots under the row's keys now.
  void forget_rooted_peer(const std::string& key_id);
  std::optional<std::string> key_id_for_destination(const Hash16& destination_hash) const;

  // ---- routing queries, each a copy of the running node's table ----
  // None for a hash that is not 16 bytes or has no path.
  std::optional<PathRecord> path_to(std::span<const std::uint8_t> destination_hash) const;
  // Ascending destination hash; with max_hops, only paths of at most that many hops.
  std::vector<PathRecord> path_table(std::optional<std::uint8_t> max_hops = std::nullopt) const;
  common::Result<bool, RoutingError> drop_path(std::span<const std::uint8_t> destination_hash);
  common::Result<std::uint64_t, RoutingError> drop_all_via(std::span<const std::uint8_t> transport_identity_hash);
  // Sends a path request; `on_interface` is not honoured: the node asks on
  // every interface.
  common::Result<void, RoutingError> request_path(std::span<const std::uint8_t> destination_hash);
  std::vector<RateRecord> rate_table() const;
  // The announces of `destination` the node handed to this transport since
  // it started (one the node's full event queue dropped is not counted).
  // Kept for at most kMaxAnnounceCounts destinations: past that, the
  // destination lowest in byte order is forgotten.
  std::uint64_t announces_heard(const Hash16& destination) const;
  std::vector<AnnounceRecord> announce_table() const;
  // In ascending packet hash order.
  std::vector<ReverseRecord> reverse_table() const;
  // Always empty: the node keeps no tunnels.
  std::vector<Hash16> tunnels() const;
  // The interfaces the node runs now (an interface that went down is gone).
  std::vector<InterfaceStatistics> interface_statistics() const;
  // As configured, in the order added.
  std::vector<InterfaceSpec> interface_specs() const;
  std::optional<InterfaceSpec> interface_spec_by_id(std::uint64_t id) const;
  // Links open now (both directions) and the peers this side keeps a link to.
  std::size_t established_link_count() const;
  std::size_t peer_link_count() const;
  // The links open now, each with the Unix seconds it was established at:
  // the set the count above counts and link_teardown closes, as one copy.
  // A link is in it from the moment this transport has taken in its
  // establishment (the node knows it a little earlier) until it closes.
  struct EstablishedLink {
    Hash16 link_id{};
    std::uint64_t established_at = 0;
  };
  std::vector<EstablishedLink> established_links() const;
  // Closes an established link: waits up to kTeardownWait for a send whose
  // transfer is going out on it to end, then closes it in the node and
  // forgets it, so that when the call returns neither the count above nor
  // the node's links hold it. A link that is not established is left alone.
  // Failure: Config "link_id must be 16 bytes, got {}".
  static constexpr std::chrono::milliseconds kTeardownWait{500};
  common::Task<common::Result<void, TransportError>> link_teardown(std::vector<std::uint8_t> link_id) const;

  // ---- requests over a link ----
  // Sends a request for `path` over an active link and waits at most
  // `timeout` for its answer, which comes back as the peer encoded it (one
  // MessagePack value). `data` must be one complete MessagePack value, or
  // empty for none. Only a waiting call keeps a place for its answer: one
  // that arrives after its caller gave up is dropped. Failures: Config
  // "link_id must be 16 bytes, got {}" / "request data is not one
  // MessagePack value: {}"; Io "telvane send_request: {}" (the node refused:
  // link not found, link not active, payload exceeds link MDU, or its loop
  // stopped); Timeout, the peer's or ours.
  common::Task<common::Result<std::vector<std::uint8_t>, TransportError>> link_request(
      std::vector<std::uint8_t> link_id, std::string path, std::vector<std::uint8_t> data,
      std::chrono::milliseconds timeout) const;
  // Answers requests for `path` that peers send over links to the local
  // destination: the handler gets the request's data (one MessagePack value,
  // empty for none) and returns the answer in the same form. A second call
  // for a path replaces its handler. Handlers run on the listen loop and
  // must not wait.
  using RequestHandler = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> data)>;
  void serve_requests(std::string path, RequestHandler handler);

  // ---- deny-list ----
  // `until`: RFC 3339 (any offset); none: permanent. Errors: InvalidArgument
  // for a hash not of 16 bytes, an unreadable time or no deny-list;
  // Transport for the store's failure.
  common::Task<common::Result<void, RoutingError>> blackhole_add(std::vector<std::uint8_t> identity_hash,
                                                                 std::optional<std::string> until,
                                                                 std::optional<std::string> reason) const;
  common::Task<common::Result<std::vector<RuleRecord>, RoutingError>> blackhole_list() const;
  common::Task<common::Result<void, RoutingError>> blackhole_remove(std::vector<std::uint8_t> identity_hash) const;
  // Removes the rules whose until has passed; how many.
  common::Task<common::Result<std::uint64_t, RoutingError>> blackhole_prune_expired() const;

  // The running node's driver, for what these members do not cover.
  const std::shared_ptr<telvane_std::driver::Driver>& driver() const noexcept;

  struct State;
  explicit TelvaneTransport(std::shared_ptr<State> state);

 private:
  common::Task<runtime::SendResult> send_resource(std::string destination_key_id,
                                                  std::vector<std::uint8_t> envelope_bytes,
                                                  std::optional<std::vector<std::uint8_t>> metadata,
                                                  runtime::SendProgress* progress);
  std::shared_ptr<State> state_;
};

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace wendril::telvane
