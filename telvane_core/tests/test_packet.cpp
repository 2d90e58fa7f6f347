// The wire packet: parsing, packing, the header sizes and the hashes.
#include <gtest/gtest.h>

#include "telvane_core/packet/packet.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::packet {
namespace test_packet {

using test_support::hex;

// Builds a wire frame by hand, so unpack is checked against bytes that pack did not make. Bit 0x40
// of the flags picks the 35-byte header over the 19-byte one; the header's last byte is the
// context, and payload bytes count up from 0xA0.
Bytes frame_of(std::uint8_t flags, std::size_t payload_size, std::uint8_t context = 0x00) {
  const bool header2 = (flags & 0x40) != 0;
  Bytes raw(header2 ? kHeader2Size : kHeader1Size);
  raw[0] = flags;
  raw[1] = 7;
  // Address bytes hold their own index, so a hash cut from the wrong offset compares unequal.
  for (std::size_t i = 2; i < raw.size() - 1; ++i) raw[i] = static_cast<std::uint8_t>(i);
  raw.back() = context;
  for (std::size_t i = 0; i < payload_size; ++i) raw.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return raw;
}

// Both sizes are one byte under their header: 18 of 19, and 34 of 35.
TEST(PacketUnpack, ShortFramesAreRefused) {
  EXPECT_EQ(Packet::unpack(Bytes(18)).error().kind(), PacketErrorKind::TooShort);
  Bytes header2(34);
  // Without this bit the 34 bytes would parse as the short header with 15 payload bytes.
  header2[0] = 0x40;
  EXPECT_EQ(Packet::unpack(header2).error().kind(), PacketErrorKind::TooShort);
  EXPECT_EQ(fmt::format("{}", Packet::unpack(Bytes(3)).error()), "packet too short");
}

TEST(PacketUnpack, BareHeadersGiveEmptyPayloads) {
  const auto header1 = Packet::unpack(frame_of(0x00, 0));
  ASSERT_TRUE(header1);
  EXPECT_TRUE(header1->as_bytes().empty());
  EXPECT_FALSE(header1->transport_id);

  // Kept in a variable because the expected hashes are cut from the same bytes below.
  const Bytes raw = frame_of(0x40, 0);
  const auto header2 = Packet::unpack(raw);
  ASSERT_TRUE(header2);
  EXPECT_TRUE(header2->as_bytes().empty());
  ASSERT_TRUE(header2->transport_id);
  // The long header puts the transport id at bytes 2 to 17, ahead of the destination hash at 18 to
  // 33.
  EXPECT_EQ(hex(header2->transport_id->view()), hex(ByteView(raw).subspan(2, 16)));
  EXPECT_EQ(hex(header2->destination_hash.view()), hex(ByteView(raw).subspan(18, 16)));
  EXPECT_EQ(header2->hops, 7);
}

// Tries each byte value, so unpack and is_valid_context cannot disagree unnoticed. The fixed count
// catches a change made to both at once.
TEST(PacketUnpack, OnlyTheTwentyOneContextsAreValid) {
  int valid = 0;
  for (int context = 0; context < 256; ++context) {
    const auto parsed = Packet::unpack(frame_of(0x00, 3, static_cast<std::uint8_t>(context)));
    EXPECT_EQ(parsed.has_value(), is_valid_context(static_cast<std::uint8_t>(context))) << context;
    if (parsed) {
      ++valid;
    } else {
      EXPECT_EQ(parsed.error().kind(), PacketErrorKind::InvalidContext);
    }
  }
  EXPECT_EQ(valid, 21);
  // The edges of the gap between the valid ranges: 15 values up to 0x0E and 6 from 0xFA make the
  // 21.
  EXPECT_FALSE(Packet::unpack(frame_of(0x00, 0, 0x0F)));
  EXPECT_FALSE(Packet::unpack(frame_of(0x00, 0, 0xF9)));
  EXPECT_TRUE(Packet::unpack(frame_of(0x00, 0, 0x0E)));
  EXPECT_TRUE(Packet::unpack(frame_of(0x00, 0, 0xFA)));
}

// With each flag bit set, each field takes its highest value, so a wrong shift or mask shows in
// one of the fields or in the repacked bytes.
TEST(PacketUnpack, AllFlagsSetSplitAndPackBack) {
  const Bytes raw = frame_of(0xFF, 5, 0xFF);
  const auto packet = Packet::unpack(raw);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->ifac_flag, 1);
  EXPECT_EQ(packet->header_type, HeaderType::Header2);
  EXPECT_EQ(packet->context_flag, 1);
  EXPECT_EQ(packet->transport_type, TransportType::Transport);
  EXPECT_EQ(packet->destination_type, DestinationType::Link);
  EXPECT_EQ(packet->packet_type, PacketType::Proof);
  EXPECT_EQ(packet->context, PacketContext::Lrproof);
  EXPECT_EQ(hex(*packet->pack()), hex(raw));
}

// Every packet type with every destination type, in both header forms,
// with and without payload, survives pack and unpack unchanged.
TEST(PacketRoundTrip, EveryKindInBothHeaderForms) {
  for (int type = 0; type < 4; ++type) {
    for (int destination = 0; destination < 4; ++destination) {
      for (bool header2 : {false, true}) {
        // An empty payload, the smallest one, the 464-byte limit, and 504 bytes, which is over it.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, MDU, MDU + 40}) {
          Packet packet;
          packet.packet_type = static_cast<PacketType>(type);
          packet.destination_type = static_cast<DestinationType>(destination);
          packet.context = PacketContext::Channel;
          packet.context_flag = 1;
          packet.hops = 3;
          packet.destination_hash.bytes.fill(0x42);
          // These go together: pack_into refuses the long header when no transport id is set.
          if (header2) {
            packet.header_type = HeaderType::Header2;
            packet.transport_type = TransportType::Transport;
            packet.transport_id = TransportId{};
            packet.transport_id->bytes.fill(0x17);
          }
          Bytes payload(size, 0x5A);
          // Inline storage is used here only up to MDU; the 504-byte payload goes to the heap, so
          // both kinds of storage are packed.
          packet.data = size <= MDU ? PacketData::inline_copy(payload) : PacketData::heap(payload);

          // The largest frame is 35 + 504 = 539 bytes, and pack_into wants three more than that;
          // 564 leaves room.
          std::array<std::uint8_t, MTU + 64> buffer{};
          const auto written = packet.pack_into(buffer);
          ASSERT_TRUE(written);
          EXPECT_EQ(*written, (header2 ? kHeader2Size : kHeader1Size) + size);
          // Only the written bytes are passed on, since the zeros after them would be read as
          // payload.
          const auto back = Packet::unpack(ByteView(buffer.data(), *written));
          ASSERT_TRUE(back);
          EXPECT_EQ(back->flags(), packet.flags());
          EXPECT_EQ(back->packet_type, packet.packet_type);
          EXPECT_EQ(back->destination_type, packet.destination_type);
          EXPECT_EQ(back->hops, 3);
          EXPECT_EQ(back->transport_id, packet.transport_id);
          EXPECT_EQ(back->destination_hash, packet.destination_hash);
          EXPECT_EQ(back->context, PacketContext::Channel);
          EXPECT_EQ(hex(back->as_bytes()), hex(payload));
          // Unpacked data is not inline at any of these sizes, even when the packet was packed
          // from inline data.
          EXPECT_FALSE(back->data.is_inline());
        }
      }
    }
  }
}

// Whatever unpacks packs back to the same bytes, and nothing else fails
// than the two refusals; frames of every length, flags and context.
TEST(PacketRoundTrip, ArbitraryFramesPackBackUnchanged) {
  test_support::SeededRandom random(17);
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::array<std::uint8_t, 2> draw{};
    random.fill(draw);
    // Two random bytes give a length from 0 to 559, which reaches below both header sizes and
    // above the MTU of 500.
    Bytes raw((draw[0] | (draw[1] << 8)) % 560);
    random.fill(raw);
    // Most random context bytes are invalid; make half of them valid.
    if (raw.size() > kHeader2Size && (i % 2) == 0) raw[(raw[0] & 0x40) != 0 ? 34 : 18] = 0x0E;
    const auto packet = Packet::unpack(raw);
    if (!packet) {
      EXPECT_TRUE(packet.error().kind() == PacketErrorKind::TooShort ||
                  packet.error().kind() == PacketErrorKind::InvalidContext);
      continue;
    }
    ++parsed;
    EXPECT_EQ(hex(*packet->pack()), hex(raw));
    EXPECT_EQ(hex(Packet::hash(raw)), hex(Packet::hash(*packet->pack())));
  }
  // Keeps the test from passing on refusals alone. About 1,400 frames get a valid context by hand
  // and some 120 more by chance, so 1,000 leaves a wide margin.
  EXPECT_GT(parsed, 1000);
}

// The frame is 19 + 100 = 119 bytes, so 122 is the smallest buffer taken and 121 is refused.
TEST(PacketPack, BufferMustHoldThreeBytesOverTheFrame) {
  Packet packet;
  packet.data = PacketData::inline_copy(Bytes(100, 1));
  std::array<std::uint8_t, 122> buffer{};
  // A filler that differs from the zero flags byte, so an early write would be seen.
  buffer.fill(0xEE);
  const auto refused = packet.pack_into(std::span<std::uint8_t>(buffer).first(121));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PacketErrorKind::TooShort);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing is written before the length check";
  const auto written = packet.pack_into(buffer);
  ASSERT_TRUE(written);
  // The three spare bytes are required but not counted in the length returned.
  EXPECT_EQ(*written, 119u);
}

TEST(PacketPack, HeaderTwoNeedsATransportId) {
  Packet packet;
  packet.header_type = HeaderType::Header2;
  std::array<std::uint8_t, MTU> buffer{};
  // The buffer is large enough, so the missing id is what the error reports.
  EXPECT_EQ(packet.pack_into(buffer).error().kind(), PacketErrorKind::InvalidFlags);
  // Header type 1 leaves a transport id the record holds out.
  packet.header_type = HeaderType::Header1;
  packet.transport_id = TransportId{};
  EXPECT_EQ(*packet.pack_into(buffer), kHeader1Size);
}

TEST(PacketProof, NewProofIsAPlainSingleProof) {
  DestinationHash destination;
  destination.bytes.fill(9);
  const Bytes proof(96, 3);
  const Packet packet = Packet::new_proof(destination, proof);
  // Only the two packet type bits are set; header, transport and destination type stay zero.
  EXPECT_EQ(packet.flags(), 0x03);
  EXPECT_EQ(packet.context, PacketContext::None);
  EXPECT_EQ(packet.hops, 0);
  EXPECT_FALSE(packet.transport_id);
  EXPECT_EQ(packet.destination_hash, destination);
  EXPECT_EQ(hex(packet.as_bytes()), hex(proof));
}

// A packet must keep one hash along its route, so hops, the upper four flag bits and the transport
// id stay out of it.
TEST(PacketHash, ForwardingDoesNotChangeTheHash) {
  const Bytes original = frame_of(0x01, 40, 0x00);
  const Hash32 hash = Packet::hash(original);

  Bytes more_hops = original;
  more_hops[1] = 9;
  Bytes flagged = original;
  // 0x40 is left out here because it would change where the fields are read, not just a flag.
  flagged[0] |= 0x80 | 0x20 | 0x10;
  // The same packet as header type 2: a transport id inserted after hops.
  Bytes forwarded = {static_cast<std::uint8_t>(original[0] | 0x40 | 0x10), 1};
  forwarded.insert(forwarded.end(), 16, 0xCC);
  // Skips the original flags and hops, which the new frame already starts with.
  forwarded.insert(forwarded.end(), original.begin() + 2, original.end());

  for (const Bytes* variant : {&more_hops, &flagged, &forwarded}) {
    EXPECT_EQ(hex(Packet::hash(*variant)), hex(hash));
  }
  EXPECT_EQ(hex(Packet::truncated_hash(original)), hex(ByteView(hash).first(16)));

  // The payload, destination type and packet type do enter.
  Bytes other_payload = original;
  // The payload starts at byte 19, so this changes its twelfth byte.
  other_payload[30] ^= 1;
  Bytes other_type = original;
  other_type[0] ^= 0x01;
  EXPECT_NE(hex(Packet::hash(other_payload)), hex(hash));
  EXPECT_NE(hex(Packet::hash(other_type)), hex(hash));
}

TEST(PacketHash, HashablePartMasksTheFlagsAndSkipsTheRoutingBytes) {
  EXPECT_TRUE(Packet::hashable_part(Bytes{0x01}).empty());
  // Ten bytes end before offset 18, where the hashed part of a long header begins.
  Bytes short_header2(10);
  short_header2[0] = 0x40;
  EXPECT_TRUE(Packet::hashable_part(short_header2).empty());
  const Bytes raw = frame_of(0xF6, 2);
  const Bytes part = Packet::hashable_part(raw);
  // The result is one masked flags byte and the frame from byte 18 on: 1 + 37 - 18 = 20 bytes.
  // 0xF6 keeps its low four bits, 0x06.
  ASSERT_EQ(part.size(), 1 + raw.size() - 18);
  EXPECT_EQ(part[0], 0x06);
  EXPECT_EQ(hex(ByteView(part).subspan(1)), hex(ByteView(raw).subspan(18)));
}

TEST(PacketLinkId, SignallingBytesAndHeaderFormDoNotEnter) {
  // A link request: flags 0x02, destination, context, 64 key bytes, 3 signalling bytes.
  Bytes request = frame_of(0x02, 67);
  ASSERT_EQ(request.size(), 86u);
  const LinkId id = link_id_from_request(request);

  // Dropping the three bytes after the keys must give the same id as keeping or changing them.
  const Bytes without_signalling(request.begin(), request.end() - 3);
  EXPECT_EQ(link_id_from_request(without_signalling), id);
  Bytes other_signalling = request;
  other_signalling.back() ^= 0xFF;
  EXPECT_EQ(link_id_from_request(other_signalling), id);

  // 0x52 is the request's 0x02 with the long header bit 0x40 and the transport bit 0x10 added.
  Bytes via_transport = {0x52, 0};
  via_transport.insert(via_transport.end(), 16, 0xAB);
  via_transport.insert(via_transport.end(), request.begin() + 2, request.end());
  ASSERT_EQ(via_transport.size(), 102u);
  EXPECT_EQ(link_id_from_request(via_transport), id);

  Bytes other_key = request;
  // The keys fill bytes 19 to 82, so byte 40 is one of theirs.
  other_key[40] ^= 1;
  EXPECT_NE(link_id_from_request(other_key), id);
}

TEST(PacketNames, DebugAndLogForms) {
  LinkId id;
  id.bytes.fill(0xAB);
  EXPECT_EQ(id.debug_string(), "LinkId(abababababababababababababababab)");
  EXPECT_EQ(fmt::format("{}", id), "abababababababababababababababab");
  EXPECT_EQ(DestinationHash{}.debug_string(), "DestinationHash(00000000000000000000000000000000)");
  EXPECT_EQ(to_string(PacketType::LinkRequest), "LinkRequest");
  EXPECT_EQ(to_string(PacketContext::ResourceAdv), "ResourceAdv");
  EXPECT_EQ(MTU, 500u);
  // A full payload behind the 35-byte header makes 499 bytes, just within the MTU.
  EXPECT_EQ(MDU, 464u);
}

}  // namespace test_packet
}  // namespace telvane_core::packet
