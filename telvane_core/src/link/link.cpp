/*
 * Runs one end of an encrypted link: key exchange, frame building, decryption, timing and a cache
 * of proofs. The initiator calls build_link_request_packet, which fixes the link id, and becomes
 * Active in validate_proof, which needs the peer's signing key set beforehand. The responder
 * starts in new_incoming, reaches Handshake in build_proof_packet and turns Active in
 * handle_rtt_packet or activate_on_traffic. The packet builders check state_, and link_key_, set
 * by the proof step on either side, feeds encryption and decryption. note_established is a
 * separate call that moves phase_ and restarts the inbound clock.
 */
#include "telvane_core/link/link.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "crypto/primitives.hpp"
#include "telvane_core/identity/token.hpp"
#include "telvane_core/saturating.hpp"

namespace telvane_core::link {

namespace {

constexpr std::string_view kLinkLog = "telvane_core::link";
constexpr std::size_t kLinkHeaderSize = packet::kHeader1Size;
constexpr std::size_t kX25519Size = 32;
constexpr std::size_t kEd25519Size = 32;
// In a request the signalling bytes follow two 32-byte keys. In a proof a 64-byte signature comes
// first, then the 32-byte X25519 key, then the signalling bytes at 96.
constexpr std::size_t kSignalOffset = 64;
constexpr std::size_t kProofKeyOffset = 64;
constexpr std::size_t kProofSignalOffset = 96;
// One marker byte and the eight bytes of a double.
constexpr std::size_t kRttPlaintextSize = 9;
// The MTU has 21 bits on the wire: five in the first signalling byte and sixteen in the next two.
constexpr std::uint32_t kMtuMask = 0x1F'FFFF;
constexpr std::uint64_t kEstablishmentPerHopMs = 6'000;
constexpr std::uint64_t kResponderEstablishmentExtraMs = 54'000;
constexpr std::uint64_t kMinTimeoutMs = 10'000;
constexpr std::uint64_t kUnknownRttMs = 500;

common::unexpected<LinkError> link_failure(LinkError error) { return common::unexpected<LinkError>(error); }

// A short token is a failed key exchange; a wrong tag is a forged or foreign
// packet; anything else failed in decryption.
LinkError link_error_of(const identity::TokenError& error) {
  if (error.kind() == identity::TokenErrorKind::TagMismatch) return link_error::InvalidProof{};
  return link_error::KeyExchangeFailed{};
}

// Reads the first three bytes without a size check, so callers must pass at least that many. The
// upper three bits of the first byte hold the mode and are masked off.
std::uint32_t signalled_mtu(ByteView signalling) {
  return (static_cast<std::uint32_t>(signalling[0] & 0x1F) << 16) | (static_cast<std::uint32_t>(signalling[1]) << 8) |
         signalling[2];
}

bool is_mode_aes256_cbc(std::uint8_t signal_byte) {
  return (signal_byte & 0xE0) == (static_cast<unsigned>(LinkMode::Aes256Cbc) << 5);
}

SecretBytes<32> draw_secret(RandomSource& random) {
  SecretBytes<32> secret;
  random.fill(secret.mutable_view());
  return secret;
}

}  // namespace

std::string_view to_string(LinkState state) noexcept {
  switch (state) {
    case LinkState::Pending: return "Pending";
    case LinkState::Handshake: return "Handshake";
    case LinkState::Active: return "Active";
    case LinkState::Stale: return "Stale";
    case LinkState::Closed: return "Closed";
  }
  // Reached for a value that matches no enumerator, which a cast can produce.
  return "Unknown";
}

std::string_view to_string(LinkCloseReason reason) noexcept {
  switch (reason) {
    case LinkCloseReason::Normal: return "Normal";
    case LinkCloseReason::Timeout: return "Timeout";
    case LinkCloseReason::InvalidProof: return "InvalidProof";
    case LinkCloseReason::PeerClosed: return "PeerClosed";
    case LinkCloseReason::Stale: return "Stale";
    case LinkCloseReason::ChannelExhausted: return "ChannelExhausted";
  }
  return "Unknown";
}

// Largest plaintext that fits one encrypted packet. For an MTU of 500, (500 - 68) / 16 gives 27
// blocks, or 432 bytes, less one for padding: 431. Below 84 not even one block fits; the early
// return also keeps the unsigned subtraction from wrapping.
std::size_t link_mdu(std::uint32_t mtu) noexcept {
  // IV and tag (48), header (19) and one byte of padding, in whole blocks.
  if (mtu < 68 + 16) return 0;
  return ((mtu - 68) / 16) * 16 - 1;
}

// Packs the mode into the top three bits and the MTU into the 21 below, high byte first. An MTU of
// 500 (0x1F4) leaves the low five bits of the first byte zero and gives 0x01, 0xF4 for the others.
// Higher MTU bits are dropped.
std::array<std::uint8_t, 3> signalling_bytes(LinkMode mode, std::uint32_t mtu) noexcept {
  return {static_cast<std::uint8_t>((static_cast<unsigned>(mode) << 5) | ((mtu >> 16) & 0x1F)),
          static_cast<std::uint8_t>((mtu >> 8) & 0xFF), static_cast<std::uint8_t>(mtu & 0xFF)};
}

std::uint64_t rtt_us_from_seconds(double rtt_s) noexcept {
  // The negated test sends NaN to zero together with negative values.
  if (!(rtt_s > 0)) return 0;
  const double us = rtt_s * 1'000'000.0;
  // The bound is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is
  // capped first; infinity ends up here too.
  if (us >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(us);
}

// Both roles draw a fresh X25519 key pair and signing key here. The public key is computed from
// the private member, so the class must declare own_x25519_private_ before own_x25519_public_:
// members initialise in declaration order, not in the order of this list.
Link::Link(const DestinationHash& destination, bool initiator, RandomSource& random)
    : destination_hash_(destination),
      initiator_(initiator),
      own_x25519_private_(draw_secret(random)),
      own_x25519_public_(crypto::x25519_public_key(own_x25519_private_->view())),
      own_signing_key_(identity::SigningKey::generate(random)) {}

Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

Link Link::new_outgoing(const DestinationHash& destination, RandomSource& random) {
  return Link(destination, true, random);
}

Bytes Link::build_link_request_packet(const std::optional<TransportId>& transport_id, std::uint8_t hops,
                                      std::optional<std::uint32_t> hardware_mtu) {
  packet::Packet request;
  request.packet_type = packet::PacketType::LinkRequest;
  request.destination_type = packet::DestinationType::Single;
  request.destination_hash = destination_hash_;
  if (transport_id) {
    request.header_type = packet::HeaderType::Header2;
    request.transport_type = packet::TransportType::Transport;
    request.transport_id = transport_id;
    // The hop count is kept only for a transported request; establishment_timeout_ms and
    // request_resend_ms scale with it.
    hops_ = hops;
  }
  const auto signalling =
      signalling_bytes(LinkMode::Aes256Cbc, hardware_mtu ? (*hardware_mtu & kMtuMask) : kDefaultMtu);
  std::array<std::uint8_t, kLinkRequestPayloadSize> payload{};
  std::copy(own_x25519_public_.begin(), own_x25519_public_.end(), payload.begin());
  const auto& ed25519 = own_signing_key_.public_key();
  std::copy(ed25519.begin(), ed25519.end(), payload.begin() + kX25519Size);
  std::copy(signalling.begin(), signalling.end(), payload.begin() + kSignalOffset);
  request.data = packet::PacketData::inline_copy(payload);
  // A header-2 record always carries its transport id here, so packing
  // cannot fail.
  Bytes frame = *request.pack();
  // The id is derived from the packed frame, so it exists only after packing. It enters both the
  // key derivation and the signed proof data, so this must run before validate_proof.
  link_id_ = packet::link_id_from_request(frame);
  // The cap keeps the value as given, while the signalled one was masked to 21 bits.
  // validate_proof later limits the peer's answer to it.
  if (hardware_mtu) mtu_cap_ = *hardware_mtu;
  return frame;
}

// Every check comes before the Link is built, so a refused request draws no random keys. The
// caller supplies link_id, which must match the id the initiator derived from its frame, or the
// two sides end up with different keys.
common::Result<Link, LinkError> Link::new_incoming(ByteView request_payload, const LinkId& link_id,
                                                   const DestinationHash& destination, RandomSource& random,
                                                   std::optional<std::uint32_t> hardware_mtu) {
  if (request_payload.size() < kX25519Size + kEd25519Size) return link_failure(link_error::InvalidRequest{});
  const std::uint32_t cap = hardware_mtu.value_or(kMaxSignalledMtu);
  std::uint32_t mtu = kDefaultMtu;
  // The signalling bytes are optional: a payload with just the two keys is accepted and keeps
  // kDefaultMtu.
  if (request_payload.size() >= kLinkRequestPayloadSize) {
    const ByteView signalling = request_payload.subspan(kSignalOffset, 3);
    if (!is_mode_aes256_cbc(signalling[0])) return link_failure(link_error::UnsupportedMode{});
    // A signalled value below the default is raised to it. The cap is applied last, so it wins
    // even when it is smaller than the default.
    mtu = std::min(std::max(kDefaultMtu, signalled_mtu(signalling)), cap);
  }
  const ByteView peer_ed25519 = request_payload.subspan(kX25519Size, kEd25519Size);
  if (!identity::is_valid_ed25519_public_key(peer_ed25519)) return link_failure(link_error::InvalidRequest{});

  Link link(destination, false, random);
  link.link_id_ = link_id;
  link.mtu_ = mtu;
  link.mtu_cap_ = cap;
  identity::X25519Key peer_x25519{};
  std::copy_n(request_payload.begin(), kX25519Size, peer_x25519.begin());
  link.peer_x25519_public_ = peer_x25519;
  identity::Ed25519PublicKey peer_key{};
  std::copy(peer_ed25519.begin(), peer_ed25519.end(), peer_key.begin());
  link.peer_signing_key_ = peer_key;
  return link;
}

void Link::set_signing_key(identity::SigningKey key) { owner_signing_key_ = std::move(key); }

// Mixes link_id_ into the derivation, so the id must be set first and the same key pair gives
// another key under another id. The raw shared secret is wiped when the function returns, also by
// exception.
LinkKey Link::derive_link_key(std::span<const std::uint8_t, 32> own_private,
                              std::span<const std::uint8_t, 32> peer_public) const {
  identity::X25519Key shared = crypto::x25519(own_private, peer_public);
  crypto::WipeOnExit wipe_shared{std::span<std::uint8_t>(shared)};
  return identity::derive_token_key(shared, link_id_.view());
}

// Answers a request as responder. A successful call leaves Pending, so a second one returns
// InvalidState; to repeat the proof, the caller has to keep the returned frame.
common::Result<Bytes, LinkError> Link::build_proof_packet(const identity::Identity& destination_identity, LinkMode mode,
                                                          std::uint32_t mtu) {
  if (state_ != LinkState::Pending || initiator_) return link_failure(link_error::InvalidState{});
  if (!peer_x25519_public_ || !own_x25519_private_) return link_failure(link_error::KeyExchangeFailed{});
  // Checked before anything changes, so a refusal leaves the link as it was.
  if (!destination_identity.has_private_key()) return link_failure(link_error::NoIdentity{});

  LinkKey key = derive_link_key(own_x25519_private_->view(), *peer_x25519_public_);
  const auto signalling = signalling_bytes(mode, mtu);
  // Signed in this order: link id, own X25519 key, destination Ed25519 key, signalling.
  // validate_proof rebuilds the same bytes, so the two must change together. The destination key
  // is signed but not sent; the initiator has to know it already.
  Bytes signed_data;
  signed_data.reserve(16 + kX25519Size + kEd25519Size + signalling.size());
  signed_data.insert(signed_data.end(), link_id_.bytes.begin(), link_id_.bytes.end());
  signed_data.insert(signed_data.end(), own_x25519_public_.begin(), own_x25519_public_.end());
  const auto& destination_key = destination_identity.ed25519_public_key();
  signed_data.insert(signed_data.end(), destination_key.begin(), destination_key.end());
  signed_data.insert(signed_data.end(), signalling.begin(), signalling.end());
  const auto signature = destination_identity.sign(signed_data);
  if (!signature) return link_failure(link_error::NoIdentity{});

  std::array<std::uint8_t, kLinkProofPayloadSize> payload{};
  std::copy(signature->begin(), signature->end(), payload.begin());
  std::copy(own_x25519_public_.begin(), own_x25519_public_.end(), payload.begin() + kProofKeyOffset);
  std::copy(signalling.begin(), signalling.end(), payload.begin() + kProofSignalOffset);
  // The key and the state are stored only after signing has succeeded, so a failure above leaves
  // the link Pending.
  link_key_ = std::move(key);
  state_ = LinkState::Handshake;
  return build_frame(packet::PacketType::Proof, packet::PacketContext::Lrproof, false, payload);
}

// The initiator needs this before validate_proof, which otherwise returns NoDestination. A
// rejected key leaves the earlier one in place.
common::Result<void, LinkError> Link::set_peer_signing_key(ByteView ed25519_public_key) {
  if (!identity::is_valid_ed25519_public_key(ed25519_public_key)) {
    return link_failure(link_error::KeyExchangeFailed{});
  }
  identity::Ed25519PublicKey key{};
  std::copy(ed25519_public_key.begin(), ed25519_public_key.end(), key.begin());
  peer_signing_key_ = key;
  return {};
}

common::Result<void, LinkError> Link::validate_proof(ByteView proof_payload) {
  // A responder never receives a link proof; taking one would let a peer
  // pick the key of a link it did not open.
  if (state_ != LinkState::Pending || !initiator_) return link_failure(link_error::InvalidState{});
  if (proof_payload.size() < kLinkProofPayloadSize) return link_failure(link_error::InvalidProof{});
  if (!peer_signing_key_) return link_failure(link_error::NoDestination{});

  const ByteView peer_x25519 = proof_payload.subspan(kProofKeyOffset, kX25519Size);
  const ByteView signalling = proof_payload.subspan(kProofSignalOffset, 3);
  // Uses the stored signing key, not one from the payload, so a proof signed for another
  // destination does not verify. A failed signature returns before the ephemeral key is touched,
  // and the link can still accept a later proof.
  Bytes signed_data;
  signed_data.reserve(16 + kX25519Size + kEd25519Size + signalling.size());
  signed_data.insert(signed_data.end(), link_id_.bytes.begin(), link_id_.bytes.end());
  signed_data.insert(signed_data.end(), peer_x25519.begin(), peer_x25519.end());
  signed_data.insert(signed_data.end(), peer_signing_key_->begin(), peer_signing_key_->end());
  signed_data.insert(signed_data.end(), signalling.begin(), signalling.end());
  if (!verify(signed_data, proof_payload.first(identity::kSignatureSize))) {
    return link_failure(link_error::InvalidProof{});
  }

  // The ephemeral key serves one verified proof only.
  std::optional<SecretBytes<32>> own_private = std::move(own_x25519_private_);
  // Moving out of an optional leaves it engaged, so the reset is what marks the key as used.
  own_x25519_private_.reset();
  if (!own_private) return link_failure(link_error::KeyExchangeFailed{});
  identity::X25519Key peer_key{};
  std::copy(peer_x25519.begin(), peer_x25519.end(), peer_key.begin());
  LinkKey key = derive_link_key(own_private->view(), peer_key);
  if (!is_mode_aes256_cbc(signalling[0])) return link_failure(link_error::InvalidProof{});

  // The same clamp as in new_incoming: at least the default, then at most the cap.
  mtu_ = std::min(std::max(kDefaultMtu, signalled_mtu(signalling)), mtu_cap_);
  peer_x25519_public_ = peer_key;
  link_key_ = std::move(key);
  state_ = LinkState::Active;
  return {};
}

common::Result<Bytes, LinkError> Link::build_rtt_packet(RandomSource& random, double rtt_s) {
  if (state_ != LinkState::Active) return link_failure(link_error::InvalidState{});
  std::array<std::uint8_t, kRttPlaintextSize> plaintext{};
  plaintext[0] = kRttMarker;
  const auto bits = std::bit_cast<std::uint64_t>(rtt_s);
  // Most significant byte first: shifts run from 56 down to 0. An RTT of 0.25 s has the bits
  // 0x3FD0000000000000 and is sent as 3F D0 followed by six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) plaintext[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  return build_encrypted(packet::PacketContext::Lrrtt, false, plaintext, random);
}

// Takes the responder from Handshake to Active with the round trip the initiator measured. The
// returned double is the peer's raw value and may be negative or NaN; rtt_us_ holds the clamped
// form, and update_keepalive copes with either.
common::Result<double, LinkError> Link::handle_rtt_packet(ByteView payload) {
  if (state_ != LinkState::Handshake || initiator_ || !link_key_) return link_failure(link_error::InvalidState{});
  auto plaintext = decrypt(payload);
  if (!plaintext) return link_failure(plaintext.error());
  if (plaintext->size() < kRttPlaintextSize || (*plaintext)[0] != kRttMarker) {
    return link_failure(link_error::InvalidRtt{});
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 1; i < kRttPlaintextSize; ++i) bits = (bits << 8) | (*plaintext)[i];
  const double rtt_s = std::bit_cast<double>(bits);
  rtt_us_ = rtt_us_from_seconds(rtt_s);
  VLOG_DEBUG(kLinkLog, {{"rtt_ms", *rtt_us_ / 1000}}, "link: handshake RTT measured");
  state_ = LinkState::Active;
  retained_packet_.reset();
  return rtt_s;
}

// Lets other traffic stand in for a round-trip packet that has not arrived: a payload that
// decrypts shows that the peer has the link key. The plaintext is discarded, so the caller must
// decrypt again to use it. rtt_us_ stays unset, and rtt_ms keeps returning its 500 ms fallback.
common::Result<void, LinkError> Link::activate_on_traffic(ByteView payload) {
  if (state_ != LinkState::Handshake || initiator_ || !link_key_) return link_failure(link_error::InvalidState{});
  if (auto plaintext = decrypt(payload); !plaintext) return link_failure(plaintext.error());
  state_ = LinkState::Active;
  retained_packet_.reset();
  return {};
}

// Lays out the 19-byte header: flags, hop count, 16-byte link id, context. The flags byte has the
// context flag at 0x20, the destination type from bit 2 up and the packet type at the bottom. The
// payload is copied as given, so encryption is up to the caller.
Bytes Link::build_frame(packet::PacketType type, packet::PacketContext context, bool context_flag,
                        ByteView payload) const {
  Bytes frame;
  frame.reserve(kLinkHeaderSize + payload.size());
  frame.push_back(static_cast<std::uint8_t>((context_flag ? 0x20 : 0) |
                                            (static_cast<unsigned>(packet::DestinationType::Link) << 2) |
                                            static_cast<unsigned>(type)));
  frame.push_back(0);  // hops
  frame.insert(frame.end(), link_id_.bytes.begin(), link_id_.bytes.end());
  frame.push_back(static_cast<std::uint8_t>(context));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Checks for a key but not for a state; the callers decide in which states they may send.
common::Result<Bytes, LinkError> Link::build_encrypted(packet::PacketContext context, bool context_flag,
                                                       ByteView plaintext, RandomSource& random) const {
  if (!link_key_) return link_failure(link_error::InvalidState{});
  // A fresh IV for each packet, so that equal plaintexts do not give equal tokens under the one
  // link key.
  std::array<std::uint8_t, identity::kTokenIvSize> iv{};
  random.fill(iv);
  // The header, then the token written straight into the frame.
  Bytes frame = build_frame(packet::PacketType::Data, context, context_flag, {});
  // Room for the token is made first because encrypt writes into a span, which cannot grow. The
  // second resize cuts the frame to what was written.
  frame.resize(kLinkHeaderSize + identity::token_size(plaintext.size()));
  auto written = identity::token::encrypt(link_key_->view(), iv, plaintext,
                                          std::span<std::uint8_t>(frame).subspan(kLinkHeaderSize));
  if (!written) return link_failure(link_error::KeyExchangeFailed{});
  frame.resize(kLinkHeaderSize + *written);
  return frame;
}

common::Result<Bytes, LinkError> Link::build_packet(ByteView data, packet::PacketContext context,
                                                    RandomSource& random) const {
  if (state_ != LinkState::Active) return link_failure(link_error::InvalidState{});
  return build_encrypted(context, context != packet::PacketContext::None, data, random);
}

// Sends data unencrypted under the link id, for payloads that are already protected or need no
// secrecy.
common::Result<Bytes, LinkError> Link::build_plain_packet(ByteView data, packet::PacketContext context) const {
  if (state_ != LinkState::Active) return link_failure(link_error::InvalidState{});
  return build_frame(packet::PacketType::Data, context, context != packet::PacketContext::None, data);
}

common::Result<Bytes, LinkError> Link::build_plain_proof_packet(ByteView data, packet::PacketContext context) const {
  if (state_ != LinkState::Active) return link_failure(link_error::InvalidState{});
  return build_frame(packet::PacketType::Proof, context, context != packet::PacketContext::None, data);
}

common::Result<std::size_t, LinkError> Link::decrypt(ByteView token, std::span<std::uint8_t> out) const {
  if (!link_key_) return link_failure(link_error::InvalidState{});
  if (token.size() < identity::kTokenMinSize) return link_failure(link_error::KeyExchangeFailed{});
  auto length = identity::token::decrypt(link_key_->view(), token, out);
  if (!length) return link_failure(link_error_of(length.error()));
  return *length;
}

common::Result<Bytes, LinkError> Link::decrypt(ByteView token) const {
  // The token less its overhead is an upper bound for the plaintext, and the result is trimmed
  // once the padding is known. A token shorter than the overhead gets an empty buffer instead of a
  // wrapped size.
  Bytes out(token.size() >= identity::kTokenOverhead ? token.size() - identity::kTokenOverhead : 0);
  auto length = decrypt(token, out);
  if (!length) return link_failure(length.error());
  out.resize(*length);
  return out;
}

// The payload is the 32-byte packet hash followed by a signature over it. The caller picks the
// signing key, which must be the one the peer holds for this side, or validate_data_proof fails
// there.
common::Result<Bytes, LinkError> Link::prove_packet(const Hash32& packet_hash,
                                                    const identity::SigningKey& signing_key) const {
  if (state_ != LinkState::Active) return link_failure(link_error::InvalidState{});
  std::array<std::uint8_t, identity::kProofSize> proof{};
  std::copy(packet_hash.begin(), packet_hash.end(), proof.begin());
  const auto signature = signing_key.sign(packet_hash);
  std::copy(signature.begin(), signature.end(), proof.begin() + packet_hash.size());
  return build_frame(packet::PacketType::Proof, packet::PacketContext::None, false, proof);
}

bool Link::validate_data_proof(ByteView proof, ByteView packet_hash) const {
  // The exact size matters: first(32) and subspan(32) below rely on it, and the comparison reads
  // 32 bytes of packet_hash.
  if (proof.size() != identity::kProofSize || packet_hash.size() != 32) return false;
  const ByteView proved = proof.first(32);
  if (!std::equal(proved.begin(), proved.end(), packet_hash.begin())) return false;
  return verify(proved, proof.subspan(32));
}

bool Link::verify(ByteView message, ByteView signature) const {
  if (!peer_signing_key_ || signature.size() != identity::kSignatureSize) return false;
  const auto verified = crypto::ed25519_verify(*peer_signing_key_, message, signature);
  // Two answers are needed: that the check could be carried out, and that the signature matched.
  return verified && *verified;
}

// Allowed while Stale too, so a quiet link can still be probed. The single byte goes out
// unencrypted and tells which side sent it.
common::Result<Bytes, LinkError> Link::build_keepalive_packet() const {
  if (state_ != LinkState::Active && state_ != LinkState::Stale) return link_failure(link_error::InvalidState{});
  const std::uint8_t marker = initiator_ ? kKeepaliveFromInitiator : kKeepaliveFromResponder;
  return build_frame(packet::PacketType::Data, packet::PacketContext::Keepalive, false, ByteView(&marker, 1));
}

void Link::mark_stale() noexcept {
  if (state_ == LinkState::Active) state_ = LinkState::Stale;
}

// Returns true only when the link really was Stale, so a caller can tell a recovery from ordinary
// traffic.
bool Link::recover(std::uint64_t now_ms) noexcept {
  if (state_ != LinkState::Stale) return false;
  state_ = LinkState::Active;
  note_inbound(now_ms);
  return true;
}

void Link::note_established(std::uint64_t now_ms, double rtt_s) noexcept {
  update_keepalive(rtt_s);
  note_established(now_ms);
}

void Link::note_established(std::uint64_t now_ms) noexcept {
  // Timed from the proof's first copy: a copy re-sent for a repeated
  // request can only make the time seen longer than the real one. Without
  // it, a responder whose round-trip packet was lost would wait on the half
  // second it takes for an unknown round trip for the link's life: 2.25 s
  // for each lost piece of a transfer, 4 s for its own lost advertisement.
  if (const auto* pending = std::get_if<PendingIncoming>(&phase_))
    handshake_rtt_seen_ms_ = saturating::elapsed(now_ms, pending->proof_sent_at_ms);
  established_at_s_ = now_ms / 1000;
  note_inbound(now_ms);
  // Assigned last: it destroys the PendingIncoming whose proof time is read above.
  phase_ = Established{};
}

void Link::update_keepalive(double rtt_s) noexcept {
  constexpr double kMinKeepaliveS = 5;
  constexpr double kMaxKeepaliveS = 360;
  // The factor makes a round trip of 1.75 s reach the 360 s ceiling. At 0.1 s it gives 20.57,
  // stored as 20 s with a stale time of 40 s; at 0.01 s the floor applies, giving 5 s and 10 s.
  double keepalive = rtt_s * (kMaxKeepaliveS / 1.75);
  // Written so that NaN lands on the floor.
  if (!(keepalive >= kMinKeepaliveS)) keepalive = kMinKeepaliveS;
  if (keepalive > kMaxKeepaliveS) keepalive = kMaxKeepaliveS;
  keepalive_s_ = static_cast<std::uint64_t>(keepalive);
  stale_s_ = 2 * keepalive_s_;
}

// Carries the encrypted link id and leaves state_ alone, so the sender's own link is not closed by
// building the packet.
common::Result<Bytes, LinkError> Link::build_close_packet(RandomSource& random) {
  if (state_ != LinkState::Active && state_ != LinkState::Stale) return link_failure(link_error::InvalidState{});
  return build_encrypted(packet::PacketContext::LinkClose, false, link_id_.view(), random);
}

common::Result<void, LinkError> Link::handle_close_packet(ByteView payload) {
  if ((state_ != LinkState::Active && state_ != LinkState::Stale) || !link_key_) {
    return link_failure(link_error::InvalidState{});
  }
  const auto plaintext = decrypt(payload);
  if (!plaintext) return link_failure(plaintext.error());
  // The plaintext must be exactly this link's id. Other content that decrypts is refused, and the
  // link stays open.
  if (plaintext->size() != LinkId::kSize || !std::equal(plaintext->begin(), plaintext->end(), link_id_.bytes.begin())) {
    return link_failure(link_error::InvalidProof{});
  }
  state_ = LinkState::Closed;
  return {};
}

std::uint64_t Link::rtt_ms() const noexcept {
  if (!rtt_us_) return kUnknownRttMs;
  // At least 1, so a round trip under a millisecond does not turn the waits derived from it into
  // zero.
  return std::max<std::uint64_t>(1, *rtt_us_ / 1000);
}

std::uint64_t Link::timeout_ms() const noexcept {
  if (!rtt_us_) return kMinTimeoutMs;
  // Three round trips, but no less than 10 s: at 4,000 ms the result is 12,000, at 1,000 ms it is
  // 10,000.
  return std::max(kMinTimeoutMs, saturating::mul(3, rtt_ms()));
}

// Zero hops count as one. With three hops the initiator waits 18,000 + 6,000 ms plus the first-hop
// extra, the responder 18,000 + 54,000 ms.
std::uint64_t Link::establishment_timeout_ms() const noexcept {
  const std::uint64_t per_hop = kEstablishmentPerHopMs * std::max<std::uint64_t>(1, hops_);
  if (initiator_) return saturating::add(first_hop_extra_ms_, per_hop + kEstablishmentPerHopMs);
  return per_hop + kResponderEstablishmentExtraMs;
}

// One second per hop plus one, against six seconds in establishment_timeout_ms, so a request can
// be repeated before the link is given up. Three hops give 4,000 ms plus the first-hop extra.
std::uint64_t Link::request_resend_ms() const noexcept {
  constexpr std::uint64_t kPerHopMs = 1'000;
  return saturating::add(first_hop_extra_ms_, kPerHopMs * std::max<std::uint64_t>(1, hops_) + kPerHopMs);
}

void Link::cache_proof(const Hash32& packet_hash, Bytes proof_packet) {
  // emplace would keep an existing entry, so the old proof is removed first. Its place in the
  // order list goes too: a duplicate there would later evict the new proof too early. The map and
  // the list must hold the same hashes.
  if (proof_cache_.erase(packet_hash) != 0) {
    proof_cache_order_.erase(std::find(proof_cache_order_.begin(), proof_cache_order_.end(), packet_hash));
  }
  proof_cache_.emplace(packet_hash, std::move(proof_packet));
  proof_cache_order_.push_back(packet_hash);
  // Evicts the oldest stored proof; lookups do not refresh an entry's age.
  while (proof_cache_order_.size() > kProofCacheCapacity) {
    proof_cache_.erase(proof_cache_order_.front());
    proof_cache_order_.pop_front();
  }
}

// The pointer refers into the cache and can dangle after the next cache_proof, which may replace
// or evict the entry. Null means not cached or a hash of the wrong length.
const Bytes* Link::cached_proof(ByteView packet_hash) const {
  if (packet_hash.size() != 32) return nullptr;
  Hash32 key{};
  std::copy(packet_hash.begin(), packet_hash.end(), key.begin());
  const auto found = proof_cache_.find(key);
  return found == proof_cache_.end() ? nullptr : &found->second;
}

}  // namespace telvane_core::link
