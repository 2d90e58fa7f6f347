// Whole nodes over the simulated mesh: links established through transport
// nodes, data, requests, resources and channel messages across hops (also
// with loss), and the expiry of links.
#include <gtest/gtest.h>

#include "crypto/sha.hpp"
#include "sim_node_network.hpp"

namespace test_node_network {

using namespace sim_node_network;
using telvane_core::node::LinkCloseReason;

// Initiator - transport - transport - responder: three links, two relays.
struct Line {
  NodeNetwork net;
  std::size_t initiator = 0;
  std::size_t responder = 0;
  DestinationHash service;

  explicit Line(std::uint64_t seed, double loss = 0.0, std::uint64_t delay_ms = 20) : net(seed) {
    initiator = net.add_node(false);
    const std::size_t relay_a = net.add_node(true);
    const std::size_t relay_b = net.add_node(true);
    responder = net.add_node(false);
    net.connect(initiator, relay_a, delay_ms, loss);
    net.connect(relay_a, relay_b, delay_ms, loss);
    net.connect(relay_b, responder, delay_ms, loss);
    service = net.add_destination(responder, "service");
  }

  // Announces until the initiator has a path (announces can be lost too).
  bool learn_path() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      net.announce(responder, service);
      if (net.run_until_true([&] { return net.node(initiator).storage().get_path(service) != nullptr; }, 10'000)) {
        return true;
      }
    }
    return false;
  }

  bool established(std::size_t i, const LinkId& link) {
    for (const auto& e : net.events_of<node_event::LinkEstablished>(i)) {
      if (e.link_id == link) return true;
    }
    return false;
  }

  // Opens a link and waits until both ends report it established.
  std::optional<LinkId> open_link(std::uint64_t limit_ms = 120'000) {
    if (!learn_path()) return std::nullopt;
    const LinkId link = net.open_link(initiator, service);
    if (!net.run_until_true([&] { return established(initiator, link) && established(responder, link); }, limit_ms)) {
      return std::nullopt;
    }
    return link;
  }
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// A MessagePack bin 8 value.
Bytes msgpack_bin(std::string_view text) {
  Bytes out(text.size() + 2);
  out[0] = 0xC4;
  out[1] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

TEST(NodeNetwork, LinkThroughTwoRelaysCarriesDataRequestsAndAResource) {
  Line line(1);
  auto link = line.open_link();
  ASSERT_TRUE(link);
  NodeNetwork& net = line.net;
  // The link goes through both relays: each holds a validated link-table entry.
  for (std::size_t relay : {std::size_t{1}, std::size_t{2}}) {
    const auto* entry = net.node(relay).storage().get_link_entry(*link);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->validated);
  }
  EXPECT_EQ(net.node(line.initiator).links().at(*link).hops(), 3);

  // Data both ways.
  net.apply(line.initiator, *net.node(line.initiator).send_link_data(*link, pattern(100, 1), net.now()));
  net.run_for(1000);
  const auto at_responder = net.events_of<node_event::LinkDataReceived>(line.responder);
  ASSERT_EQ(at_responder.size(), 1u);
  EXPECT_EQ(at_responder[0].data, pattern(100, 1));
  net.apply(line.responder, *net.node(line.responder).send_link_data(*link, pattern(50, 2), net.now()));
  net.run_for(1000);
  const auto at_initiator = net.events_of<node_event::LinkDataReceived>(line.initiator);
  ASSERT_EQ(at_initiator.size(), 1u);
  EXPECT_EQ(at_initiator[0].data, pattern(50, 2));

  // A request answered by the responder's application.
  net.node(line.responder)
      .register_request_handler({"/echo", {telvane_core::node::RequestPolicy::Kind::AllowAll, {}}, line.service});
  net.host(line.responder).respond = [](const node_event::RequestReceived& request) {
    return std::optional<Bytes>(request.data);
  };
  const Bytes question = msgpack_bin("ping");
  auto sent = net.node(line.initiator).send_request(*link, "/echo", ByteView(question), std::nullopt, net.now());
  ASSERT_TRUE(sent);
  const auto request_id = sent->request_id;
  net.apply(line.initiator, std::move(sent->output));
  net.run_for(2000);
  const auto requests = net.events_of<node_event::RequestReceived>(line.responder);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].request_id, request_id);
  const auto responses = net.events_of<node_event::ResponseReceived>(line.initiator);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].request_id, request_id);
  EXPECT_EQ(responses[0].response_data, question);
  EXPECT_TRUE(net.node(line.initiator).pending_requests().empty());

  // A resource of many parts.
  const Bytes data = pattern(60'000, 3);
  auto advertised = net.node(line.initiator).advertise_resource(*link, data, std::nullopt, false, net.now());
  ASSERT_TRUE(advertised);
  net.apply(line.initiator, std::move(advertised->output));
  ASSERT_TRUE(net.run_until_true([&] { return !net.events_of<node_event::ResourceCompleted>(line.initiator).empty(); },
                                 120'000));
  const auto received = net.events_of<node_event::ResourceCompleted>(line.responder);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, data);
  EXPECT_FALSE(received[0].is_sender);
  EXPECT_EQ(received[0].resource_hash, advertised->resource_hash);
  EXPECT_TRUE(net.events_of<node_event::ResourceFailed>(line.initiator).empty());
  EXPECT_TRUE(net.events_of<node_event::ResourceFailed>(line.responder).empty());
}

}  // namespace test_node_network
