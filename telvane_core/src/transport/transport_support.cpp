/*
 * Shared building blocks for routing packets: error texts, announce pacing, well-known destination
 * hashes, and helpers that build, readdress or check packets on their way through a transport
 * node. Most are pure functions from their arguments to a result, working either on raw bytes at
 * fixed offsets or on an unpacked packet that is packed again. The raw-byte helpers do not check
 * lengths, so callers must have done so before. Only the cache of verified announces keeps state
 * between calls, and it forgets old entries in whole batches.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "crypto/primitives.hpp"
#include "telvane_core/transport/transport.hpp"

namespace telvane_core::transport {

std::string routing_error::NoPath::message() const { return "no path to destination"; }
std::string routing_error::PacingDelay::message() const {
  return fmt::format("pacing delay, ready at {} ms", ready_at_ms);
}
std::string routing_error::Packet::message() const { return fmt::format("packet error: {}", error.message()); }
std::string routing_error::Announce::message() const { return fmt::format("announce error: {}", error.message()); }
std::string RoutingError::message() const { return common::case_message(*this); }

// Time the announce occupies its share of the link: size * 8000 is bits times 1000, and product /
// 100 is the share in bits per second. With 500 bytes at 1000 bps and a 2 percent cap, 4000000 /
// 20 gives 200000 ms. Widening both factors first keeps the product from overflowing 32 bits.
std::uint64_t AnnounceQueue::airtime_wait_ms(std::size_t size) const noexcept {
  const std::uint64_t product = std::uint64_t{bitrate_bps} * std::uint64_t{announce_cap_percent};
  // Below 100 the division by 100 would yield zero and then be used as a divisor. An unset bitrate
  // or cap therefore means no wait.
  if (product < 100) return 0;
  return (std::uint64_t{size} * 8000) / (product / 100);
}

DestinationHash path_request_destination_hash() {
  static const std::array<std::string, 2> aspects{"path", "request"};
  // Hashed once, on the first call; the language makes that initialisation thread-safe, and later
  // calls copy the stored value.
  static const DestinationHash hash = destination::destination_hash("rnstransport", aspects);
  return hash;
}

DestinationHash tunnel_synthesize_destination_hash() {
  static const std::array<std::string, 2> aspects{"tunnel", "synthesize"};
  static const DestinationHash hash = destination::destination_hash("rnstransport", aspects);
  return hash;
}

namespace detail {

std::string interface_label(const std::map<InterfaceId, std::string>& names, InterfaceId iface) {
  auto it = names.find(iface);
  // An interface without a name still gets a usable label, such as "iface:3" for id 3.
  return it == names.end() ? fmt::format("iface:{}", iface) : it->second;
}

Hash16 truncate(const Hash32& hash) {
  Hash16 out{};
  std::copy_n(hash.begin(), out.size(), out.begin());
  return out;
}

packet::Packet build_path_request_packet(const DestinationHash& path_request_destination,
                                         const DestinationHash& requested, const std::optional<Hash16>& transport_id,
                                         const Hash16& tag) {
  // Payload order is requested destination, optional transport id, tag. The id and the tag have
  // the same type and no marker between them, so only the payload length shows whether the id is
  // present.
  Bytes payload(requested.bytes.begin(), requested.bytes.end());
  if (transport_id) payload.insert(payload.end(), transport_id->begin(), transport_id->end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  packet::Packet request;
  request.header_type = packet::HeaderType::Header1;
  request.transport_type = packet::TransportType::Broadcast;
  request.destination_type = packet::DestinationType::Plain;
  request.packet_type = packet::PacketType::Data;
  request.destination_hash = path_request_destination;
  request.context = packet::PacketContext::None;
  request.hops = 0;
  request.data = packet::PacketData::inline_copy(payload);
  return request;
}

std::uint32_t signalled_mtu(ByteView payload) {
  // Reads 21 bits, big-endian, from the three bytes after the first 64; the top three bits of byte
  // 64 are the mode and are masked off. Bytes 20 01 F4 (hex) give 500. The payload must hold at
  // least 67 bytes.
  return (std::uint32_t{payload[64] & 0x1Fu} << 16) | (std::uint32_t{payload[65]} << 8) | payload[66];
}

Bytes clamp_link_request_mtu(ByteView payload, std::uint32_t clamped) {
  Bytes out(payload.begin(), payload.begin() + 64);
  // The mode shares its byte with the top of the MTU, so it is lifted out and put back unchanged.
  // Mode 1 with an MTU of 500 becomes 0x2001F4. The result is 67 bytes long, whatever followed in
  // the input.
  const std::uint32_t mode = payload[64] >> 5;
  const std::uint32_t value = (mode << 21) | (clamped & 0x1FFFFF);
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

std::optional<bool> verify_link_proof(const LinkId& link_id, ByteView proof,
                                      const std::array<std::uint8_t, 32>& signing_key) {
  // An empty result means the key itself is unusable, which callers can tell apart from false, a
  // proof that does not verify.
  if (!identity::is_valid_ed25519_public_key(signing_key)) return std::nullopt;
  // Rebuilds the exact bytes the signer covered: link id, proof bytes 64 to 95, signing key, then
  // the three trailing bytes if the proof has 99. Any other order makes good signatures fail. The
  // signature is the first 64 bytes, so the proof needs at least 96.
  Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
  signed_data.insert(signed_data.end(), proof.begin() + 64, proof.begin() + 96);
  signed_data.insert(signed_data.end(), signing_key.begin(), signing_key.end());
  if (proof.size() == 99) signed_data.insert(signed_data.end(), proof.begin() + 96, proof.end());
  auto verified = crypto::ed25519_verify(signing_key, signed_data, proof.first(64));
  // An error from the verifier counts as a failed proof, not as an unusable key.
  return verified && *verified;
}

std::optional<Bytes> rewrite_announce(ByteView raw, const TransportId& transport_id, std::uint8_t hops,
                                      std::optional<packet::PacketContext> context) {
  auto announce = packet::Packet::unpack(raw);
  if (!announce) return std::nullopt;
  address_via(*announce, transport_id);
  // The caller's count is stored as given, with no increment here. Without a context argument the
  // announce keeps the one it came with.
  announce->hops = hops;
  if (context) announce->context = *context;
  auto bytes = announce->pack();
  // With the transport id the announce may no longer fit a mesh packet.
  if (!bytes || bytes->size() > packet::MTU) return std::nullopt;
  return std::move(*bytes);
}

void address_via(packet::Packet& packet, const std::optional<TransportId>& transport_id) {
  // Header type, transport type and id change together, so a packet never claims a second address
  // it does not carry. Passing no id turns it back into a broadcast with a single address.
  packet.header_type = transport_id ? packet::HeaderType::Header2 : packet::HeaderType::Header1;
  packet.transport_type = transport_id ? packet::TransportType::Transport : packet::TransportType::Broadcast;
  packet.transport_id = transport_id;
}

Bytes insert_transport_header(ByteView raw, const TransportId& next_hop) {
  Bytes out;
  out.reserve(raw.size() + next_hop.bytes.size());
  // Keeps the low four bits of the flags and sets the rest to 0x50, the two-address header with
  // transport routing: 0x01 becomes 0x51. The id goes between the hop byte and the old
  // destination. Expects a single-address packet of at least two bytes.
  out.push_back(static_cast<std::uint8_t>((raw[0] & 0x0F) | 0x50));
  out.push_back(raw[1]);
  out.insert(out.end(), next_hop.bytes.begin(), next_hop.bytes.end());
  out.insert(out.end(), raw.begin() + 2, raw.end());
  return out;
}

// Names the opposite side of the link as the way out and compares the hop count with the one
// recorded for the arrival side. A mismatch still carries that interface. A packet from neither
// side gets the default result.
LinkHop link_hop(const LinkEntry& link, InterfaceId arrived_on, std::uint8_t hops) {
  if (arrived_on == link.next_hop_interface) {
    return {hops == link.remaining_hops ? LinkHopCheck::Relay : LinkHopCheck::RemainingHopsMismatch,
            link.received_interface};
  }
  if (arrived_on == link.received_interface) {
    return {hops == link.taken_hops ? LinkHopCheck::Relay : LinkHopCheck::TakenHopsMismatch, link.next_hop_interface};
  }
  return {};
}

Hash32 VerifiedAnnounces::key_of(const Hash32& hash, std::uint8_t context_flag) {
  Hash32 key = hash;
  // SHA-256 output: flipping a bit for the flag cannot be steered into
  // another announce's hash.
  key[31] ^= static_cast<std::uint8_t>(context_flag != 0 ? 1 : 0);
  return key;
}

bool VerifiedAnnounces::contains(const Hash32& hash, std::uint8_t context_flag) const {
  const Hash32 key = key_of(hash, context_flag);
  return current_.contains(key) || previous_.contains(key);
}

void VerifiedAnnounces::add(const Hash32& hash, std::uint8_t context_flag) {
  // Half of a capacity below 2 is zero, so such a cache stores nothing and every lookup misses.
  if (capacity_ < 2) return;
  current_.insert(key_of(hash, context_flag));
  // A full half becomes the previous generation and the older one is dropped. With capacity 8, the
  // fourth distinct key triggers this, so between 4 and 7 entries remain once the cache has
  // filled. Adding a key again that is only in the previous half carries it into the current one.
  if (current_.size() >= capacity_ / 2) {
    previous_ = std::move(current_);
    // A moved-from container has no guaranteed contents, so it is reset explicitly before the next
    // insert.
    current_ = {};
  }
}

}  // namespace detail
}  // namespace telvane_core::transport
