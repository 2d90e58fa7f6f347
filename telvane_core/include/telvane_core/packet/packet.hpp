// The Telvane wire packet: its flags byte and context values, the in-memory
// record, parsing and packing, and the hashes that identify packets, proofs
// and links.
//
// Wire layout: flags (1), hops (1), transport id (16, header type 2 only),
// destination hash (16), context (1), payload. Every frame that crosses a
// mesh interface is one such packet; everything above reads and writes it
// here. A Packet owns its payload (inline up to MDU bytes, else on the heap).
//
// Values only; safe to use from any thread like any value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::packet {

// The largest frame the mesh sends, and the largest payload it carries.
inline constexpr std::size_t MTU = 500;
inline constexpr std::size_t MDU = 464;
inline constexpr std::size_t kHeader1Size = 19;
inline constexpr std::size_t kHeader2Size = 35;

// Bit 6 of the flags byte.
enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
// Bit 4.
enum class TransportType : std::uint8_t { Broadcast = 0, Transport = 1 };
// Bits 3-2.
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
// Bits 1-0.
enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };

enum class PacketContext : std::uint8_t {
  None = 0x00,
  Resource = 0x01,
  ResourceAdv = 0x02,
  ResourceReq = 0x03,
  ResourceHmu = 0x04,
  ResourcePrf = 0x05,
  ResourceIcl = 0x06,
  ResourceRcl = 0x07,
  CacheRequest = 0x08,
  Request = 0x09,
  Response = 0x0A,
  PathResponse = 0x0B,
  Command = 0x0C,
  CommandStatus = 0x0D,
  Channel = 0x0E,
  Keepalive = 0xFA,
  LinkIdentify = 0xFB,
  LinkClose = 0xFC,
  LinkProof = 0xFD,
  Lrrtt = 0xFE,
  Lrproof = 0xFF,
};

// 0x00..0x0E and 0xFA..0xFF; every other byte is refused on input.
constexpr bool is_valid_context(std::uint8_t value) noexcept { return value <= 0x0E || value >= 0xFA; }

// "Data", "Announce", "LinkRequest", "Proof".
std::string_view to_string(PacketType type) noexcept;
// The variant name: "None", "ResourceAdv", "Lrproof", ...
std::string_view to_string(PacketContext context) noexcept;
std::string_view to_string(DestinationType type) noexcept;

enum class PacketErrorKind : std::uint8_t { TooShort, TooLong, InvalidFlags, InvalidContext, PayloadTooLarge };

namespace packet_error {
using TooShort = FixedCase<PacketErrorKind::TooShort, "packet too short">;
using TooLong = FixedCase<PacketErrorKind::TooLong, "packet too long">;
using InvalidFlags = FixedCase<PacketErrorKind::InvalidFlags, "invalid flags byte">;
using InvalidContext = FixedCase<PacketErrorKind::InvalidContext, "invalid context byte">;
using PayloadTooLarge = FixedCase<PacketErrorKind::PayloadTooLarge, "payload too large">;
}  // namespace packet_error

class PacketError : public common::ErrorCases<packet_error::TooShort, packet_error::TooLong, packet_error::InvalidFlags,
                                              packet_error::InvalidContext, packet_error::PayloadTooLarge> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// A packet's payload: inline when it fits in MDU bytes (no allocation on the
// send path), else an owned heap buffer. Readers see only view().
class PacketData {
 public:
  PacketData() = default;
  // Holds a copy inline; more than MDU bytes is a programming error.
  static PacketData inline_copy(ByteView bytes);
  // Takes the buffer over as the heap form.
  static PacketData heap(Bytes bytes);

  ByteView view() const noexcept;
  std::size_t size() const noexcept { return view().size(); }
  bool is_inline() const noexcept { return std::holds_alternative<Inline>(storage_); }

 private:
  struct Inline {
    std::uint16_t length = 0;
    std::array<std::uint8_t, MDU> bytes;
  };
  std::variant<Bytes, Inline> storage_;
};

// The parsed or to-be-sent packet. The flag fields are kept as found: the
// interface access code layer owns bit 7, and nothing here judges whether a
// combination of fields makes sense.
struct Packet {
  std::uint8_t ifac_flag = 0;
  HeaderType header_type = HeaderType::Header1;
  std::uint8_t context_flag = 0;
  TransportType transport_type = TransportType::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  // Present with Header2 only (the next node that is to forward the packet).
  std::optional<TransportId> transport_id;
  DestinationHash destination_hash;
  PacketContext context = PacketContext::None;
  std::uint8_t hops = 0;
  PacketData data;

  // Parses a frame; the payload is copied to the heap. Refuses short frames
  // and context bytes outside the valid set; accepts any flags.
  static common::Result<Packet, PacketError> unpack(ByteView raw);

  // A proof (header 1, broadcast, single, context None, hops 0) addressed to
  // `destination` (for a packet proof: the proved packet's truncated hash).
  static Packet new_proof(const DestinationHash& destination, ByteView proof);

  // The flags byte these fields make.
  std::uint8_t flags() const noexcept;
  std::size_t header_size() const noexcept { return header_type == HeaderType::Header2 ? kHeader2Size : kHeader1Size; }

  // Writes the frame into `out` and returns its length. `out` must hold the
  // payload plus 22 bytes (38 with header type 2), else TooShort before
  // anything is written; header type 2 without a transport id is
  // InvalidFlags.
  common::Result<std::size_t, PacketError> pack_into(std::span<std::uint8_t> out) const;
  // The frame in a buffer of its own (same failures as pack_into, bar the
  // buffer length).
  common::Result<Bytes, PacketError> pack() const;

  // The payload bytes (not the frame).
  ByteView as_bytes() const noexcept { return data.view(); }

  // The bytes a packet is identified by: the flags byte masked to its low
  // four bits, then everything from the destination hash on. Hops, header
  // type, transport id and the ifac and context flags do not enter, so a
  // forwarded packet keeps its hash. Empty for frames shorter than their
  // header offset.
  static Bytes hashable_part(ByteView raw);
  static Hash32 hash(ByteView raw);
  static Hash16 truncated_hash(ByteView raw);
};

// The id of the link a link request frame opens: the truncated SHA-256 of its
// hashable part cut to 82 bytes, so the trailing signalling bytes do not
// enter and both header forms give the same id.
LinkId link_id_from_request(ByteView raw);

}  // namespace telvane_core::packet
