// A link: an encrypted connection between two mesh nodes, opened by an
// initiator towards a SINGLE destination of a responder. One Link record
// lives on each side.
//
// Handshake: the initiator sends a link request (its ephemeral X25519 and
// Ed25519 public keys and the MTU it can take); the responder answers with a
// link proof signed by the destination's identity (its own ephemeral X25519
// key and the MTU it chose), which binds the link to the destination the
// initiator meant; both derive the 64-byte link key with HKDF-SHA256 (salt =
// link id) from the X25519 shared secret; the initiator then sends the
// measured round-trip time encrypted, which tells the responder that the
// initiator holds the key. After that both sides send tokens under the link
// key (identity/token.hpp).
//
// The record is pure state: every operation takes bytes (and, where it needs
// them, a random source) and returns the packet bytes the caller sends; the
// node owns the links, supplies the time and runs the timers. A link has no
// lock of its own: its owner uses it from one task at a time. Secrets (the
// ephemeral X25519 key, the link key, signing keys) are wiped when the link
// is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "common/result.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/link/channel.hpp"
#include "telvane_core/link/errors.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::link {

enum class LinkState : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
std::string_view to_string(LinkState state) noexcept;

// Where the node's establishment bookkeeping stands; the link itself only
// stores it.
struct PendingOutgoing {
  std::uint64_t created_at_ms = 0;
};
struct PendingIncoming {
  std::uint64_t proof_sent_at_ms = 0;
};
struct Established {};
using LinkPhase = std::variant<PendingOutgoing, PendingIncoming, Established>;

// Why a link closed, as the node reports it: `Normal` is the application's
// own close, `ChannelExhausted` a channel that gave up re-sending.
enum class LinkCloseReason : std::uint8_t { Normal, Timeout, InvalidProof, PeerClosed, Stale, ChannelExhausted };
std::string_view to_string(LinkCloseReason reason) noexcept;

// The link encryption mode signalled in the top three bits of the
// signalling bytes; AES-256-CBC tokens (1) are the only mode. A type of its
// own, so that the mode and the MTU cannot be passed in each other's place.
enum class LinkMode : std::uint8_t { Aes256Cbc = 1 };
inline constexpr std::uint32_t kDefaultMtu = 500;
// The most a peer may make a link's MTU when the interface does not report
// its hardware MTU: the MTU sizes the buffers and resource parts of a link,
// so a peer must not pick it unbounded.
inline constexpr std::uint32_t kMaxSignalledMtu = 262'144;
inline constexpr std::uint64_t kDefaultKeepaliveS = 360;
inline constexpr std::uint64_t kDefaultStaleS = 720;
// The least round trip an initiator tells its responder in the RTT packet:
// a responder's time-outs (its part requests', its keep-alives) run on it.
inline constexpr std::uint64_t kLeastRttToldMs = 500;
// How many proof packets a link keeps for re-sending.
inline constexpr std::size_t kProofCacheCapacity = 64;

inline constexpr std::size_t kLinkRequestPayloadSize = 67;
inline constexpr std::size_t kLinkProofPayloadSize = 99;
inline constexpr std::uint8_t kKeepaliveFromInitiator = 0xFF;
inline constexpr std::uint8_t kKeepaliveFromResponder = 0xFE;
inline constexpr std::uint8_t kRttMarker = 0xCB;

using LinkKey = SecretBytes<64>;

// The largest plaintext one link data packet carries at `mtu`:
// floor((mtu - 68) / 16) * 16 - 1 (431 at 500).
std::size_t link_mdu(std::uint32_t mtu) noexcept;

// The three signalling bytes: mode in bits 23-21, MTU in bits 20-0.
std::array<std::uint8_t, 3> signalling_bytes(LinkMode mode, std::uint32_t mtu) noexcept;

// RTT seconds as stored microseconds: negative or NaN is 0, saturating.
std::uint64_t rtt_us_from_seconds(double rtt_s) noexcept;

class Link {
 public:
  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  ~Link();

  // ---- creation and handshake ----

  // An initiator link in Pending with fresh ephemeral keys; its id is set
  // when the request is built.
  static Link new_outgoing(const DestinationHash& destination, RandomSource& random);
  // The request frame: header 2 via `transport_id` (and `hops` stored on the
  // link) or header 1 direct. Signals `hardware_mtu` when known, else 500.
  // Sets the link id.
  Bytes build_link_request_packet(const std::optional<TransportId>& transport_id, std::uint8_t hops,
                                  std::optional<std::uint32_t> hardware_mtu);
  // A responder link for a received request payload (`link_id` from
  // packet::link_id_from_request). The signalled MTU is capped by the
  // receiving interface's hardware MTU, or by kMaxSignalledMtu when unknown.
  static common::Result<Link, LinkError> new_incoming(ByteView request_payload, const LinkId& link_id,
                                                      const DestinationHash& destination, RandomSource& random,
                                                      std::optional<std::uint32_t> hardware_mtu);
  // The accepting destination's signing key (responder).
  void set_signing_key(identity::SigningKey key);
  // The link proof frame, signed by the destination's identity; derives the
  // link key and moves the responder to Handshake.
  common::Result<Bytes, LinkError> build_proof_packet(const identity::Identity& destination_identity, LinkMode mode,
                                                      std::uint32_t mtu);
  // The destination's Ed25519 key, which the proof must be signed with
  // (initiator).
  common::Result<void, LinkError> set_peer_signing_key(ByteView ed25519_public_key);
  // Checks the proof and activates the initiator. Consumes the ephemeral
  // private key once the signature verified, whatever follows.
  common::Result<void, LinkError> validate_proof(ByteView proof_payload);
  common::Result<Bytes, LinkError> build_rtt_packet(RandomSource& random, double rtt_s);
  // Activates the responder; returns the RTT in seconds.
  common::Result<double, LinkError> handle_rtt_packet(ByteView payload);
  // Activates a responder in Handshake whose round-trip packet was lost,
  // on a packet the initiator encrypted with the link key (`payload`
  // decrypts): only the initiator can derive the key, and it does so only
  // once it has checked the proof. The RTT stays unknown. InvalidState
  // outside a responder's Handshake; the decryption's error otherwise.
  common::Result<void, LinkError> activate_on_traffic(ByteView payload);

  // ---- traffic ----

  // An encrypted data frame (Active only).
  common::Result<Bytes, LinkError> build_packet(ByteView data, packet::PacketContext context,
                                                RandomSource& random) const;
  // Unencrypted data and proof frames (Active only); resource parts are
  // encrypted as a whole by the resource layer and travel in these.
  common::Result<Bytes, LinkError> build_plain_packet(ByteView data, packet::PacketContext context) const;
  common::Result<Bytes, LinkError> build_plain_proof_packet(ByteView data, packet::PacketContext context) const;
  // Decrypts a token into `out` (at least the token length minus 48 bytes);
  // no state check. Returns the plaintext length.
  common::Result<std::size_t, LinkError> decrypt(ByteView token, std::span<std::uint8_t> out) const;
  common::Result<Bytes, LinkError> decrypt(ByteView token) const;
  // The proof frame of a received packet (Active only): packet hash (32) and
  // its signature under `signing_key`.
  common::Result<Bytes, LinkError> prove_packet(const Hash32& packet_hash,
                                                const identity::SigningKey& signing_key) const;
  // True for a 96-byte proof of `packet_hash` signed by the peer.
  bool validate_data_proof(ByteView proof, ByteView packet_hash) const;
  // Ed25519 verification under the peer's signing key (false without one).
  bool verify(ByteView message, ByteView signature) const;
  // Active or Stale only.
  common::Result<Bytes, LinkError> build_keepalive_packet() const;
  // Keep-alive = RTT * 360 / 1.75 clamped to 5..360 s, stale = twice that.
  void update_keepalive(double rtt_s) noexcept;
  // Active or Stale only.
  common::Result<Bytes, LinkError> build_close_packet(RandomSource& random);
  // Closes the link when the payload is this link's id under the link key.
  common::Result<void, LinkError> handle_close_packet(ByteView payload);

  // ---- timers ----

  // 500 while the RTT is unknown, else max(1, RTT ms).
  std::uint64_t rtt_ms() const noexcept;
  // Request and response time-out: 10 s, or 3 RTT when that is longer.
  std::uint64_t timeout_ms() const noexcept;
  std::uint64_t establishment_timeout_ms() const noexcept;
  // When an initiator's request goes once more before its establishment
  // time-out: a second per hop, the first hop's extra time, and a second.
  std::uint64_t request_resend_ms() const noexcept;

  // ---- state ----

  const LinkId& link_id() const noexcept { return link_id_; }
  const DestinationHash& destination_hash() const noexcept { return destination_hash_; }
  bool is_initiator() const noexcept { return initiator_; }
  LinkState state() const noexcept { return state_; }
  // No inbound traffic for the stale time: an Active link goes Stale (a link
  // in any other state stays as it is).
  void mark_stale() noexcept;
  // Traffic arrived on a Stale link: it is Active again (at `now_ms`).
  // False, and nothing changes, when the link was not Stale.
  bool recover(std::uint64_t now_ms) noexcept;
  // This side closed the link (its close packet, when one could be built,
  // goes out): Closed.
  void close() noexcept { state_ = LinkState::Closed; }
  std::uint32_t mtu() const noexcept { return mtu_; }
  std::uint8_t hops() const noexcept { return hops_; }
  void set_hops(std::uint8_t hops) noexcept { hops_ = hops; }
  std::optional<std::uint64_t> rtt_us() const noexcept { return rtt_us_; }
  // On a responder: how long the initiator's round-trip packet took to
  // follow this side's proof, the round trip as this side saw it (the one it
  // is told may be a floor above it); when that packet did not come, how
  // long the initiator's first packet under the link's key took, which it
  // sent only once it had the proof (a round trip or more). None on an
  // initiator.
  std::optional<std::uint64_t> handshake_rtt_seen_ms() const noexcept { return handshake_rtt_seen_ms_; }
  void set_rtt_us(std::optional<std::uint64_t> rtt_us) noexcept { rtt_us_ = rtt_us; }
  std::uint64_t keepalive_s() const noexcept { return keepalive_s_; }
  std::uint64_t stale_s() const noexcept { return stale_s_; }
  bool has_link_key() const noexcept { return link_key_.has_value(); }
  const identity::SigningKey& own_signing_key() const noexcept { return own_signing_key_; }
  const std::optional<identity::SigningKey>& owner_signing_key() const noexcept { return owner_signing_key_; }
  const std::optional<identity::Ed25519PublicKey>& peer_signing_key() const noexcept { return peer_signing_key_; }
  const identity::X25519Key& own_x25519_public_key() const noexcept { return own_x25519_public_; }
  const std::optional<identity::X25519Key>& peer_x25519_public_key() const noexcept { return peer_x25519_public_; }

  // ---- slots ----

  const std::optional<identity::Identity>& remote_identity() const noexcept { return remote_identity_; }
  // Replaces (or clears) the identity the peer identified with; the one
  // replaced lets go of its secret share.
  void set_remote_identity(std::optional<identity::Identity> identity) { remote_identity_ = std::move(identity); }
  // On a responder: the link proof frame it sent, kept for re-sending until
  // the RTT packet arrives.
  const std::optional<Bytes>& retained_packet() const noexcept { return retained_packet_; }
  // Proof frames this side sent, by the hash of the packet they prove. Holds
  // at most kProofCacheCapacity entries; the oldest insert goes first.
  void cache_proof(const Hash32& packet_hash, Bytes proof_packet);
  const Bytes* cached_proof(ByteView packet_hash) const;

  // ---- the channel and the resource layer's key: the link owns them, the node drives them ----

  // The 64-byte key the resource layer encrypts whole resources under.
  const std::optional<LinkKey>& link_key() const noexcept { return link_key_; }
  // The channel, created on first use with the window tier of `rtt_ms`.
  Channel& ensure_channel(std::uint64_t rtt_ms);
  Channel* channel() noexcept { return channel_.get(); }
  const Channel* channel() const noexcept { return channel_.get(); }

  // ---- the node's bookkeeping of the link ----
  // Times come in milliseconds of the node's monotonic clock; the traffic
  // times are kept in whole seconds, as the keep-alive and stale rules count
  // them.

  // Where establishment stands, as the node's timer counts it.
  const LinkPhase& phase() const noexcept { return phase_; }
  // The initiator sent (or re-sent) its link request at `now_ms`.
  void note_request_sent(std::uint64_t now_ms) noexcept { phase_ = PendingOutgoing{now_ms}; }
  // A responder took up a link request at `now_ms`; it waits to be accepted.
  void note_request_received(std::uint64_t now_ms) noexcept { phase_ = PendingIncoming{now_ms}; }
  // A responder sent `proof_packet` at `now_ms`: kept for re-sending until the
  // RTT packet arrives.
  void note_proof_sent(Bytes proof_packet, std::uint64_t now_ms) {
    retained_packet_ = std::move(proof_packet);
    phase_ = PendingIncoming{now_ms};
  }
  // The handshake completed at `now_ms` with the given round-trip time:
  // keep-alive and stale times follow from it and inbound traffic counts
  // from now.
  // On a responder it also times the round trip it saw itself.
  void note_established(std::uint64_t now_ms, double rtt_s) noexcept;
  // The same without a round-trip time: the keep-alive and stale times stay;
  // a responder still times the round trip it saw, up to the packet that
  // ended its handshake.
  void note_established(std::uint64_t now_ms) noexcept;
  // The interface the link's traffic arrived on.
  const std::optional<InterfaceId>& attached_interface() const noexcept { return attached_interface_; }
  void attach_interface(InterfaceId iface) noexcept { attached_interface_ = iface; }
  // The destination's proof strategy (set when the responder accepts).
  std::uint8_t proof_strategy() const noexcept { return proof_strategy_; }
  void set_proof_strategy(std::uint8_t strategy) noexcept { proof_strategy_ = strategy; }
  // The initiator's RTT packet: when it last went out and how often.
  const std::optional<std::uint64_t>& rtt_sent_at_ms() const noexcept { return rtt_sent_at_ms_; }
  std::uint8_t rtt_attempts() const noexcept { return rtt_attempts_; }
  void note_rtt_sent(std::uint64_t now_ms) noexcept {
    rtt_sent_at_ms_ = now_ms;
    ++rtt_attempts_;
  }
  // The peer's traffic showed the RTT packet arrived: it goes out no more.
  bool rtt_confirmed() const noexcept { return rtt_confirmed_; }
  void confirm_rtt() noexcept {
    rtt_confirmed_ = true;
    rtt_sent_at_ms_.reset();
  }
  const std::optional<std::uint64_t>& established_at_s() const noexcept { return established_at_s_; }
  std::uint64_t last_inbound_s() const noexcept { return last_inbound_s_; }
  void note_inbound(std::uint64_t now_ms) noexcept { last_inbound_s_ = now_ms / 1000; }
  std::uint64_t last_outbound_s() const noexcept { return last_outbound_s_; }
  void note_outbound(std::uint64_t now_ms) noexcept { last_outbound_s_ = now_ms / 1000; }
  std::uint64_t last_keepalive_s() const noexcept { return last_keepalive_s_; }
  void note_keepalive_sent(std::uint64_t now_ms) noexcept { last_keepalive_s_ = now_ms / 1000; }
  // Added to an initiator's establishment time-out (slow first hops).
  std::uint64_t first_hop_extra_ms() const noexcept { return first_hop_extra_ms_; }
  void set_first_hop_extra_ms(std::uint64_t ms) noexcept { first_hop_extra_ms_ = ms; }

 private:
  // Draws the ephemeral X25519 key, then the Ed25519 signing key.
  Link(const DestinationHash& destination, bool initiator, RandomSource& random);

  // A frame addressed to the link id. The context flag is set only for the
  // contexts callers choose (data, plain and proof packets), not for the
  // link's own control packets.
  Bytes build_frame(packet::PacketType type, packet::PacketContext context, bool context_flag, ByteView payload) const;
  // A data frame whose payload is a token of `plaintext` under the link key.
  common::Result<Bytes, LinkError> build_encrypted(packet::PacketContext context, bool context_flag, ByteView plaintext,
                                                   RandomSource& random) const;
  LinkKey derive_link_key(std::span<const std::uint8_t, 32> own_private,
                          std::span<const std::uint8_t, 32> peer_public) const;

  LinkId link_id_;
  DestinationHash destination_hash_;
  bool initiator_ = false;
  LinkState state_ = LinkState::Pending;
  LinkPhase phase_ = Established{};
  // Declared in the order the constructor draws them.
  std::optional<SecretBytes<32>> own_x25519_private_;
  identity::X25519Key own_x25519_public_{};
  identity::SigningKey own_signing_key_;
  std::optional<identity::SigningKey> owner_signing_key_;
  std::optional<identity::X25519Key> peer_x25519_public_;
  std::optional<identity::Ed25519PublicKey> peer_signing_key_;
  std::optional<LinkKey> link_key_;
  std::uint32_t mtu_ = kDefaultMtu;
  // The MTU this side can take (the hardware MTU it knew when the handshake
  // started); what the peer signals back is capped by it.
  std::uint32_t mtu_cap_ = kMaxSignalledMtu;
  std::uint8_t hops_ = 0;
  std::optional<std::uint64_t> rtt_us_;
  std::optional<std::uint64_t> handshake_rtt_seen_ms_;
  std::uint64_t keepalive_s_ = kDefaultKeepaliveS;
  std::uint64_t stale_s_ = kDefaultStaleS;
  std::optional<identity::Identity> remote_identity_;
  std::optional<Bytes> retained_packet_;
  std::map<Hash32, Bytes> proof_cache_;
  std::deque<Hash32> proof_cache_order_;
  std::unique_ptr<Channel> channel_;
  std::optional<InterfaceId> attached_interface_;
  std::uint8_t proof_strategy_ = 0x21;
  std::optional<std::uint64_t> rtt_sent_at_ms_;
  std::uint8_t rtt_attempts_ = 0;
  bool rtt_confirmed_ = false;
  std::optional<std::uint64_t> established_at_s_;
  std::uint64_t last_inbound_s_ = 0;
  std::uint64_t last_keepalive_s_ = 0;
  std::uint64_t last_outbound_s_ = 0;
  std::uint64_t first_hop_extra_ms_ = 0;
};

}  // namespace telvane_core::link
