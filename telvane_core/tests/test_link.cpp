// Links driven between two in-memory endpoints with a fake clock: the
// handshake, traffic both ways, proofs, keep-alive, close, and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "telvane_core/destination/destination.hpp"
#include "telvane_core/link/link.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::link {
namespace test_link {

using identity::Identity;
using packet::Packet;
using packet::PacketContext;
using test_support::FakeClock;
using test_support::hex;
using test_support::SeededRandom;

// Reads a raw frame the way the receiving side would. The check is EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Packet wire(const Bytes& frame) {
  auto packet = Packet::unpack(frame);
  EXPECT_TRUE(packet) << packet.error();
  return *packet;
}

// Drops the header and keeps the payload, which is what the link's handlers take. The bytes are
// copied out because the packet ends with this function.
Bytes payload_of(const Bytes& frame) {
  const Packet packet = wire(frame);
  return Bytes(packet.as_bytes().begin(), packet.as_bytes().end());
}

// The responder's destination, an initiator that has sent its request, and
// the request as the responder received it.
class LinkHandshake : public testing::Test {
 protected:
  // Each side has its own source, so draws on one side do not shift the keys of the other.
  SeededRandom initiator_random{21};
  SeededRandom responder_random{22};
  FakeClock clock;
  Identity destination_identity = Identity::generate(responder_random);
  destination::Destination destination = *destination::Destination::create(
      destination_identity, destination::Direction::In, destination::DestinationType::Single, "app", {});
  // The first draw from seed 21. RequestViaTransportKeepsTheLinkId relies on that to build a twin
  // with the same keys.
  Link initiator = Link::new_outgoing(destination.hash(), initiator_random);
  std::uint64_t request_sent_ms = 0;
  Bytes request;

  void SetUp() override {
    // The initiator checks the proof against this key; without it even a genuine proof fails with
    // NoDestination.
    ASSERT_TRUE(initiator.set_peer_signing_key(destination_identity.ed25519_public_key()));
    // No next hop, no hops and no hardware MTU, so the request takes the short header and signals
    // 500.
    request = initiator.build_link_request_packet(std::nullopt, 0, std::nullopt);
    request_sent_ms = clock.now_ms;
  }

  // Plays the responder taking in a request. The link id comes from the whole frame and the keys
  // from its payload. Each call draws new ephemeral keys, so two links accepted from one request
  // share their id but not their keys. The destination's signing key is set afterwards, for
  // proving packets later.
  Link accept(const Bytes& request_frame, std::optional<std::uint32_t> hardware_mtu = std::nullopt) {
    const Packet packet = wire(request_frame);
    auto link = Link::new_incoming(packet.as_bytes(), packet::link_id_from_request(request_frame),
                                   packet.destination_hash, responder_random, hardware_mtu);
    EXPECT_TRUE(link) << link.error();
    link->set_signing_key(*destination_identity.signing_key());
    // The link sits inside a result object, so returning it without the move would ask for a copy.
    return std::move(*link);
  }

  // Building the proof moves the responder to Handshake; noting it as sent stores the frame and
  // restarts the establishment clock. Both steps are needed before the RTT packet can complete the
  // link as in real use.
  Bytes prove(Link& responder) {
    auto proof = responder.build_proof_packet(destination_identity, LinkMode::Aes256Cbc, responder.mtu());
    EXPECT_TRUE(proof) << proof.error();
    responder.note_proof_sent(*proof, clock.now_ms);
    return *proof;
  }

  // Request, proof and RTT; both sides Active.
  Link establish() {
    Link responder = accept(request);
    const Bytes proof = prove(responder);
    clock.advance(120);
    EXPECT_TRUE(initiator.validate_proof(payload_of(proof)));
    // Measured by the initiator from sending its request to receiving the proof, here 0.12 s.
    const double rtt_s = static_cast<double>(clock.now_ms - request_sent_ms) / 1000.0;
    const auto rtt = initiator.build_rtt_packet(initiator_random, rtt_s);
    EXPECT_TRUE(rtt);
    // The caller sets the initiator's keep-alive and RTT itself; the responder takes its RTT from
    // the packet.
    initiator.update_keepalive(rtt_s);
    initiator.set_rtt_us(rtt_us_from_seconds(rtt_s));
    clock.advance(60);
    // The 60 ms just added do not count: the handler gets no time and uses the value inside the
    // packet.
    EXPECT_TRUE(responder.handle_rtt_packet(payload_of(*rtt)));
    return responder;
  }
};

TEST_F(LinkHandshake, FullHandshakeAndTrafficBothWays) {
  // A 19-byte header, 64 bytes of public keys and 3 bytes of signalling.
  ASSERT_EQ(request.size(), 86u);
  EXPECT_EQ(request[0], 0x02);
  EXPECT_EQ(initiator.state(), LinkState::Pending);

  Link responder = accept(request);
  EXPECT_EQ(responder.link_id(), initiator.link_id());
  EXPECT_EQ(responder.state(), LinkState::Pending);
  EXPECT_FALSE(responder.is_initiator());

  const Bytes proof = prove(responder);
  // A 19-byte header and 99 bytes of payload: 64 of signature, 32 of X25519 key and 3 of
  // signalling.
  ASSERT_EQ(proof.size(), 118u);
  EXPECT_EQ(proof[0], 0x0F);
  // Byte 18, the last of the short header, is the packet's context.
  EXPECT_EQ(proof[18], 0xFF);
  EXPECT_EQ(responder.state(), LinkState::Handshake);

  clock.advance(250);
  ASSERT_TRUE(initiator.validate_proof(payload_of(proof)));
  EXPECT_EQ(initiator.state(), LinkState::Active);
  EXPECT_EQ(initiator.mtu(), 500u);

  const double rtt_s = static_cast<double>(clock.now_ms - request_sent_ms) / 1000.0;
  const auto rtt = initiator.build_rtt_packet(initiator_random, rtt_s);
  ASSERT_TRUE(rtt);
  // The RTT is a marker and an 8-byte double. Those 9 bytes encrypt to 64, the smallest encrypted
  // payload, after the 19-byte header.
  EXPECT_EQ(rtt->size(), 83u);
  EXPECT_EQ((*rtt)[0], 0x0C);
  EXPECT_EQ((*rtt)[18], 0xFE);
  const auto measured = responder.handle_rtt_packet(payload_of(*rtt));
  ASSERT_TRUE(measured);
  // 250 ms is 0.25 s, which a double holds exactly, so the microsecond value below comes out
  // without rounding.
  EXPECT_DOUBLE_EQ(*measured, 0.25);
  EXPECT_EQ(responder.state(), LinkState::Active);
  EXPECT_EQ(responder.rtt_us(), 250'000u);
  EXPECT_EQ(responder.rtt_ms(), 250u);
  EXPECT_FALSE(responder.retained_packet()) << "the retained proof is dropped once the RTT arrives";

  // Data both ways, and the packet proofs that answer them.
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const auto to_responder = initiator.build_packet(hello, PacketContext::None, initiator_random);
  ASSERT_TRUE(to_responder);
  EXPECT_EQ((*to_responder)[0], 0x0C);
  EXPECT_EQ(to_responder->size(), 19u + 64u);
  EXPECT_EQ(*responder.decrypt(payload_of(*to_responder)), hello);
  // Hashed over the whole frame, not the payload; both sides must use the same bytes.
  const Hash32 sent_hash = Packet::hash(*to_responder);
  // The responder proves packets with the destination's signing key, while the initiator further
  // down uses the link's own. Each side verifies with the key it knows for the other.
  const auto proof_back = responder.prove_packet(sent_hash, *responder.owner_signing_key());
  ASSERT_TRUE(proof_back);
  // A 19-byte header, the 32-byte packet hash and a 64-byte signature. The proof itself is not
  // encrypted.
  EXPECT_EQ(proof_back->size(), 115u);
  EXPECT_EQ((*proof_back)[0], 0x0F);
  EXPECT_TRUE(initiator.validate_data_proof(payload_of(*proof_back), sent_hash));

  const Bytes reply(300, 0x33);
  const auto to_initiator = responder.build_packet(reply, PacketContext::Request, responder_random);
  ASSERT_TRUE(to_initiator);
  // The Request context sets bit 0x20, which packets without a context leave clear.
  EXPECT_EQ((*to_initiator)[0], 0x2C);
  const Packet reply_packet = wire(*to_initiator);
  EXPECT_EQ(reply_packet.context, PacketContext::Request);
  std::array<std::uint8_t, packet::MTU> buffer{};
  // This form of decrypt writes into the caller's buffer and returns the length; the bytes after
  // that length are not part of the message, so the comparison stops there.
  const auto length = initiator.decrypt(reply_packet.as_bytes(), buffer);
  ASSERT_TRUE(length);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)), reply);
  const Hash32 reply_hash = Packet::hash(*to_initiator);
  const auto initiator_proof = initiator.prove_packet(reply_hash, initiator.own_signing_key());
  EXPECT_TRUE(responder.validate_data_proof(payload_of(*initiator_proof), reply_hash));

  // Keep-alives carry who sent them.
  const auto ping = initiator.build_keepalive_packet();
  const auto pong = responder.build_keepalive_packet();
  ASSERT_TRUE(ping && pong);
  // One byte after the header, too short to be an encrypted payload. Its value tells the two ends
  // apart, 0xFF from the initiator and 0xFE from the responder.
  EXPECT_EQ(ping->size(), 20u);
  EXPECT_EQ(ping->back(), 0xFF);
  EXPECT_EQ(pong->back(), 0xFE);
  EXPECT_EQ((*ping)[18], 0xFA);

  // Close from either side while Stale too.
  responder.mark_stale();
  ASSERT_EQ(responder.state(), LinkState::Stale);
  const auto close = initiator.build_close_packet(initiator_random);
  ASSERT_TRUE(close);
  // The payload is the 16-byte link id. It fills a whole block, so padding adds a second one and
  // the encrypted part grows from 64 to 80 bytes.
  EXPECT_EQ(close->size(), 99u);
  EXPECT_EQ((*close)[18], 0xFC);
  ASSERT_TRUE(responder.handle_close_packet(payload_of(*close)));
  EXPECT_EQ(responder.state(), LinkState::Closed);
  // A closed link still has its data but builds nothing more.
  EXPECT_EQ(responder.build_keepalive_packet().error().kind(), LinkErrorKind::InvalidState);
  EXPECT_EQ(responder.build_packet(hello, PacketContext::None, responder_random).error().kind(),
            LinkErrorKind::InvalidState);
}

TEST_F(LinkHandshake, PlainPacketsAndContextFlags) {
  Link responder = establish();
  struct Case {
    PacketContext context;
    bool proof;
    std::uint8_t flags;
  };
  // Proofs set the two lowest bits, and the two resource contexts add 0x20. The two are
  // independent, so all four combinations are covered.
  for (const Case& c : {Case{PacketContext::None, false, 0x0C}, Case{PacketContext::Resource, false, 0x2C},
                        Case{PacketContext::None, true, 0x0F}, Case{PacketContext::ResourcePrf, true, 0x2F}}) {
    const Bytes data(10, 0x44);
    const auto frame =
        c.proof ? responder.build_plain_proof_packet(data, c.context) : responder.build_plain_packet(data, c.context);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], c.flags);
    // The 19-byte header and the 10 bytes as they were given, without encryption.
    EXPECT_EQ(frame->size(), 29u);
    const Packet packet = wire(*frame);
    // Link traffic is addressed to the link id, not to the destination the link was opened to.
    EXPECT_EQ(packet.destination_hash.bytes, responder.link_id().bytes);
    EXPECT_EQ(packet.context, c.context);
    EXPECT_EQ(Bytes(packet.as_bytes().begin(), packet.as_bytes().end()), data);
  }
}

TEST_F(LinkHandshake, RequestViaTransportKeepsTheLinkId) {
  // The same seed as the fixture's initiator, so the twin draws the same keys.
  SeededRandom again(21);
  Link twin = Link::new_outgoing(destination.hash(), again);
  TransportId next_hop;
  next_hop.bytes.fill(0x99);
  const Bytes via = twin.build_link_request_packet(next_hop, 3, std::nullopt);
  // The 86 bytes of the direct request plus a 16-byte transport id.
  ASSERT_EQ(via.size(), 102u);
  EXPECT_EQ(via[0], 0x52);
  EXPECT_EQ(twin.hops(), 3);
  EXPECT_EQ(initiator.hops(), 0);
  // The id must not depend on the transport header, or the two ends could disagree about it once a
  // request has been relayed.
  EXPECT_EQ(twin.link_id(), initiator.link_id()) << "same keys, other header form";
  const Packet packet = wire(via);
  EXPECT_EQ(packet.transport_id, next_hop);
  EXPECT_EQ(packet.destination_hash, destination.hash());
}

TEST_F(LinkHandshake, SignalledMtu) {
  // Signalling is three big-endian bytes: the mode in the top 3 bits and the MTU in the other 21.
  // Here 0x2001f4 is mode 1 and 0x1f4 = 500; below, 0x201000 is mode 1 and 0x1000 = 4096.
  EXPECT_EQ(hex(ByteView(request).last(3)), "2001f4");
  SeededRandom again(30);
  Link big = Link::new_outgoing(destination.hash(), again);
  const Bytes signalled = big.build_link_request_packet(std::nullopt, 0, 4096);
  EXPECT_EQ(hex(ByteView(signalled).last(3)), "201000");

  const Bytes keys = payload_of(request);
  // Keeps the 64 bytes of genuine keys and swaps the signalling, so the keys cannot be what gets a
  // case refused.
  auto with_signal = [&](std::initializer_list<std::uint8_t> signal) {
    Bytes payload(keys.begin(), keys.begin() + 64);
    payload.insert(payload.end(), signal);
    return payload;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::uint32_t> hardware_mtu;
    std::optional<std::uint32_t> mtu;  // nothing: refused
    // Read just for the cases that expect a refusal; the others leave it empty.
    LinkErrorKind error;
  };
  // Signalling may be missing, which gives 500. A signal below that is raised to it, as with 0x10
  // = 16, and known hardware caps the value, as with 4096 on a 1000-byte interface. The mode 2
  // case carries a good MTU (0x1F4), so the mode is what gets it refused.
  const Case cases[] = {
      {"63 bytes", Bytes(keys.begin(), keys.begin() + 63), std::nullopt, std::nullopt, LinkErrorKind::InvalidRequest},
      {"64 bytes", Bytes(keys.begin(), keys.begin() + 64), std::nullopt, 500, {}},
      {"below the floor", with_signal({0x20, 0x00, 0x10}), std::nullopt, 500, {}},
      {"4096", with_signal({0x20, 0x10, 0x00}), std::nullopt, 4096, {}},
      {"4096 on a 1000 interface", with_signal({0x20, 0x10, 0x00}), 1000, 1000, {}},
      {"largest signal, unknown hardware", with_signal({0x3F, 0xFF, 0xFF}), std::nullopt, kMaxSignalledMtu, {}},
      {"mode 2", with_signal({0x40, 0x01, 0xF4}), std::nullopt, std::nullopt, LinkErrorKind::UnsupportedMode},
  };
  for (const Case& c : cases) {
    auto link =
        Link::new_incoming(c.payload, initiator.link_id(), destination.hash(), responder_random, c.hardware_mtu);
    if (c.mtu) {
      ASSERT_TRUE(link) << c.name;
      EXPECT_EQ(link->mtu(), *c.mtu) << c.name;
    } else {
      ASSERT_FALSE(link) << c.name;
      EXPECT_EQ(link.error().kind(), c.error) << c.name;
    }
  }
  Bytes bad_point = with_signal({0x20, 0x01, 0xF4});
  std::fill(bad_point.begin() + 32, bad_point.begin() + 64, 0);
  // Bytes 32 to 63 are the Ed25519 key; y = 2 is not on the curve. The request is refused on
  // arrival and not at the first signature.
  bad_point[32] = 2;
  EXPECT_EQ(Link::new_incoming(bad_point, initiator.link_id(), destination.hash(), responder_random, std::nullopt)
                .error()
                .kind(),
            LinkErrorKind::InvalidRequest);
}

TEST_F(LinkHandshake, InitiatorTakesTheSignalledMtuUpToItsOwnHardware) {
  SeededRandom again(40);
  Link big = Link::new_outgoing(destination.hash(), again);
  ASSERT_TRUE(big.set_peer_signing_key(destination_identity.ed25519_public_key()));
  // The 8192 given here is also the limit that the initiator later holds the proof to.
  const Bytes big_request = big.build_link_request_packet(std::nullopt, 0, 8192);
  Link responder = accept(big_request);
  EXPECT_EQ(responder.mtu(), 8192u);
  // A responder that signals more than the initiator can take is capped.
  const auto proof = responder.build_proof_packet(destination_identity, LinkMode::Aes256Cbc, 65536);
  ASSERT_TRUE(proof);
  ASSERT_TRUE(big.validate_proof(payload_of(*proof)));
  EXPECT_EQ(big.mtu(), 8192u);
  // 431 bytes pad to 432, the token adds 48 (an empty message takes 64 with its one block of 16),
  // and the 19-byte header makes 499. One byte more would need another block and exceed 500.
  EXPECT_EQ(link_mdu(500), 431u);
}

TEST_F(LinkHandshake, BadProofsAreRefused) {
  Link responder = accept(request);
  const Bytes proof = payload_of(prove(responder));

  SeededRandom other_random(77);
  const Identity impostor = Identity::generate(other_random);
  // A link of its own, so the impostor's proof is complete and well formed and differs in who
  // signed it.
  Link other_responder = accept(request);
  const Bytes impostor_proof =
      payload_of(*other_responder.build_proof_packet(impostor, LinkMode::Aes256Cbc, other_responder.mtu()));

  Bytes swapped_key = proof;
  // Bytes 64 to 95 hold the responder's X25519 key, after the signature.
  swapped_key[70] ^= 1;
  Bytes raised_mtu = proof;
  // The last signalling byte: 0xF4 becomes 0xF5, so the MTU reads 501. The signature covers the
  // signalling too.
  raised_mtu[98] ^= 1;
  struct Case {
    const char* name;
    Bytes payload;
  };
  for (const Case& c : {Case{"98 bytes", Bytes(proof.begin(), proof.end() - 1)}, Case{"other signer", impostor_proof},
                        Case{"swapped X25519 key", swapped_key}, Case{"changed signalling", raised_mtu}}) {
    const auto result = initiator.validate_proof(c.payload);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), LinkErrorKind::InvalidProof) << c.name;
    EXPECT_EQ(initiator.state(), LinkState::Pending) << c.name;
  }
  ASSERT_TRUE(initiator.validate_proof(proof)) << "refusals before the key is used leave the link as it was";
  // The link is Active now, so a repeated proof is turned away by its state.
  EXPECT_EQ(initiator.validate_proof(proof).error().kind(), LinkErrorKind::InvalidState);
  // A responder never takes a proof.
  Link third = accept(request);
  EXPECT_EQ(third.validate_proof(proof).error().kind(), LinkErrorKind::InvalidState);
}

TEST_F(LinkHandshake, ProofNeedsTheDestinationKey) {
  SeededRandom again(50);
  Link unkeyed = Link::new_outgoing(destination.hash(), again);
  const Bytes unkeyed_request = unkeyed.build_link_request_packet(std::nullopt, 0, std::nullopt);
  Link responder = accept(unkeyed_request);
  const Bytes proof = payload_of(prove(responder));
  // The proof is genuine; what is missing is a key to check it with.
  EXPECT_EQ(unkeyed.validate_proof(proof).error().kind(), LinkErrorKind::NoDestination);
  EXPECT_EQ(unkeyed.set_peer_signing_key(Bytes(31, 1)).error().kind(), LinkErrorKind::KeyExchangeFailed);
}

TEST_F(LinkHandshake, WrongModeConsumesTheEphemeralKey) {
  Link wrong_mode = accept(request);
  // Properly signed, so it gets past the signature check and fails on the mode.
  const auto proof = wrong_mode.build_proof_packet(destination_identity, static_cast<LinkMode>(2), 500);
  ASSERT_TRUE(proof);
  EXPECT_EQ(initiator.validate_proof(payload_of(*proof)).error().kind(), LinkErrorKind::InvalidProof);
  Link right = accept(request);
  // The first proof used up the ephemeral key before its mode was refused. Even a good proof
  // cannot complete this link afterwards, unlike the refusals in BadProofsAreRefused, which leave
  // the key in place.
  EXPECT_EQ(initiator.validate_proof(payload_of(prove(right))).error().kind(), LinkErrorKind::KeyExchangeFailed);
}

TEST_F(LinkHandshake, ResponderRefusals) {
  Link responder = accept(request);
  const Identity public_only = *Identity::from_public_key(destination_identity.public_key_bytes());
  EXPECT_EQ(responder.build_proof_packet(public_only, LinkMode::Aes256Cbc, 500).error().kind(),
            LinkErrorKind::NoIdentity);
  // A missing private key is noticed before anything changes: the state is still Pending and no
  // link key has been derived.
  EXPECT_EQ(responder.state(), LinkState::Pending);
  EXPECT_FALSE(responder.has_link_key());
  EXPECT_EQ(initiator.build_proof_packet(destination_identity, LinkMode::Aes256Cbc, 500).error().kind(),
            LinkErrorKind::InvalidState);
  // An RTT packet to a responder still Pending, or to an initiator.
  EXPECT_EQ(responder.handle_rtt_packet(Bytes(64)).error().kind(), LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.handle_rtt_packet(Bytes(64)).error().kind(), LinkErrorKind::InvalidState);
}

TEST_F(LinkHandshake, RttPacketRefusals) {
  Link responder = accept(request);
  const Bytes proof = payload_of(prove(responder));
  ASSERT_TRUE(initiator.validate_proof(proof));

  // One byte below the smallest encrypted payload. A length error has its own kind, apart from the
  // InvalidProof that a damaged token gives.
  EXPECT_EQ(responder.handle_rtt_packet(Bytes(63)).error().kind(), LinkErrorKind::KeyExchangeFailed);
  auto rtt = payload_of(*initiator.build_rtt_packet(initiator_random, 0.1));
  rtt[20] ^= 1;
  EXPECT_EQ(responder.handle_rtt_packet(rtt).error().kind(), LinkErrorKind::InvalidProof);
  // Right length, wrong marker: in MessagePack 0xCA starts a 4-byte float, while the RTT is sent
  // as an 8-byte one under 0xCB.
  std::array<std::uint8_t, 9> wrong_marker = {0xCA};
  const auto wrong = initiator.build_packet(wrong_marker, PacketContext::Lrrtt, initiator_random);
  EXPECT_EQ(responder.handle_rtt_packet(payload_of(*wrong)).error().kind(), LinkErrorKind::InvalidRtt);
  // The right marker with no number after it.
  EXPECT_EQ(
      responder
          .handle_rtt_packet(payload_of(*initiator.build_packet(Bytes{0xCB}, PacketContext::Lrrtt, initiator_random)))
          .error()
          .kind(),
      LinkErrorKind::InvalidRtt);
  // None of the refusals moved the link, so the good packet below can still complete it.
  EXPECT_EQ(responder.state(), LinkState::Handshake);
  // A negative RTT is stored as zero.
  ASSERT_TRUE(responder.handle_rtt_packet(payload_of(*initiator.build_rtt_packet(initiator_random, -3.0))));
  EXPECT_EQ(responder.rtt_us(), 0u);
  // The microsecond value is 0, but the millisecond form is raised to 1.
  EXPECT_EQ(responder.rtt_ms(), 1u);
}

TEST_F(LinkHandshake, TrafficRefusals) {
  Link responder = establish();
  const auto data = payload_of(*initiator.build_packet(Bytes(40, 1), PacketContext::None, initiator_random));
  Bytes tampered = data;
  tampered.back() ^= 1;
  EXPECT_EQ(responder.decrypt(tampered).error().kind(), LinkErrorKind::InvalidProof);
  // One byte below the 64-byte minimum, so it is refused for its length and not as a damaged
  // token.
  EXPECT_EQ(responder.decrypt(Bytes(data.begin(), data.begin() + 63)).error().kind(), LinkErrorKind::KeyExchangeFailed);
  // Pending, with no link key yet; the state is checked before the data.
  Link fresh = accept(request);
  EXPECT_EQ(fresh.decrypt(data).error().kind(), LinkErrorKind::InvalidState);

  // Proofs of packets: wrong hash, wrong length, forged signature.
  const Hash32 hash = Packet::hash(data);
  // The proof carries and signs whatever 32 bytes it is given, so any hash will do here as long as
  // both calls use the same one.
  const Bytes proof = payload_of(*responder.prove_packet(hash, *responder.owner_signing_key()));
  Hash32 other = hash;
  other[0] ^= 1;
  EXPECT_FALSE(initiator.validate_data_proof(proof, other));
  EXPECT_FALSE(initiator.validate_data_proof(Bytes(proof.begin(), proof.end() - 1), hash));
  Bytes forged = proof;
  // Past the 32-byte hash, so the hash still matches and the signature does not.
  forged[50] ^= 1;
  EXPECT_FALSE(initiator.validate_data_proof(forged, hash));
  EXPECT_FALSE(fresh.verify(Bytes{1}, Bytes(63)));

  // A close for another link leaves this one open.
  LinkId other_id;
  other_id.bytes.fill(0x5C);
  // Encrypted with this link's own key, so it decrypts well; the refusal comes from comparing the
  // id inside with the link's.
  const auto foreign_close = initiator.build_packet(other_id.view(), PacketContext::LinkClose, initiator_random);
  EXPECT_EQ(responder.handle_close_packet(payload_of(*foreign_close)).error().kind(), LinkErrorKind::InvalidProof);
  EXPECT_EQ(responder.state(), LinkState::Active);
}

TEST_F(LinkHandshake, BuildersBeforeActivation) {
  Link responder = accept(request);
  // The initiator has sent its request but has no proof yet. Each builder below checks the state
  // and returns InvalidState.
  EXPECT_EQ(initiator.build_packet(Bytes{1}, PacketContext::None, initiator_random).error().kind(),
            LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.build_plain_packet(Bytes{1}, PacketContext::None).error().kind(), LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.build_plain_proof_packet(Bytes{1}, PacketContext::None).error().kind(),
            LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.build_rtt_packet(initiator_random, 0.1).error().kind(), LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.build_keepalive_packet().error().kind(), LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.build_close_packet(initiator_random).error().kind(), LinkErrorKind::InvalidState);
  EXPECT_EQ(initiator.prove_packet(Hash32{}, initiator.own_signing_key()).error().kind(), LinkErrorKind::InvalidState);
  // 80 bytes is the size of a real encrypted close, so the length is not the reason.
  EXPECT_EQ(responder.handle_close_packet(Bytes(80)).error().kind(), LinkErrorKind::InvalidState);
}

// Only an Active link goes stale and only a Stale one recovers; a closed
// link stays closed whatever the timer or late traffic says.
TEST_F(LinkHandshake, StaleAndRecoveryMovesOnlyFromTheirOwnStates) {
  Link responder = establish();
  ASSERT_EQ(responder.state(), LinkState::Active);
  // The return value says whether the link changed state, so an Active link gives false.
  EXPECT_FALSE(responder.recover(clock.now_ms));
  EXPECT_EQ(responder.state(), LinkState::Active);

  responder.mark_stale();
  ASSERT_EQ(responder.state(), LinkState::Stale);
  clock.advance(7'000);
  EXPECT_TRUE(responder.recover(clock.now_ms));
  EXPECT_EQ(responder.state(), LinkState::Active);
  // Recovery also counts as inbound traffic, stored in whole seconds.
  EXPECT_EQ(responder.last_inbound_s(), clock.now_ms / 1000);

  responder.close();
  responder.mark_stale();
  // Closed is final: neither mark_stale above nor this call moves the link out of it.
  EXPECT_FALSE(responder.recover(clock.now_ms));
  EXPECT_EQ(responder.state(), LinkState::Closed);

  Link pending = accept(request);
  pending.mark_stale();
  EXPECT_EQ(pending.state(), LinkState::Pending);
}

// Establishment restarts its clock at each step and ends with the keep-alive
// taken from the measured round trip.
TEST_F(LinkHandshake, EstablishmentPhaseFollowsEachStep) {
  initiator.note_request_sent(1'000);
  // Checked before std::get, which throws when the variant holds another phase.
  ASSERT_TRUE(std::holds_alternative<PendingOutgoing>(initiator.phase()));
  EXPECT_EQ(std::get<PendingOutgoing>(initiator.phase()).created_at_ms, 1'000u);

  Link responder = accept(request);
  responder.note_request_received(1'100);
  // Until a proof has been sent, this field holds the time the request arrived, so the wait can be
  // measured from there.
  EXPECT_EQ(std::get<PendingIncoming>(responder.phase()).proof_sent_at_ms, 1'100u);
  const Bytes proof = *responder.build_proof_packet(destination_identity, LinkMode::Aes256Cbc, responder.mtu());
  responder.note_proof_sent(proof, 2'500);
  EXPECT_EQ(std::get<PendingIncoming>(responder.phase()).proof_sent_at_ms, 2'500u);
  // The proof frame is kept while the link is incomplete; FullHandshakeAndTrafficBothWays shows it
  // dropped once the RTT arrives.
  EXPECT_EQ(responder.retained_packet(), proof);

  responder.note_established(9'999, 1.75);
  EXPECT_TRUE(std::holds_alternative<Established>(responder.phase()));
  // 9,999 ms becomes 9 s: the fraction is cut off, not rounded.
  EXPECT_EQ(responder.established_at_s(), 9u);
  EXPECT_EQ(responder.last_inbound_s(), 9u);
  EXPECT_EQ(responder.keepalive_s(), 360u);
}

TEST(LinkTimers, KeepaliveFromRtt) {
  SeededRandom random(1);
  Link link = Link::new_outgoing(DestinationHash{}, random);
  EXPECT_EQ(link.keepalive_s(), 360u);
  EXPECT_EQ(link.stale_s(), 720u);
  struct Case {
    double rtt_s;
    std::uint64_t keepalive_s;
  };
  // The keep-alive grows with the RTT and reaches 360 s at 1.75 s. For 0.5 s that is 0.5 * 360 /
  // 1.75 = 102.8, cut to 102. 0.01 s would give 2 and is raised to 5, and 2.0 s would give 411 and
  // is capped at 360. A value that is not a number takes the lower bound. The stale time is twice
  // the result.
  for (const Case& c : {Case{0.5, 102}, Case{0.01, 5}, Case{2.0, 360}, Case{std::nan(""), 5}}) {
    link.update_keepalive(c.rtt_s);
    EXPECT_EQ(link.keepalive_s(), c.keepalive_s) << c.rtt_s;
    EXPECT_EQ(link.stale_s(), 2 * c.keepalive_s) << c.rtt_s;
  }
}

TEST(LinkTimers, TimeoutsFollowTheRttAndHops) {
  SeededRandom random(2);
  Link initiator = Link::new_outgoing(DestinationHash{}, random);
  // What is assumed before an RTT has been measured.
  EXPECT_EQ(initiator.rtt_ms(), 500u);
  EXPECT_EQ(initiator.timeout_ms(), 10'000u);
  initiator.set_rtt_us(4'000'000);
  // Three times the RTT, but at least 10,000 ms: 4 s gives 12,000, while the 2 s below would give
  // 6,000 and is raised.
  EXPECT_EQ(initiator.timeout_ms(), 12'000u);
  initiator.set_rtt_us(2'000'000);
  EXPECT_EQ(initiator.timeout_ms(), 10'000u);
  initiator.set_rtt_us(std::numeric_limits<std::uint64_t>::max());
  // The microseconds are divided by 1000 before the multiplication by 3, so even the largest value
  // does not overflow.
  EXPECT_EQ(initiator.timeout_ms(), 3 * (std::numeric_limits<std::uint64_t>::max() / 1000));

  EXPECT_EQ(initiator.establishment_timeout_ms(), 12'000u);
  initiator.set_first_hop_extra_ms(500);
  initiator.set_hops(2);
  EXPECT_EQ(initiator.establishment_timeout_ms(), 18'500u);

  SeededRandom key_random(3);
  const Identity peer = Identity::generate(key_random);
  const auto public_key = peer.public_key_bytes();
  // An identity's public bytes have the layout of a request payload, X25519 key and then Ed25519
  // key, so they serve as one without signalling.
  const Bytes request(public_key.begin(), public_key.end());
  auto responder = Link::new_incoming(request, LinkId{}, DestinationHash{}, random, std::nullopt);
  ASSERT_TRUE(responder);
  responder->set_hops(3);
  EXPECT_EQ(responder->establishment_timeout_ms(), 72'000u);
}

TEST(LinkTimers, RttSecondsToMicroseconds) {
  EXPECT_EQ(rtt_us_from_seconds(0.25), 250'000u);
  // Negative and not-a-number values become 0, and a value too large becomes the maximum. They
  // must be caught before the cast, because converting a double that does not fit an integer type
  // is undefined in C++.
  EXPECT_EQ(rtt_us_from_seconds(-1), 0u);
  EXPECT_EQ(rtt_us_from_seconds(std::nan("")), 0u);
  EXPECT_EQ(rtt_us_from_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(LinkSlots, ProofCacheReplacesAndStaysBounded) {
  SeededRandom random(4);
  Link link = Link::new_outgoing(DestinationHash{}, random);
  Hash32 first{};
  first[0] = 1;
  link.cache_proof(first, Bytes{1});
  // Caching the same hash again replaces the proof instead of adding a second entry.
  link.cache_proof(first, Bytes{2});
  ASSERT_NE(link.cached_proof(first), nullptr);
  EXPECT_EQ(*link.cached_proof(first), Bytes{2});
  // A hash of the wrong length finds nothing and is not an error.
  EXPECT_EQ(link.cached_proof(Bytes(31)), nullptr);
  for (std::size_t i = 0; i < kProofCacheCapacity; ++i) {
    Hash32 hash{};
    // Counting from 1 in the second byte keeps these hashes distinct from each other and from
    // first, so the loop adds a full capacity of new entries on top of the one already there.
    hash[1] = static_cast<std::uint8_t>(i + 1);
    link.cache_proof(hash, Bytes{3});
  }
  EXPECT_EQ(link.cached_proof(first), nullptr) << "the oldest entry makes room";
  Hash32 newest{};
  // The value written in the loop's last round, where i + 1 equals the capacity.
  newest[1] = static_cast<std::uint8_t>(kProofCacheCapacity);
  EXPECT_NE(link.cached_proof(newest), nullptr);
}

TEST(LinkSlots, RemoteIdentityIsReplaced) {
  SeededRandom random(5);
  Link link = Link::new_outgoing(DestinationHash{}, random);
  const Identity first = Identity::generate(random);
  const Identity second = Identity::generate(random);
  link.set_remote_identity(first);
  link.set_remote_identity(second);
  ASSERT_TRUE(link.remote_identity());
  EXPECT_EQ(link.remote_identity()->hash(), second.hash());
  // Passing nothing clears the slot.
  link.set_remote_identity(std::nullopt);
  EXPECT_FALSE(link.remote_identity());
}

TEST(LinkErrors, Texts) {
  // The texts are compared in full, so rewording one means changing it here too; the delay's
  // number is part of its text.
  EXPECT_EQ(fmt::format("{}", LinkError(link_error::PacingDelay{1234})), "pacing delay until 1234ms");
  EXPECT_EQ(fmt::format("{}", LinkError(link_error::UnsupportedMode{})), "unsupported link encryption mode");
  EXPECT_EQ(fmt::format("{}", SendError(send_error::TooLarge{})), "data too large for single packet");
  EXPECT_EQ(fmt::format("{}", RequestError(request_error::PayloadTooLarge{})), "payload exceeds link MDU");
}

}  // namespace test_link
}  // namespace telvane_core::link
