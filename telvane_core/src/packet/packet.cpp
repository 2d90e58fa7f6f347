#include "telvane_core/packet/packet.hpp"

#include <algorithm>
#include <cstdlib>

#include "crypto/sha.hpp"

namespace telvane_core::packet {

namespace {

constexpr std::size_t kTransportIdOffset = 2;
// Flags byte, hops, and the transport id with header type 2.
constexpr std::size_t kHashableOffsetHeader1 = 2;
constexpr std::size_t kHashableOffsetHeader2 = 18;
// Masked flags (1), destination (16), context (1), the two request keys (64).
constexpr std::size_t kLinkIdHashableLength = 82;

constexpr std::uint8_t kHeaderTypeBit = 0x40;

common::unexpected<PacketError> packet_failure(PacketError error) { return common::unexpected<PacketError>(error); }

}  // namespace

std::string PacketError::message() const { return common::case_message(*this); }

std::string_view to_string(PacketType type) noexcept {
  switch (type) {
    case PacketType::Data: return "Data";
    case PacketType::Announce: return "Announce";
    case PacketType::LinkRequest: return "LinkRequest";
    case PacketType::Proof: return "Proof";
  }
  return "Unknown";
}

std::string_view to_string(DestinationType type) noexcept {
  switch (type) {
    case DestinationType::Single: return "Single";
    case DestinationType::Group: return "Group";
    case DestinationType::Plain: return "Plain";
    case DestinationType::Link: return "Link";
  }
  return "Unknown";
}

std::string_view to_string(PacketContext context) noexcept {
  switch (context) {
    case PacketContext::None: return "None";
    case PacketContext::Resource: return "Resource";
    case PacketContext::ResourceAdv: return "ResourceAdv";
    case PacketContext::ResourceReq: return "ResourceReq";
    case PacketContext::ResourceHmu: return "ResourceHmu";
    case PacketContext::ResourcePrf: return "ResourcePrf";
    case PacketContext::ResourceIcl: return "ResourceIcl";
    case PacketContext::ResourceRcl: return "ResourceRcl";
    case PacketContext::CacheRequest: return "CacheRequest";
    case PacketContext::Request: return "Request";
    case PacketContext::Response: return "Response";
    case PacketContext::PathResponse: return "PathResponse";
    case PacketContext::Command: return "Command";
    case PacketContext::CommandStatus: return "CommandStatus";
    case PacketContext::Channel: return "Channel";
    case PacketContext::Keepalive: return "Keepalive";
    case PacketContext::LinkIdentify: return "LinkIdentify";
    case PacketContext::LinkClose: return "LinkClose";
    case PacketContext::LinkProof: return "LinkProof";
    case PacketContext::Lrrtt: return "Lrrtt";
    case PacketContext::Lrproof: return "Lrproof";
  }
  return "Unknown";
}

PacketData PacketData::inline_copy(ByteView bytes) {
  // The record's invariant: callers size inline payloads to the MDU.
  if (bytes.size() > MDU) std::abort();
  PacketData data;
  Inline held;
  held.length = static_cast<std::uint16_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), held.bytes.begin());
  data.storage_ = held;
  return data;
}

PacketData PacketData::heap(Bytes bytes) {
  PacketData data;
  data.storage_ = std::move(bytes);
  return data;
}

ByteView PacketData::view() const noexcept {
  if (const auto* held = std::get_if<Inline>(&storage_)) return ByteView(held->bytes.data(), held->length);
  return std::get<Bytes>(storage_);
}

common::Result<Packet, PacketError> Packet::unpack(ByteView raw) {
  if (raw.size() < kHeader1Size) return packet_failure(packet_error::TooShort{});
  const std::uint8_t flags = raw[0];
  const bool header2 = (flags & kHeaderTypeBit) != 0;
  if (header2 && raw.size() < kHeader2Size) return packet_failure(packet_error::TooShort{});
  const std::size_t destination_offset = header2 ? kHashableOffsetHeader2 : kHashableOffsetHeader1;
  const std::uint8_t context = raw[destination_offset + DestinationHash::kSize];
  if (!is_valid_context(context)) return packet_failure(packet_error::InvalidContext{});

  Packet packet;
  packet.ifac_flag = static_cast<std::uint8_t>(flags >> 7);
  packet.header_type = header2 ? HeaderType::Header2 : HeaderType::Header1;
  packet.context_flag = static_cast<std::uint8_t>((flags >> 5) & 1);
  packet.transport_type = static_cast<TransportType>((flags >> 4) & 1);
  packet.destination_type = static_cast<DestinationType>((flags >> 2) & 3);
  packet.packet_type = static_cast<PacketType>(flags & 3);
  packet.hops = raw[1];
  if (header2) packet.transport_id = TransportId::from_prefix(raw.subspan(kTransportIdOffset));
  packet.destination_hash = *DestinationHash::from_prefix(raw.subspan(destination_offset));
  packet.context = static_cast<PacketContext>(context);
  const auto payload = raw.subspan(destination_offset + DestinationHash::kSize + 1);
  packet.data = PacketData::heap(Bytes(payload.begin(), payload.end()));
  return packet;
}

Packet Packet::new_proof(const DestinationHash& destination, ByteView proof) {
  Packet packet;
  packet.packet_type = PacketType::Proof;
  packet.destination_hash = destination;
  packet.data = PacketData::heap(Bytes(proof.begin(), proof.end()));
  return packet;
}

std::uint8_t Packet::flags() const noexcept {
  return static_cast<std::uint8_t>(((ifac_flag & 1) << 7) | (static_cast<unsigned>(header_type) << 6) |
                                   ((context_flag & 1) << 5) | (static_cast<unsigned>(transport_type) << 4) |
                                   (static_cast<unsigned>(destination_type) << 2) | static_cast<unsigned>(packet_type));
}

common::Result<std::size_t, PacketError> Packet::pack_into(std::span<std::uint8_t> out) const {
  const ByteView payload = as_bytes();
  // Three bytes of slack over the frame length, as every caller's buffer
  // (MTU bytes and more) has; the check comes before any write.
  if (out.size() < payload.size() + header_size() + 3) return packet_failure(packet_error::TooShort{});
  out[0] = flags();
  out[1] = hops;
  std::size_t at = 2;
  if (header_type == HeaderType::Header2) {
    if (!transport_id) return packet_failure(packet_error::InvalidFlags{});
    std::copy(transport_id->bytes.begin(), transport_id->bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += TransportId::kSize;
  }
  std::copy(destination_hash.bytes.begin(), destination_hash.bytes.end(),
            out.begin() + static_cast<std::ptrdiff_t>(at));
  at += DestinationHash::kSize;
  out[at++] = static_cast<std::uint8_t>(context);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return at + payload.size();
}

common::Result<Bytes, PacketError> Packet::pack() const {
  Bytes frame(as_bytes().size() + header_size() + 3);
  auto written = pack_into(frame);
  if (!written) return common::unexpected<PacketError>(written.error());
  frame.resize(*written);
  return frame;
}

namespace {

// The offset of the hashed bytes after the masked flags byte, or nothing for
// a frame too short to have them.
std::optional<std::size_t> hashable_offset(ByteView raw) {
  if (raw.size() < 2) return std::nullopt;
  const std::size_t offset = (raw[0] & kHeaderTypeBit) != 0 ? kHashableOffsetHeader2 : kHashableOffsetHeader1;
  if (raw.size() < offset) return std::nullopt;
  return offset;
}

Hash32 hash_hashable(ByteView raw, std::size_t max_length) {
  const auto offset = hashable_offset(raw);
  // Every received frame is hashed: one digest context per thread, reset by
  // finish(), spares an allocation per packet.
  thread_local crypto::Sha256 hasher;
  if (offset) {
    const std::uint8_t masked = raw[0] & 0x0F;
    hasher.update(ByteView(&masked, 1));
    const auto rest = raw.subspan(*offset);
    hasher.update(rest.first(std::min(rest.size(), max_length - 1)));
  }
  return hasher.finish();
}

}  // namespace

Bytes Packet::hashable_part(ByteView raw) {
  const auto offset = hashable_offset(raw);
  if (!offset) return {};
  Bytes part;
  part.reserve(1 + raw.size() - *offset);
  part.push_back(raw[0] & 0x0F);
  part.insert(part.end(), raw.begin() + static_cast<std::ptrdiff_t>(*offset), raw.end());
  return part;
}

// Streams the hashable part into the hasher instead of building it: packets
// are hashed on every received frame.
Hash32 Packet::hash(ByteView raw) { return hash_hashable(raw, SIZE_MAX); }

Hash16 Packet::truncated_hash(ByteView raw) {
  const Hash32 full = hash(raw);
  Hash16 truncated{};
  std::copy_n(full.begin(), truncated.size(), truncated.begin());
  return truncated;
}

LinkId link_id_from_request(ByteView raw) {
  const Hash32 full = hash_hashable(raw, kLinkIdHashableLength);
  return *LinkId::from_prefix(full);
}

}  // namespace telvane_core::packet
