// Node: the sans-I/O mesh node. It owns the routing layer (Transport), the
// local destinations the application registered, the links in both
// directions, the outgoing requests that wait for a response and the queue of
// events for the application.
//
// Every entry point runs to completion on the caller's thread, takes the
// current time as a MonotonicInstant (the caller's monotonic clock: every
// timer of links, paths, resources and requests runs on it, so a wall clock
// that steps expires nothing) and returns a NodeOutput: the frames to send
// on interfaces, the events that happened, what must be persisted, and when
// (on that clock) the node next needs its timer. Randomness comes from the source given at
// construction, wall time from its WallClock, read only for what the
// protocol carries: announces carry their emission time in seconds (peers
// refuse announces older than the ones they hold, so it must not restart
// with the process), requests their time, and ratchets age by it.
//
// The node keeps its tables behind the storage interface (the transport's
// tables plus the known identities and the own destinations' ratchet keys),
// so the core never depends on a concrete store. It owns the storage, the
// links and their resources and channels; the application gets copies in
// events.
//
// Not thread-safe: the embedder serialises every call (the driver holds the
// node's lock around each entry point and acts on the output afterwards).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/link/channel.hpp"
#include "telvane_core/link/channel_receipts.hpp"
#include "telvane_core/link/errors.hpp"
#include "telvane_core/link/link.hpp"
#include "telvane_core/resource/error.hpp"
#include "telvane_core/resource/incoming.hpp"
#include "telvane_core/resource/link_resources.hpp"
#include "telvane_core/resource/outgoing.hpp"
#include "telvane_core/storage/storage.hpp"
#include "telvane_core/transport/transport.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::node {

using link::LinkError;
using link::RequestError;
using resource::ResourceError;
using resource::ResourceHash;

// How a link treats resources its peer advertises.
enum class ResourceStrategy : std::uint8_t { AcceptNone = 0, AcceptAll = 1, AcceptApp = 2 };

enum class DeliveryError : std::uint8_t { Timeout = 0, LinkFailed = 1 };
using link::LinkCloseReason;

struct NodeConfig {
  transport::TransportConfig transport;
  // The largest resource a peer may send this node (transfer and plain size).
  std::uint64_t max_resource_size = resource::kDefaultMaxResourceSize;
  // Links in the table, both directions: a link request beyond it is dropped,
  // so peers cannot grow the table without bound.
  std::size_t max_links = 1024;
  // The strategy new links start with; set_resource_strategy changes one.
  ResourceStrategy default_resource_strategy = ResourceStrategy::AcceptNone;
};

struct PeerKeys {
  identity::X25519Key x25519_public{};
  identity::Ed25519PublicKey ed25519_verifying{};
};

// The events handed to the application, in the order they arose.
namespace event {
struct AnnounceReceived {
  destination::ReceivedAnnounce announce;
  InterfaceId interface_index = 0;
};
struct PathFound {
  DestinationHash destination_hash;
  std::uint8_t hops = 0;
  InterfaceId interface_index = 0;
};
struct PathRequestReceived {
  DestinationHash destination_hash;
};
struct PathLost {
  DestinationHash destination_hash;
};
struct PacketReceived {
  DestinationHash destination;
  Bytes data;
  InterfaceId interface_index = 0;
};
struct PacketDeliveryConfirmed {
  Hash16 packet_hash{};
};
struct DeliveryFailed {
  Hash16 packet_hash{};
  DeliveryError error = DeliveryError::Timeout;
};
struct LinkRequest {
  LinkId link_id;
  DestinationHash destination_hash;
  PeerKeys peer_keys;
};
struct LinkEstablished {
  LinkId link_id;
  bool is_initiator = false;
};
struct MessageReceived {
  LinkId link_id;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  Bytes data;
};
struct LinkDataReceived {
  LinkId link_id;
  Bytes data;
};
struct LinkStale {
  LinkId link_id;
};
struct LinkRecovered {
  LinkId link_id;
};
struct ChannelRetransmit {
  LinkId link_id;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};
struct LinkIdentified {
  LinkId link_id;
  Hash16 identity_hash{};
};
struct LinkClosed {
  LinkId link_id;
  LinkCloseReason reason = LinkCloseReason::Normal;
  bool is_initiator = false;
  DestinationHash destination_hash;
};
struct PacketProofRequested {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
};
struct LinkProofRequested {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct LinkDeliveryConfirmed {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct ResourceAdvertised {
  LinkId link_id;
  ResourceHash resource_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
};
struct ResourceTransferStarted {
  LinkId link_id;
  ResourceHash resource_hash{};
  bool is_sender = false;
};
// The node asked the receiver of its outgoing resource for the proof again:
// early, within the proof's wait (`waits_passed` 0), or as a wait ran out
// (`waits_passed` counts those so far). A sender whose first wait passed
// unanswered knows the proofs of the link are being lost (or its receiver
// is slower than the wait allows) while the resource itself may well have
// arrived.
struct ResourceProofQueried {
  LinkId link_id;
  ResourceHash resource_hash{};
  std::uint64_t waits_passed = 0;
};
// Three early queries in a row of the outgoing resource's proof went
// unanswered for their time-outs, and the receiver asked for no part since:
// it is no longer taking the resource in (OutgoingResource::asked_in_vain),
// until it asks again.
struct ResourceAskedInVain {
  LinkId link_id;
  ResourceHash resource_hash{};
};
// Parts of a resource went out (`is_sender`: told at each request while
// parts are still to go, and once as the last of them left when the
// application asked to release the resource at all_sent before that) or
// came in.
struct ResourceProgress {
  LinkId link_id;
  ResourceHash resource_hash{};
  float progress = 0;
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  bool is_sender = false;
};
struct ResourceCompleted {
  LinkId link_id;
  ResourceHash resource_hash{};
  Bytes data;
  std::optional<Bytes> metadata;
  bool is_sender = false;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
};
struct ResourceFailed {
  LinkId link_id;
  ResourceHash resource_hash{};
  ResourceError error;
  bool is_sender = false;
  // The sender's: whether any part of it went out (a receiver asked for
  // one). One that failed before (its advertisement unanswered) carried
  // nothing of its data to the peer.
  bool parts_sent = false;
  // The sender's, when its link ended under it: whether each of its parts
  // had gone out at least once, so that its receiver may hold it whole and
  // be handling it though no proof can come back on that link.
  bool every_part_sent = false;
};
struct RequestReceived {
  LinkId link_id;
  Hash16 request_id{};
  std::string path;
  Hash16 path_hash{};
  // The raw MessagePack encoding of the request's data value; empty for nil.
  Bytes data;
  double requested_at = 0;
};
struct ResponseReceived {
  LinkId link_id;
  Hash16 request_id{};
  Bytes response_data;
};
struct RequestTimedOut {
  LinkId link_id;
  Hash16 request_id{};
};
struct InterfaceDown {
  InterfaceId interface_index = 0;
};
}  // namespace event

using NodeEvent =
    std::variant<event::AnnounceReceived, event::PathFound, event::PathRequestReceived, event::PathLost,
                 event::PacketReceived, event::PacketDeliveryConfirmed, event::DeliveryFailed, event::LinkRequest,
                 event::LinkEstablished, event::MessageReceived, event::LinkDataReceived, event::LinkStale,
                 event::LinkRecovered, event::ChannelRetransmit, event::LinkIdentified, event::LinkClosed,
                 event::PacketProofRequested, event::LinkProofRequested, event::LinkDeliveryConfirmed,
                 event::ResourceAdvertised, event::ResourceTransferStarted, event::ResourceProgress,
                 event::ResourceCompleted, event::ResourceFailed, event::RequestReceived, event::ResponseReceived,
                 event::RequestTimedOut, event::InterfaceDown, event::ResourceProofQueried,
                 event::ResourceAskedInVain>;

struct NodeOutput {
  // When tick() next has work, on the entry points' monotonic clock.
  std::optional<MonotonicInstant> next_deadline;
  std::vector<transport::TransportAction> actions;
  std::vector<NodeEvent> events;
  // What the driver's storage must write to keep across restarts, in order
  // (the node's storage tables hold it already).
  std::vector<storage::PersistItem> persist;
};

// A frame as an interface delivered it; its bytes are borrowed for the call.
struct ReceivedFrame {
  InterfaceId iface = 0;
  ByteView raw;
};

struct PendingRequest {
  LinkId link_id;
  Hash16 request_id{};
  std::uint64_t sent_at_ms = 0;
  std::uint64_t timeout_ms = 0;
};

// Who may ask a request handler.
struct RequestPolicy {
  enum class Kind : std::uint8_t { AllowNone, AllowAll, AllowList };
  Kind kind = Kind::AllowNone;
  // Identity hashes, for AllowList.
  std::vector<Hash16> allowed;
};

struct RequestHandler {
  std::string path;
  RequestPolicy policy;
  // Only links to this local destination may use the handler.
  DestinationHash destination_hash;
};

struct OpenedLink {
  // True when the request went out along a known path, false when broadcast.
  bool via_path = false;
  LinkId link_id;
  NodeOutput output;
};

struct SentRequest {
  Hash16 request_id{};
  NodeOutput output;
};

struct AdvertisedResource {
  ResourceHash resource_hash{};
  NodeOutput output;
};

struct SentMessage {
  std::uint16_t sequence = 0;
  NodeOutput output;
};

// Why a channel message could not be sent: the link, or the channel.
namespace message_error {
struct Link {
  static constexpr std::string_view kind = "Link";
  LinkError error;
  std::string message() const;
};
struct Channel {
  static constexpr std::string_view kind = "Channel";
  link::ChannelError error;
  std::string message() const;
};
}  // namespace message_error

class MessageError : public common::ErrorCases<message_error::Link, message_error::Channel> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The first 16 bytes of SHA-256 over the path.
Hash16 request_path_hash(std::string_view path);

namespace detail {
// Helpers of the node shared with its tests; not part of its interface.
inline constexpr std::string_view kNodeLog = "telvane_core::node";
inline constexpr std::string_view kLinkLog = "telvane_core::node::link_management";

// "PendingOutgoing { created_at_ms: 5 }", "Established", ...
std::string phase_debug(const link::LinkPhase& phase);

// The request plaintext: [time, path hash, data]; `data` is one encoded
// MessagePack value, or nil when absent.
Bytes encode_request(double requested_at_s, const Hash16& path_hash, std::optional<ByteView> data);
// The response plaintext: [request id, data].
Bytes encode_response(const Hash16& request_id, std::optional<ByteView> data);

struct ParsedRequest {
  double requested_at = 0;
  Hash16 path_hash{};
  Bytes data;
};
// A refused request or response: the log record that names the step it
// failed at, and the offending length where that is the fault.
struct WireParseError {
  std::string_view message;
  std::optional<std::size_t> length;
};
// Writes the DEBUG record of a refused request or response on `link`.
void log_parse_failure(const LinkId& link, const WireParseError& error);
common::Result<ParsedRequest, WireParseError> parse_request(ByteView plaintext);

struct ParsedResponse {
  Hash16 request_id{};
  Bytes data;
};
common::Result<ParsedResponse, WireParseError> parse_response(ByteView plaintext);
}  // namespace detail

class Node {
 public:
  // `storage` and `wall_clock` must not be null; `random` may be (the
  // system's source).
  Node(NodeConfig config, identity::Identity transport_identity, std::unique_ptr<storage::Storage> storage,
       std::unique_ptr<RandomSource> random, std::unique_ptr<WallClock> wall_clock);

  // ---- Packets and the timer --------------------------------------------------

  // One frame as received on `iface`. Never fails; problems end in the log.
  NodeOutput handle_packet(InterfaceId iface, ByteView raw, MonotonicInstant now);
  // Frames received together, handled in order as handle_packet handles
  // each (the events of one handled before the next frame), with their
  // outputs joined in that order: the actions and events of all, and one
  // deadline, taken once the last is handled.
  NodeOutput handle_packets(std::span<const ReceivedFrame> frames, MonotonicInstant now);
  // The timer: run at next_deadline_ms.
  NodeOutput tick(MonotonicInstant now);
  // The earliest time tick() has work, or none.
  std::optional<MonotonicInstant> next_deadline(MonotonicInstant now) const;
  // Turns queued transport events into node work and collects the output;
  // every entry point ends with it.
  NodeOutput process_transport_events(MonotonicInstant now);

  // ---- Interfaces ---------------------------------------------------------------

  void set_interface_name(InterfaceId iface, std::string name);
  void set_interface_hw_mtu(InterfaceId iface, std::uint32_t mtu);
  // Forgets everything tied to the interface. Actions queued earlier stay
  // queued for the next output.
  NodeOutput handle_interface_down(InterfaceId iface, MonotonicInstant now);
  // Announces the local destinations again (each with its
  // announce_app_data), and the cached announces of local clients, on every
  // interface.
  NodeOutput reannounce_on_interface(MonotonicInstant now);
  NodeOutput request_path(const DestinationHash& dest, MonotonicInstant now);

  // ---- Destinations and announces -------------------------------------------------

  // Registers (or replaces) a local destination and restores its persisted
  // ratchet keys.
  void register_destination(destination::Destination destination);
  // Without `app_data` the announce carries the destination's
  // announce_app_data; with it, that becomes the destination's
  // announce_app_data, which the node's own announces of it then repeat.
  common::Result<NodeOutput, destination::AnnounceError> announce(const DestinationHash& dest,
                                                                  std::optional<ByteView> app_data,
                                                                  MonotonicInstant now);
  // A destination the periodic management announce covers; the first goes
  // out `first_delay` after `now`.
  void add_management_destination(const DestinationHash& dest, MonotonicInstant now,
                                  std::chrono::milliseconds first_delay);

  // ---- Links ------------------------------------------------------------------------

  // `ed25519_public_key` is the destination's signing key from its announce.
  OpenedLink open_link(const DestinationHash& dest, ByteView ed25519_public_key, MonotonicInstant now);
  common::Result<NodeOutput, LinkError> accept_link(const LinkId& link_id, MonotonicInstant now);
  // The application closes a link: the close packet goes out, LinkClosed
  // (Normal) comes back.
  common::Result<NodeOutput, LinkError> close_link(const LinkId& link_id, MonotonicInstant now);
  // Closes, as close_link does, every link whose packets go by `iface`: for
  // an interface whose connection is gone (or gone and made anew), whose
  // links ended at the other end with the connection they ran on.
  NodeOutput close_links_on(InterfaceId iface, MonotonicInstant now);
  // Tells the responder who the initiator is (its requests may then pass an
  // allow list): the identity's public key, signed together with the link id.
  common::Result<NodeOutput, LinkError> identify(const LinkId& link_id, const identity::Identity& identity,
                                                 MonotonicInstant now);
  // Plain data on an active link (context None).
  common::Result<NodeOutput, LinkError> send_link_data(const LinkId& link_id, ByteView data, MonotonicInstant now);
  void set_resource_strategy(const LinkId& link_id, ResourceStrategy strategy);
  // The application's answer to a ResourceAdvertised (AcceptApp): accepting
  // starts the transfer as AcceptAll would; refusing forgets the
  // advertisement. NoPendingResource when the link holds none.
  common::Result<NodeOutput, ResourceError> accept_resource(const LinkId& link_id, MonotonicInstant now);
  common::Result<NodeOutput, ResourceError> refuse_resource(const LinkId& link_id, MonotonicInstant now);

  // ---- Channels, requests and resources ------------------------------------------

  // A message on the link's channel, proved by the peer; retransmitted by the
  // timer until proved or given up.
  common::Result<SentMessage, MessageError> send_message(const LinkId& link_id, std::uint16_t msgtype, ByteView data,
                                                         MonotonicInstant now);
  void register_request_handler(RequestHandler handler);
  // `data` is one encoded MessagePack value (nil when absent).
  common::Result<SentRequest, RequestError> send_request(const LinkId& link_id, std::string_view path,
                                                         std::optional<ByteView> data,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         MonotonicInstant now);
  // The application's answer to a RequestReceived; `data` as for requests.
  common::Result<NodeOutput, RequestError> send_response(const LinkId& link_id, const Hash16& request_id,
                                                         std::optional<ByteView> data, MonotonicInstant now);
  common::Result<AdvertisedResource, ResourceError> advertise_resource(const LinkId& link_id, ByteView data,
                                                                       std::optional<ByteView> metadata,
                                                                       bool auto_compress, MonotonicInstant now);
  // Why the application lets an outgoing resource go before its proof:
  // its peer answered what it carried (`answered`); or another transfer
  // waits for the link and the resource's early queries of its proof went
  // unanswered since the peer's last request (`asked_in_vain`,
  // OutgoingResource::asked_in_vain, told by ResourceAskedInVain): every
  // part went out, and a peer lacking one would have asked for it again by
  // then, in answer to the query or by its own time-out; or, for a
  // resource whose loss costs nothing its sender cannot send again (an
  // answer, which its peer's copy of the text gets again), another transfer
  // waits and the resource's proof was asked for early since the peer's
  // last request (`asked_early`, OutgoingResource::asked_early), its
  // answer not waited for, or every part asked for went out (`all_sent`:
  // it stays served, so the next one need not wait for its proof); or the
  // application's own time for the transfer ran out (`timed_out`):
  // nothing more of it is to leave.
  enum class Release : std::uint8_t { answered, asked_in_vain, asked_early, all_sent, timed_out };
  // The application needs the link's outgoing resource `resource_hash`, and
  // its proof, no more: the resource leaves the link's slot, which is free
  // for the next one. For `answered` and `timed_out` it is dropped and the
  // peer is told to drop what it may still hold of it (ResourceIcl). For
  // `asked_in_vain`, `asked_early` and `all_sent` its receiver may still be taking it
  // in, its requests and answers lost: the peer is told nothing, and the
  // link still serves its parts and takes its proof (LinkResources::
  // released) until that proof, the link's close, or the time its receiver,
  // lacking a part, would have given it up by its own time-outs
  // (OutgoingResource::receiver_gives_up_by); the next advertisement,
  // which that receiver ignores meanwhile, goes again without counting
  // towards failing. No event: the application knows. InvalidRequest,
  // and nothing changes, when the link holds no such outgoing resource (its
  // proof came first, say), or, for `asked_in_vain` and `asked_early`,
  // when that no longer holds (the peer asked for a part again since), or,
  // for `all_sent`, while parts are still to go: the application is then
  // told when the last of them left (ResourceProgress at 1, once), and may
  // ask again.
  common::Result<NodeOutput, ResourceError> release_outgoing_resource(const LinkId& link_id,
                                                                      const ResourceHash& resource_hash,
                                                                      MonotonicInstant now,
                                                                      Release why = Release::answered);

  // ---- State ------------------------------------------------------------------------

  transport::Transport& transport() { return transport_; }
  const transport::Transport& transport() const { return transport_; }
  storage::Storage& storage() { return transport_.storage(); }
  const storage::Storage& storage() const { return transport_.storage(); }
  const std::map<LinkId, link::Link>& links() const { return links_; }
  // The link, or null; the node alone changes its links.
  const link::Link* find_link(const LinkId& link_id) const;
  // The resources on a link, or null when the link is unknown or has never
  // held one.
  const resource::LinkResources* link_resources(const LinkId& link_id) const;
  // The bitrate of the interface the link's packets go by, when the node
  // knows one (a radio's or a serial line's; none for TCP, UDP and the
  // other interfaces, and for a link not attached yet).
  std::optional<std::uint32_t> link_bitrate_bps(const LinkId& link_id) const;
  const std::map<DestinationHash, destination::Destination>& destinations() const { return destinations_; }
  const std::map<Hash16, PendingRequest>& pending_requests() const { return pending_requests_; }
  const link::ChannelReceipts& channel_receipts() const { return channel_receipts_; }
  std::size_t active_link_count() const;
  const NodeConfig& config() const { return config_; }

 private:
  // The output of an entry point: transport events handled, queues taken.
  NodeOutput collect_output(std::uint64_t now);
  // One received frame through the transport, its failure logged.
  void process_frame(InterfaceId iface, ByteView raw, std::uint64_t now);
  // The transport's queued events turned into node work. Taken whole: what
  // the handling queues anew waits for the next call.
  void handle_transport_events(std::uint64_t now);
  std::optional<std::uint64_t> next_deadline_ms(std::uint64_t now) const;

  // ---- Packet delivery (node.cpp) ----
  void handle_transport_event(transport::TransportEvent& event, std::uint64_t now);
  void deliver_packet(transport::event::PacketReceived& received, std::uint64_t now);
  void handle_proof_received(const transport::event::ProofReceived& proof);
  void fresh_path_response(const DestinationHash& dest);
  common::Result<void, destination::AnnounceError> announce_destination(const DestinationHash& dest,
                                                                        std::optional<ByteView> app_data);
  // A fresh signed announce of a registered destination, packed; the error
  // of building it, or PacketTooLarge when it does not fit one packet.
  // Emitted at the wall clock's time; without `app_data` it carries the
  // destination's announce_app_data.
  common::Result<Bytes, destination::AnnounceError> fresh_announce(destination::Destination& dest,
                                                                   std::optional<ByteView> app_data);

  // ---- Link bookkeeping and the link manager (link_management.cpp) ----
  void send_outbound(const LinkId& link_id, ByteView bytes, std::uint64_t now);
  void confirm_rtt_by_traffic(const LinkId& link_id);
  link::Link* link_of(const LinkId& link_id);
  void remove_link(const LinkId& link_id);
  // The resource slots of a link this node holds (made on first use).
  resource::LinkResources& resources_of(const LinkId& link_id) { return link_resources_[link_id]; }
  void finish_link_close(const LinkId& link_id, LinkCloseReason reason, bool is_initiator, const DestinationHash& dest,
                         std::uint64_t now);
  // Removes the link and reports it closed (the end of every link).
  void end_link(const LinkId& link_id, LinkCloseReason reason, std::uint64_t now);
  // Sends the close packet when it can be built, then ends the link.
  void close_and_remove(const LinkId& link_id, LinkCloseReason reason, std::uint64_t now);
  void touch_pending_requests(const LinkId& link_id, std::uint64_t now);
  void handle_link_packet(const packet::Packet& packet, ByteView raw, std::uint64_t now, InterfaceId iface);
  void take_up_link_request(const packet::Packet& packet, ByteView raw, std::uint64_t now, InterfaceId iface);
  void handle_link_proof(const packet::Packet& packet, std::uint64_t now, InterfaceId iface);
  void handle_data_proof(const packet::Packet& packet, std::uint64_t now);
  void handle_resource_proof(const packet::Packet& packet, std::uint64_t now);
  void validate_link_proof(const packet::Packet& packet, std::uint64_t now, InterfaceId iface);
  std::optional<Bytes> prove_channel_packet(const link::Link& link, const Hash32& packet_hash);
  void cancel_link_resource(const LinkId& link_id, bool incoming);
  void handle_link_data(const packet::Packet& packet, ByteView raw, std::uint64_t now);
  void handle_keepalive(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_link_identify(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_link_close(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_rtt(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_plain_link_data(link::Link& link, ByteView payload, ByteView raw, std::uint64_t now);
  void handle_request(link::Link& link, ByteView payload, ByteView raw, std::uint64_t now);
  void handle_response(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_resource_part(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_resource_advertisement(link::Link& link, ByteView payload, std::uint64_t now);
  // Starts `advertisement`'s transfer on `link` as the link's resource
  // strategy says (or asks the application), unless it names a resource
  // taken in lately.
  void take_advertisement(link::Link& link, resource::ResourceAdvertisement advertisement, std::uint64_t now);
  void handle_resource_request(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_hashmap_update(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_cache_request(link::Link& link, ByteView payload, std::uint64_t now);
  void handle_channel_packet(link::Link& link, ByteView payload, ByteView raw, std::uint64_t now);
  // Creates the incoming resource and sends its first request.
  common::Result<void, ResourceError> start_incoming_resource(link::Link& link,
                                                              const resource::ResourceAdvertisement& advertisement,
                                                              std::uint64_t now);
  void complete_incoming_resource(link::Link& link, resource::IncomingResource resource, std::uint64_t now);
  // Builds an encrypted link packet and sends it; false when it cannot be built.
  bool send_encrypted(link::Link& link, ByteView plaintext, packet::PacketContext context, std::uint64_t now);
  ResourceStrategy resource_strategy(const LinkId& link_id) const;
  // The link for a request or response: present and Active.
  common::Result<link::Link*, RequestError> active_link_for_request(const LinkId& link_id);

  // ---- Timer (node_tick.cpp) ----
  void tick_establishment(std::uint64_t now);
  bool due_for_early_resend(const LinkId& id, const link::Link& link, std::uint64_t now) const;
  // A path to `dest` appeared or changed: its pending outgoing link
  // requests go again along it at once.
  void resend_link_requests_to(const DestinationHash& dest, std::uint64_t now);
  // The request of a pending outgoing link, along the destination's path
  // now (broadcast without one); the link id stays the same. Restarts the
  // link's establishment time-out unless told not to.
  void send_link_request(link::Link& link, std::uint64_t now, bool restart_timeout = true);
  void tick_rtt(std::uint64_t now);
  void resend_rtt(link::Link& link, std::uint64_t now);
  void establish_without_rtt(link::Link& link, packet::PacketContext context, ByteView payload, std::uint64_t now);
  void tick_keepalive_and_stale(std::uint64_t now);
  void tick_channels(std::uint64_t now);
  void tick_resources(std::uint64_t now);
  void tick_requests(std::uint64_t now);
  void tick_management_announce(std::uint64_t now);
  // Ids of the links that meet `condition`, in id order.
  template <class Condition>
  std::vector<LinkId> links_where(Condition condition);

  std::string label(InterfaceId iface) const { return transport_.label(iface); }
  // `link`'s path to its destination: hop count, next hop for requests, MTU.
  struct RequestRoute {
    bool has_path = false;
    std::uint8_t hops = 1;
    std::optional<TransportId> transport_id;
    std::optional<std::uint32_t> mtu;
    std::optional<InterfaceId> interface;
  };
  RequestRoute request_route(const DestinationHash& dest) const;

  NodeConfig config_;
  // Before the transport, which reads it.
  std::unique_ptr<WallClock> wall_clock_;
  transport::Transport transport_;
  std::unique_ptr<RandomSource> random_;
  link::ChannelReceipts channel_receipts_;
  std::vector<NodeEvent> events_;
  // The node's own share of the next output's persist list.
  std::vector<storage::PersistItem> persist_;
  std::map<LinkId, link::Link> links_;
  std::map<LinkId, ResourceStrategy> resource_strategies_;
  // Beside links_: an entry only for a link that exists.
  std::map<LinkId, resource::LinkResources> link_resources_;
  std::map<DestinationHash, destination::Destination> destinations_;
  std::map<Hash16, RequestHandler> request_handlers_;
  std::map<Hash16, PendingRequest> pending_requests_;
  std::map<LinkId, std::uint8_t> link_request_retries_;
  // Pending outgoing links whose request went once more early since it was
  // last sent by the establishment time-out (or first), and when.
  std::map<LinkId, std::uint64_t> link_requests_resent_early_;
  std::vector<DestinationHash> management_destinations_;
  std::optional<std::uint64_t> next_management_announce_ms_;
  std::uint64_t rx_ring_drops_ = 0;
  std::uint64_t rx_ring_warned_at_ms_ = 0;
};

}  // namespace telvane_core::node
