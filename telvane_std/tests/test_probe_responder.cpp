/*
 * Runs a probe responder on a small simulated network and checks that it announces itself, proves
 * what it receives and can be filtered out of the application's events. A shared fixture joins two
 * nodes by one wire and starts the responder on one of them; the other sends encrypted packets and
 * collects the proofs. Simulated time moves only when a test runs the network, so what a test
 * expects depends on how far it has advanced the clock. The remaining tests cover a node that
 * holds only a public key and two fixed control destination hashes.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "sim_node_network.hpp"
#include "telvane_core/transport/transport.hpp"
#include "telvane_std/node/probe_responder.hpp"

namespace probe_responder_test {

using namespace sim_node_network;
using telvane_core::Hash16;
namespace packet = telvane_core::packet;
using telvane_std::node::drop_probe_events;
using telvane_std::node::start_probe_responder;

// The string must hold exactly 32 hex digits, since the decoded value is dereferenced straight
// away.
DestinationHash hash_of(std::string_view hex) { return DestinationHash(*common::hex_decode_array<16>(hex)); }

// Members initialise in declaration order, and each needs the ones above it: the nodes exist
// before the wire joins them, and the responder starts before the constructor body ticks its node.
struct Probed {
  NodeNetwork net{23};
  std::size_t prober = net.add_node(false);
  std::size_t responder = net.add_node(false);
  std::size_t wire = net.connect(prober, responder, 15);
  std::optional<DestinationHash> probe = start_probe_responder(net.node(responder), net.at());
  std::uint64_t sends = 0;

  // The driver's loop ticks the node first thing; here the network does it.
  Probed() { net.apply(responder, net.node(responder).tick(net.at())); }

  // A probe: any packet to the probe destination, with a receipt to see its proof.
  Hash16 send_probe() {
    auto& node = net.node(prober);
    // A new seed for each probe makes the ciphertext of the same four bytes differ, so every
    // packet gets its own hash and its own receipt.
    SimRandom random(++sends);
    packet::Packet data;
    data.destination_hash = *probe;
    const Bytes ping = {'p', 'i', 'n', 'g'};
    data.data = packet::PacketData::heap(*net.node(responder).transport().identity().encrypt(ping, random));
    const Bytes bytes = *data.pack();
    const Hash16 truncated = packet::Packet::truncated_hash(bytes);
    // The receipt goes in before the packet leaves, so it is already there when the proof comes
    // back.
    node.storage().insert_receipt(truncated, {packet::Packet::hash(bytes), *probe, net.now(), 30'000, false});
    EXPECT_TRUE(node.transport().send_to_destination(*probe, bytes, net.now()));
    net.apply(prober, node.process_transport_events(net.at()));
    return truncated;
  }
};

TEST(ProbeResponder, IsAnnouncedAfterFifteenSecondsAndProvesEveryProbe) {
  Probed p;
  ASSERT_TRUE(p.probe.has_value());
  // The SINGLE hash of "rnstransport.probe" with the node's own identity.
  const auto name = *common::hex_decode_array<10>("fd68805f2ea383c8d6f6");
  EXPECT_EQ(*p.probe, destination::destination_hash(name, p.net.node(p.responder).transport().identity().hash()));
  EXPECT_EQ(start_probe_responder(p.net.node(p.responder), p.net.at()), p.probe);  // again: the same, once

  // Stopping at 14 s and again at 16 s brackets the 15 s delay: nothing heard at the first stop,
  // one announce by the second.
  p.net.run_for(14'000);
  EXPECT_TRUE(p.net.events_of<node_event::AnnounceReceived>(p.prober).empty());
  p.net.run_for(2'000);
  const auto heard = p.net.events_of<node_event::AnnounceReceived>(p.prober);
  // Exactly one also shows that the repeated start above did not lead to a second announce.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].announce.destination_hash, *p.probe);

  const Hash16 receipt = p.send_probe();
  p.net.run_for(1'000);
  const auto proved = p.net.events_of<node_event::PacketDeliveryConfirmed>(p.prober);
  ASSERT_EQ(proved.size(), 1u);
  EXPECT_EQ(proved[0].packet_hash, receipt);

  // Each probe still shows as a received packet; the filter keeps them from the application.
  for (int i = 0; i < 20; ++i) p.send_probe();
  p.net.run_for(1'000);
  // This is a copy, so the filtering below leaves the host's own event list untouched.
  auto events = p.net.host(p.responder).events;
  const auto probes_received = p.net.events_of<node_event::PacketReceived>(p.responder).size();
  // One probe from the first round plus the twenty from the loop.
  EXPECT_EQ(probes_received, 21u);
  const std::size_t before = events.size();
  // An event for some other destination, which the filter has to keep; hence the one added to the
  // expected size below.
  events.emplace_back(node_event::PacketReceived{hash_of("00112233445566778899aabbccddeeff"), {}, 0});
  drop_probe_events(events, *p.probe);
  EXPECT_EQ(events.size(), before + 1 - probes_received);
  EXPECT_EQ(p.net.events_of<node_event::PacketDeliveryConfirmed>(p.prober).size(), 21u);
}

TEST(ProbeResponder, NodeWithoutPrivateKeyStartsWithoutIt) {
  common::log::ScopedCapture log("warn");
  SimRandom random(5);
  auto full = Identity::generate(random);
  auto public_only = Identity::from_public_key(full.public_key_bytes());
  ASSERT_TRUE(public_only.has_value());
  MemoryNode node(NodeNetwork::default_config(false), std::move(*public_only), MemoryStorage{},
                  std::make_unique<ForkedRandom>(1), std::make_unique<SimWallClock>(std::make_shared<SimClock>()));
  EXPECT_EQ(start_probe_responder(node, at_ms(0)), std::nullopt);
  EXPECT_EQ(log.count(common::log::Level::Warn, "telvane_core::node"), 1u);
  EXPECT_TRUE(log.contains(common::log::Level::Warn, "telvane_core::node", "Cannot create probe destination: "));
  EXPECT_TRUE(node.destinations().empty());
}

TEST(ControlDestinations, HashesAreTheSameOnEveryNode) {
  EXPECT_EQ(telvane_core::transport::path_request_destination_hash(), hash_of("6b9f66014d9853faab220fba47d02761"));
  EXPECT_EQ(telvane_core::transport::tunnel_synthesize_destination_hash(), hash_of("91bf0910267b59b0e864e0d4c91602ca"));
}

}  // namespace probe_responder_test
